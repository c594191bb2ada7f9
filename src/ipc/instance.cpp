/*
 * Decides whether this launch owns the app channel or hands over to a copy that does, then answers
 * show requests until the program quits. claim_app_channel binds the socket or asks the holder
 * through request_show; a listener it wins can go to serve_app_channel, whose thread runs one poll
 * loop over the quitting signal, the listener and the connections still sending.
 * release_app_channel sets the signal that ends this loop, so it has to come before
 * join_app_channel, which would otherwise wait on a thread that keeps serving.
 */
#include "ipc/instance.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/thread.hpp"

namespace vantrel {
namespace {

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

QuitSignal::QuitSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

QuitSignal::~QuitSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void QuitSignal::set() {
  {
    std::lock_guard lock(mutex_);
    // Flipped under the mutex so that a waiter between its check and its sleep can't miss the
    // notification. A second call sees true and leaves without waking anyone again.
    if (set_.exchange(true, std::memory_order_acq_rel)) return;
  }
  cv_.notify_all();
  if (fd_ >= 0) {
    std::uint64_t one = 1;
    // Makes the eventfd readable for poll loops; serve() doesn't read it back, so the wake-up
    // stays visible there.
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }
}

void QuitSignal::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return is_set(); });
}

bool QuitSignal::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [this] { return is_set(); });
}

bool request_show(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // One budget covers all three steps: if connecting takes 300 of 1000 ms, writing gets about 700
  // and reading what is then left.
  auto left = [&deadline] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  auto connection = connect_local_socket(path, limit);
  if (!connection) return false;
  if (!connection->write_all(kShowRequest, left())) return false;
  auto line = connection->read_line(8192, left());
  return line && trim_ascii(*line) == "ok";
}

AppChannelClaim claim_app_channel(Clock& clock, const ShowRequester& request) {
  const auto deadline = clock.monotonic() + kClaimDeadline;
  // Each round binds afresh, because the holder may have ended since the last one; this launch
  // then becomes the listener. The deadline is checked after an attempt, so at least one is made.
  for (;;) {
    auto bound = bind_local_socket(SocketKind::app);
    if (auto* listener = std::get_if<LocalListener>(&bound)) {
      return {ClaimOutcome::listening, std::move(*listener)};
    }
    // A bind that fails outright is not retried: the launch goes on without a listener.
    if (auto* failure = std::get_if<std::string>(&bound)) {
      diag("background", kSecondLaunchesUnhandled + *failure);
      return {ClaimOutcome::no_listener, std::nullopt};
    }
    if (auto path = local_socket_path(SocketKind::app); path && request(*path)) {
      return {ClaimOutcome::handed_over, std::nullopt};
    }
    if (clock.monotonic() >= deadline) {
      diag("vantrel", kNotAnswering);
      return {ClaimOutcome::gave_up, std::nullopt};
    }
    clock.sleep_for(kClaimRetryPause);
  }
}

namespace {

// A connection whose line hasn't come in full yet.
struct Waiting {
  Connection connection;
  std::string got;
  std::chrono::steady_clock::time_point deadline;
};

enum class Heard { more, show, other };

// Reads what has arrived without waiting; judges the line once it is whole
// (a line feed, or the end of the stream).
Heard read_some(Waiting& w) {
  char buf[kShowRequestMaxBytes];
  for (;;) {
    ssize_t n = ::recv(w.connection.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // Nothing more to read yet keeps the connection waiting with what it has sent so far; a real
    // error drops it.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Heard::more : Heard::other;
    if (n > 0) {
      std::string_view more(buf, static_cast<std::size_t>(n));
      auto end = more.find('\n');
      // Keeps the line feed and drops what follows it, so "show\nabc" is judged as "show\n".
      w.got.append(more.substr(0, end == std::string_view::npos ? more.size() : end + 1));
      if (end == std::string_view::npos && w.got.size() < kShowRequestMaxBytes) continue;
    }
    // Reached at a line feed, at the end of the stream, or once 64 bytes are there without a line
    // feed. A 64-byte chunk with none is refused here, while "show" followed by the end of the
    // stream still passes.
    if (w.got.size() > kShowRequestMaxBytes || (n > 0 && w.got.back() != '\n')) return Heard::other;
    return trim_ascii(w.got) == "show" ? Heard::show : Heard::other;
  }
}

int poll_timeout_ms(const std::deque<Waiting>& waiting) {
  if (waiting.empty()) return -1;
  auto first = std::min_element(waiting.begin(), waiting.end(),
                                [](const Waiting& a, const Waiting& b) { return a.deadline < b.deadline; });
  // Rounded up, so 0.4 ms left becomes a 1 ms wait; rounding down would give 0 and spin until the
  // deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(first->deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

void serve(const QuitSignal& quit, LocalListener& listener, const std::function<void()>& show,
           std::chrono::milliseconds read_limit) {
  std::deque<Waiting> waiting;
  std::vector<pollfd> fds;
  while (!quit.is_set()) {
    // The order is relied on below: the signal is at 0, the listener at 1, and waiting[i] at i +
    // 2.
    fds.assign({{quit.wake_fd(), POLLIN, 0}, {listener.fd(), POLLIN, 0}});
    for (const auto& w : waiting) fds.push_back({w.connection.fd(), POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), poll_timeout_ms(waiting));
    if (ready < 0 && errno != EINTR) {
      diag("background", std::string("app channel: ") + std::strerror(errno));
      // Pausing on the signal, not in a plain sleep, lets quitting cut the pause short.
      quit.wait_for(kAcceptFailurePause);
      continue;
    }
    if (quit.is_set()) break;
    // Judge the connections that spoke first; new ones join after them.
    auto now = std::chrono::steady_clock::now();
    std::deque<Waiting> still;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      Waiting& w = waiting[i];
      // After an interrupted poll, ready is -1 and revents mean nothing, so each connection only
      // has its deadline checked.
      Heard heard = ready > 0 && fds[i + 2].revents != 0 ? read_some(w) : Heard::more;
      if (heard == Heard::more) {
        if (now < w.deadline) still.push_back(std::move(w));
        continue;
      }
      if (heard == Heard::show && !quit.is_set()) {
        if (show) show();
        // Three bytes fit any fresh socket's buffer; a peer gone meanwhile is no matter.
        if (!quit.is_set()) (void)::send(w.connection.fd(), kShowAnswer.data(), kShowAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    // Destroys the connections not carried over, answered, refused or overdue, which closes their
    // descriptors.
    waiting = std::move(still);
    if (ready > 0 && fds[1].revents != 0) {
      for (;;) {
        auto next = listener.try_accept();
        if (!next) {
          diag("background", next.error());
          quit.wait_for(kAcceptFailurePause);
          break;
        }
        if (!*next) break;
        // The front has waited longest: survivors keep their order and new connections join at the
        // back.
        if (waiting.size() >= kMaxWaitingConnections) waiting.pop_front();
        waiting.push_back({std::move(**next), {}, std::chrono::steady_clock::now() + read_limit});
      }
    }
  }
}

}  // namespace

std::expected<void, std::string> serve_app_channel(std::shared_ptr<Instance> instance, LocalListener listener,
                                                   std::function<void()> show, std::chrono::milliseconds read_limit) {
  // Without its wake-up the serving thread could never be told to stop.
  if (instance->quit_signal.wake_fd() < 0) return std::unexpected(std::string("the quitting signal has no wake-up"));
  auto owned = std::make_shared<LocalListener>(std::move(listener));
  auto thread = spawn_named("app-channel", [instance, owned, show = std::move(show), read_limit]() mutable {
    serve(instance->quit_signal, *owned, show, read_limit);
    // Giving up the listener removes app.sock; connections still waiting close unanswered.
    owned.reset();
  });
  if (!thread) return std::unexpected(thread.error());
  *instance->server.lock() = std::move(*thread);
  return {};
}

void release_app_channel(Instance& instance) {
  instance.quit_signal.set();
  std::optional<LocalListener> unserved;
  {
    auto slot = instance.app_listener.lock();
    // Takes the listener out under the lock but destroys it after the lock is gone, since closing
    // it can wait for the bind lock.
    unserved.swap(*slot);
  }
}

void join_app_channel(Instance& instance) {
  std::optional<std::thread> server;
  {
    auto slot = instance.server.lock();
    // Moving the thread out first means that joining doesn't hold the lock, and a second call
    // finds the slot empty and returns.
    server.swap(*slot);
  }
  if (server && server->joinable()) server->join();
}

}  // namespace vantrel
