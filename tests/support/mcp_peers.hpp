// The official MCP SDKs as peers: their servers and clients run under the
// Node.js pinned in tests/mcp, from the scripts in tests/mcp/peers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "mcp/child_process.hpp"

namespace vantrel::testing {

// tests/mcp in the source tree.
std::filesystem::path mcp_peers_dir();
// The pinned node program.
std::filesystem::path pinned_node();
// node running tests/mcp/peers/<script> with `args`, in tests/mcp, with
// `environment` added to this program's.
mcp::ChildCommand node_peer(std::string_view script, std::vector<std::string> args = {},
                            std::vector<std::string> environment = {});

// npm @modelcontextprotocol/sdk's example server with its demo sign-in
// server, strict about whom a token was issued for (--oauth --oauth-strict),
// answering on `base`; its authorize page sends the browser straight back.
struct SdkSignInServer {
  std::unique_ptr<mcp::ChildProcess> child;
  std::string base;
};
// Started with `home` as its HOME; an error when it isn't there or never answers.
std::expected<SdkSignInServer, std::string> start_sdk_sign_in_server(const std::filesystem::path& home);

// Running, and not a zombie waiting for its parent.
bool process_running(pid_t pid);

// The HTTP servers of peers/http_server.mjs, for one test suite.
class HttpPeers {
 public:
  HttpPeers();
  ~HttpPeers();
  HttpPeers(const HttpPeers&) = delete;
  HttpPeers& operator=(const HttpPeers&) = delete;

  bool ready() const { return failure_.empty(); }
  // Why they aren't ready; empty while they run.
  const std::string& failure() const { return failure_; }
  std::string url(std::string_view path) const;
  // What reached the server paths so far: {path, method, headers, rpc} each.
  Json seen() const;
  // Ends every session of /stateful.
  void drop_sessions() const;

 private:
  std::unique_ptr<mcp::ChildProcess> child_;
  std::uint16_t port_ = 0;
  std::string failure_;
};

}  // namespace vantrel::testing
