// The single running copy: the first copy owns the app channel (app.sock);
// a later launch asks it to show its window and ends. Also the app-wide
// quitting signal that every local listener stops on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/guarded.hpp"
#include "ipc/local_socket.hpp"

namespace vantrel {

class Clock;

// A flag that turns true once and never back; readers can wait on it, or
// poll its file descriptor, which turns readable when it is set.
class QuitSignal {
 public:
  QuitSignal();
  ~QuitSignal();
  QuitSignal(const QuitSignal&) = delete;
  QuitSignal& operator=(const QuitSignal&) = delete;

  bool is_set() const { return set_.load(std::memory_order_acquire); }
  void set();
  int wake_fd() const { return fd_; }
  void wait() const;
  // Answers whether it was set within `limit`.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  std::atomic<bool> set_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  int fd_ = -1;
};

// Managed state.
struct Instance {
  QuitSignal quit_signal;
  // Held from the claim until the setup step hands it to the serving thread.
  Guarded<std::optional<LocalListener>> app_listener;
  Guarded<std::optional<std::thread>> server;
};

inline constexpr std::string_view kShowRequest = "show\n";
inline constexpr std::string_view kShowAnswer = "ok\n";
inline constexpr std::chrono::milliseconds kShowAttemptLimit{1000};
inline constexpr std::chrono::milliseconds kClaimRetryPause{250};
inline constexpr std::chrono::milliseconds kClaimDeadline{5000};
inline constexpr std::chrono::milliseconds kAcceptFailurePause{1000};
// A show request is one short line sent at once; anything longer or slower
// is not one, and holds its connection no longer than this.
inline constexpr std::chrono::milliseconds kShowRequestReadLimit{5000};
inline constexpr std::size_t kShowRequestMaxBytes = 64;
// Connections read at once; beyond this the one waiting longest is dropped,
// so a flood of silent clients can't use up the program's file descriptors.
inline constexpr std::size_t kMaxWaitingConnections = 64;

inline constexpr char kSecondLaunchesUnhandled[] = "second launches won't be handled: ";
inline constexpr char kNotAnswering[] = "another copy of Vantrel holds the app channel but isn't answering";

enum class ClaimOutcome { listening, no_listener, handed_over, gave_up };

struct AppChannelClaim {
  ClaimOutcome outcome = ClaimOutcome::no_listener;
  std::optional<LocalListener> listener;  // when listening
};

// True when the running copy answered "ok" within `limit`.
bool request_show(const std::filesystem::path& path, std::chrono::milliseconds limit = kShowAttemptLimit);

using ShowRequester = std::function<bool(const std::filesystem::path& path)>;

// Binds app.sock, or hands over to the copy that holds it, retrying for up
// to kClaimDeadline. Prints its own lines.
AppChannelClaim claim_app_channel(Clock& clock, const ShowRequester& request = [](const std::filesystem::path& p) {
  return request_show(p);
});

// Starts the "app-channel" thread, which serves `listener` until the
// quitting signal turns true and then removes the socket. Every connection is
// read on that thread's own loop, never on the shared pool: a client that
// says nothing holds only its own connection, for `read_limit` at most. A
// "show" line brings the main window forward (`show`) and is answered "ok"
// unless the program is quitting; anything else is closed unanswered.
std::expected<void, std::string> serve_app_channel(std::shared_ptr<Instance> instance, LocalListener listener,
                                                   std::function<void()> show,
                                                   std::chrono::milliseconds read_limit = kShowRequestReadLimit);

// Sets the quitting signal and gives up the channel. Any thread; twice is harmless.
void release_app_channel(Instance& instance);

// After release_app_channel: waits for the serving thread to end.
void join_app_channel(Instance& instance);

}  // namespace vantrel
