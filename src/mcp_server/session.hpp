// One connection on mcp.sock: the bridge's Hello line, the check that the
// peer is a bridge of this program started by the launcher it names, then
// MCP on the rest of the connection until either side ends it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ipc/local_socket.hpp"

namespace vantrel::mcp {
class LineReader;
class McpServer;
}  // namespace vantrel::mcp

namespace vantrel::mcp_server {

struct AiAppsState;

inline constexpr std::chrono::milliseconds kHelloWait{5000};
// The Hello line with its line feed.
inline constexpr std::size_t kHelloMaxBytes = 4096;
inline constexpr std::uint32_t kBridgeVersion = 1;
// What the bridge forwards at most; a longer line is dropped up to its line feed.
inline constexpr std::size_t kSessionLineMax = 4 * 1024 * 1024;
inline constexpr std::size_t kLauncherMaxChars = 400;

inline constexpr char kNoHello[] = "no hello";
inline constexpr char kClosedBeforeHello[] = "closed";
inline constexpr char kUnknownBridgeVersion[] = "unknown bridge version";
inline constexpr char kNotOurBridge[] = "not a bridge of this program";
inline constexpr char kLauncherMismatch[] = "the launcher isn't the one named";

// One line: control characters become spaces, runs of white space one space
// and none at the ends; a text over `limit` characters keeps limit − 1 and "…".
std::string squash_text(std::string_view text, std::size_t limit);

struct Hello {
  std::uint32_t version = 0;
  std::string launcher;
};

// The Hello line as sent (its line feed removed): one JSON object with
// "vantrelMcpBridge" and "launcher"; the error is the JSON reader's.
std::expected<Hello, std::string> parse_hello(std::string_view line);

// Stops a session from another thread, whatever stage it is in.
class SessionControl {
 public:
  void stop();
  // False once stopped: the session must end instead.
  bool attach(mcp::LineReader* reader, mcp::McpServer* server);
  void detach();

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  mcp::LineReader* reader_ = nullptr;
  mcp::McpServer* server_ = nullptr;
};

// Serves `connection` until it ends or `control` stops it; answers why it
// ended (empty when the peer closed after speaking). Nothing is ever written
// to a peer that fails the Hello or the check.
std::string run_session(const std::shared_ptr<AiAppsState>& state, Connection connection, SessionControl& control);

}  // namespace vantrel::mcp_server
