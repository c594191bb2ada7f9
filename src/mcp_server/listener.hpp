// The listener on mcp.sock: binds it (waiting out another copy for a while),
// publishes whether it listens, and starts one session per connection, at
// most eight served at a time, until its stop signal or the program's quitting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/instance.hpp"
#include "mcp_server/session.hpp"

namespace vantrel::mcp_server {

struct AiAppsState;
class SessionControl;

inline constexpr std::size_t kMaxSessions = 8;
// Connections at once, those still owing their Hello included.
inline constexpr std::size_t kMaxConnections = 32;
inline constexpr std::chrono::milliseconds kBindRetryFor{10'000};
inline constexpr std::chrono::milliseconds kBindRetryPause{250};
inline constexpr std::chrono::milliseconds kAcceptRetryPause{200};
inline constexpr char kAnotherCopyListening[] = "Another copy of Vantrel is already accepting AI apps.";
inline constexpr char kCantListen[] = "Can't listen: ";

// One started listener: its stop signal, and its sessions while they run.
struct RunningListener {
  QuitSignal stop;

  std::mutex mutex;
  std::condition_variable changed;
  bool listener_ended = false;
  std::size_t sessions = 0;  // connections being handled, Hello or not
  std::vector<std::shared_ptr<SessionControl>> controls;
  SessionSlots slots{kMaxSessions};

  // Stops every session it started; later ones end at once.
  void stop_sessions();
  // Sets `stop` and stops the sessions at once, before the listener's thread
  // hears of it: whatever is decided next reaches no session.
  void stop_now();
  bool ended();
  bool wait_ended(std::chrono::milliseconds limit);
};

// Starts the listener's thread; the error is the system's reason.
std::expected<void, std::string> spawn_mcp_listener(std::shared_ptr<AiAppsState> state,
                                                    std::shared_ptr<RunningListener> running);

}  // namespace vantrel::mcp_server
