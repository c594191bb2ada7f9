/*
 * Runs one detached listener thread that gives each connection it takes on a detached session
 * thread of its own. These threads share a RunningListener: its mutex guards the session count,
 * the controls and `listener_ended`, and shared pointers keep it alive while a thread still uses
 * it. Control goes from spawn_mcp_listener to serve, which binds, publishes the status and then
 * loops between accept and start_session. To stop, the signal ends that loop, stop_sessions
 * reaches the running sessions, and wait_ended answers true once the listener and its sessions
 * have reported their end.
 */
#include "mcp_server/listener.hpp"

#include <sys/epoll.h>

#include <variant>

#include "base/files.hpp"
#include "base/thread.hpp"
#include "ipc/local_socket.hpp"
#include "mcp_server/ai_apps.hpp"
#include "mcp_server/session.hpp"

namespace vantrel::mcp_server {
namespace {
namespace listener_detail {

// The listener ends on its own stop signal or on the program's quitting.
class Stops {
 public:
  Stops(const QuitSignal& own, const QuitSignal* quit) : own_(own), quit_(quit) {
    // One descriptor that turns readable when either signal is set, for the
    // accept that waits on both.
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    for (const QuitSignal* signal : {&own_, quit_}) {
      if (!signal || epoll_.get() < 0) continue;
      epoll_event event{};
      event.events = EPOLLIN;
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, signal->wake_fd(), &event);
    }
  }

  bool set() const { return own_.is_set() || (quit_ && quit_->is_set()); }
  // An epoll descriptor can itself be waited on, so accept needs just this one to hear both
  // signals.
  int wake_fd() const { return epoll_.get() >= 0 ? epoll_.get() : own_.wake_fd(); }

  // Waits `pause` on `clock` unless stopped first; answers whether to go on.
  bool pause(Clock& clock, std::chrono::milliseconds pause) const {
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    clock.wait_for(lock, cv, pause, [this] { return set(); });
    return !set();
  }

 private:
  const QuitSignal& own_;
  const QuitSignal* quit_;
  UniqueFd epoll_;
};

// Binds mcp.sock, trying again for a while when another copy holds it; none
// when stopped first.
std::optional<BindResult> bind_socket(Clock& clock, const Stops& stops) {
  const auto deadline = clock.monotonic() + kBindRetryFor;
  for (;;) {
    if (stops.set()) return std::nullopt;
    auto bound = bind_local_socket(SocketKind::mcp);
    // The deadline is checked after an attempt, so the answer is the result of a real bind. With
    // 10 s and pauses of 250 ms that allows about 40 tries; a failure other than AlreadyListening
    // returns at once.
    if (!std::holds_alternative<AlreadyListening>(bound) || clock.monotonic() >= deadline) return bound;
    if (!stops.pause(clock, kBindRetryPause)) return std::nullopt;
  }
}

ListenerStatus status_of(const BindResult& bound) {
  ListenerStatus status;
  if (std::holds_alternative<LocalListener>(bound)) {
    status.listening = true;
  } else if (std::holds_alternative<AlreadyListening>(bound)) {
    status.error = kAnotherCopyListening;
  } else {
    status.error = kCantListen + std::get<std::string>(bound);
  }
  return status;
}

void start_session(const std::shared_ptr<AiAppsState>& state, const std::shared_ptr<RunningListener>& running,
                   Connection connection) {
  auto control = std::make_shared<SessionControl>();
  {
    std::lock_guard lock(running->mutex);
    // Closed unanswered: connections still owing their Hello fill every
    // place. Each place frees within the Hello's wait.
    if (running->sessions >= kMaxConnections) return;
    ++running->sessions;
    // Listed before the thread exists, so a stop_sessions that runs in between still finds this
    // control.
    running->controls.push_back(control);
  }
  // Undoes the count and the listing together. It runs when the session's thread finishes or when
  // that thread can't start; without it `sessions` would never get back to 0 and ended() would
  // stay false.
  auto ended = [running, control] {
    std::lock_guard lock(running->mutex);
    std::erase(running->controls, control);
    --running->sessions;
    running->changed.notify_all();
  };
  auto owned = std::make_shared<Connection>(std::move(connection));
  auto thread = spawn_named("mcp-session", [state, running, control, owned, ended] {
    run_session(state, std::move(*owned), *control, &running->slots);
    ended();
  });
  if (!thread) return ended();
  thread->detach();
}

void serve(const std::shared_ptr<AiAppsState>& state, const std::shared_ptr<RunningListener>& running) {
  const Stops stops(running->stop, state->quit.get());
  auto bound = bind_socket(state->clock, stops);
  // Stopped while binding: what was bound goes, and nothing is said.
  if (!bound || stops.set()) return;
  *state->listener_status.lock() = status_of(*bound);
  state->announce_change();
  auto* listener = std::get_if<LocalListener>(&*bound);
  if (!listener) return;

  for (;;) {
    auto accepted = listener->accept(stops.wake_fd());
    // An error is tried again after 200 ms, so a lasting failure doesn't spin the loop. An empty
    // value is no error: it ends the loop.
    if (!accepted) {
      if (!stops.pause(state->clock, kAcceptRetryPause)) break;
      continue;
    }
    if (!*accepted) break;
    start_session(state, running, std::move(**accepted));
  }
  // The quit signal can end the loop without stop_now having run, so the sessions are stopped here
  // too.
  running->stop_sessions();
}

}  // namespace listener_detail
}  // namespace

using namespace listener_detail;

void RunningListener::stop_sessions() {
  std::vector<std::shared_ptr<SessionControl>> started;
  {
    std::lock_guard lock(mutex);
    started = controls;
  }
  // Called on a copy with the mutex released, because a session that ends takes the same mutex.
  // The copied pointers keep each control alive even if its session leaves the list meanwhile.
  for (const auto& control : started) control->stop();
}

void RunningListener::stop_now() {
  stop.set();
  stop_sessions();
}

bool RunningListener::ended() {
  std::lock_guard lock(mutex);
  return listener_ended && sessions == 0;
}

bool RunningListener::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, limit, [this] { return listener_ended && sessions == 0; });
}

std::expected<void, std::string> spawn_mcp_listener(std::shared_ptr<AiAppsState> state,
                                                    std::shared_ptr<RunningListener> running) {
  auto thread = spawn_named("mcp-listener", [state, running] {
    serve(state, running);
    std::lock_guard lock(running->mutex);
    // Reached after a failed bind as well as after a stop. It is set under the mutex, so
    // wait_ended can't miss the change between its check and its wait.
    running->listener_ended = true;
    running->changed.notify_all();
  });
  if (!thread) return std::unexpected(thread.error());
  thread->detach();
  return {};
}

}  // namespace vantrel::mcp_server
