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
// Tool calls of one session admitted and not yet answered; while this many
// are, its further lines wait unread. The rate limit's own budget.
inline constexpr std::size_t kSessionCallsInProgress = 30;
// When the app's side of the connection ends, how long the calls it made
// may still take to answer.
inline constexpr std::chrono::milliseconds kSessionFinishWait{2000};

inline constexpr char kNoHello[] = "no hello";
inline constexpr char kClosedBeforeHello[] = "closed";
inline constexpr char kUnknownBridgeVersion[] = "unknown bridge version";
inline constexpr char kNotOurBridge[] = "not a bridge of this program";
inline constexpr char kLauncherMismatch[] = "the launcher isn't the one named";
inline constexpr char kAllSlotsTaken[] = "every session slot is taken";
// What an app whose bridge connects while every slot is taken is answered.
inline constexpr char kTooManyApps[] =
    "Vantrel is already serving 8 AI apps, the most it serves at once. Close one of them, then try again.";
inline constexpr int kTooManyAppsCode = -32000;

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

// The sessions being served. A connection takes a slot only once its Hello
// passed the check, so connections that never say it keep nobody out.
class SessionSlots {
 public:
  explicit SessionSlots(std::size_t limit) : limit_(limit) {}
  bool take();
  void give_back();

 private:
  std::mutex mutex_;
  const std::size_t limit_;
  std::size_t taken_ = 0;
};

// Serves `connection` until it ends or `control` stops it; answers why it
// ended (empty when the peer closed after speaking). Nothing is ever written
// to a peer that fails the Hello or the check. With `slots`, a checked
// bridge that finds them all taken gets its first request answered with
// kTooManyApps, and the connection ends.
std::string run_session(const std::shared_ptr<AiAppsState>& state, Connection connection, SessionControl& control,
                        SessionSlots* slots = nullptr);

}  // namespace vantrel::mcp_server
