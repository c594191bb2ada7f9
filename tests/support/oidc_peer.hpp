// npm oidc-provider (tests/oidc_peer/peer.mjs) standing in for one service's
// user-info, revocation and introspection addresses: one process, reached at
// the service's own host through the test routes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

namespace vantrel::mcp {
class ChildProcess;
class LineReader;
}  // namespace vantrel::mcp

namespace vantrel::testing {

struct OidcPeerPaths {
  std::string host;  // "app.asana.com"
  std::string userinfo;
  std::string revocation;
  std::string introspection;
};

struct MintedTokens {
  std::string access_token;
  std::string refresh_token;
};

class OidcPeer {
 public:
  inline static constexpr char kClientId[] = "vantrel-client";
  inline static constexpr char kClientSecret[] = "vantrel-secret";

  explicit OidcPeer(OidcPeerPaths paths);
  ~OidcPeer();

  // False when tests/oidc_peer/node_modules is missing or the peer didn't start.
  bool ready() const { return failure_.empty(); }
  // Why it isn't ready; empty while it answers.
  const std::string& failure() const { return failure_; }
  // Routes the host to the peer (again, after clear_routes).
  void route() const;
  // A fresh grant for `subject`.
  MintedTokens mint(const std::string& subject);
  // What the introspection endpoint says of the token: its "active" member.
  bool active(const std::string& token) const;

 private:
  static constexpr char kName[] = "npm oidc-provider (tests/oidc_peer)";
  // The next JSON object it printed (with `member`, when given); null once it failed.
  Json next(const char* member = nullptr);

  OidcPeerPaths paths_;
  TempDir files_;
  TestCertificate certificate_;
  std::unique_ptr<mcp::ChildProcess> child_;
  std::unique_ptr<mcp::LineReader> lines_;
  std::uint16_t port_ = 0;
  std::string failure_;
};

}  // namespace vantrel::testing
