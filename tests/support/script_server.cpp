/*
 * Plays one scripted conversation with one TCP client on a thread of its own. The constructor
 * opens a loopback listener and an eventfd, then starts the thread, which accepts a single
 * connection and hands it to `play`. `play` walks the steps, over plain TCP until a TLS step sets
 * `ssl` and through OpenSSL after that. Lines read from the client go into `lines` under `mutex`,
 * and `changed` wakes a test waiting in `received`. To stop, the destructor writes to the eventfd,
 * which the polls watch beside the socket, and joins the thread before the state goes.
 */
#include "support/script_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace vantrel::testing {

// Shared by the test's thread and the server's. The script, the TLS context, the descriptors and
// the port are set before the thread starts and not changed afterwards, so only `lines` needs the
// mutex.
struct ScriptServer::State {
  std::vector<ScriptStep> script;
  SSL_CTX* tls = nullptr;
  int listen_fd = -1;
  int wake_fd = -1;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> lines;

  // Also runs when the constructor throws half way, so each handle is checked before it is
  // released.
  ~State() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    if (tls) SSL_CTX_free(tls);
  }

  // Waits for `fd` to become readable; false once the server is going away.
  bool readable(int fd) const {
    // Nothing reads the eventfd, so once written it stays readable and each later call returns
    // false too. A hang-up on `fd` counts as readable; the read that follows reports it.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && (fds[1].revents & POLLIN) == 0;
    }
  }

  void run() {
    // A write to a client that left would raise SIGPIPE; blocked, it only fails.
    sigset_t pipe_signal;
    // The mask covers this thread only. Plain sends also pass MSG_NOSIGNAL, but SSL_write has no
    // such flag and depends on it.
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    // Waiting here rather than in accept4 lets the destructor end a server that no client ever
    // reached.
    if (!readable(listen_fd)) return;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // `play` sets this through a reference, so whichever way it returns, the session is freed
    // here, before its socket is closed.
    SSL* ssl = nullptr;
    play(fd, ssl);
    if (ssl) SSL_free(ssl);
    ::close(fd);
  }

  void flood(int fd, SSL* ssl, const std::string& bytes) {
    // Whole copies of `bytes` up to at least 64 KiB, to keep the number of writes low: 6 bytes are
    // repeated 10923 times, giving 65538. `bytes` must not be empty, or the chunk would never
    // grow.
    std::string chunk;
    while (chunk.size() < 65536) chunk += bytes;
    // A client that stops reading but stays must not keep the server from going.
    const timeval wait{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    // A write that runs into the 200 ms limit isn't an error: the loop comes back to the poll,
    // which also sees the wake-up.
    for (;;) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
      if (ssl) {
        const int n = SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size()));
        // After WANT_WRITE the next round passes the same buffer and length, as OpenSSL demands of
        // a repeated write.
        if (n <= 0 && SSL_get_error(ssl, n) != SSL_ERROR_WANT_WRITE) return;
      } else {
        const long n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
      }
    }
  }

  void play(int fd, SSL*& ssl) {
    // Outlives each `take_line` call, because one read may bring several lines: of "A\r\nB\r\n"
    // the first call records "A" and leaves "B\r\n", which the next call takes without touching
    // the socket.
    std::string buffer;
    // One line into `lines`; false when the client left or the server goes.
    auto take_line = [&]() -> bool {
      for (;;) {
        if (const auto lf = buffer.find('\n'); lf != std::string::npos) {
          std::string line = buffer.substr(0, lf);
          if (line.ends_with('\r')) line.pop_back();
          buffer.erase(0, lf + 1);
          std::lock_guard lock(mutex);
          lines.push_back(std::move(line));
          changed.notify_all();
          return true;
        }
        // Bytes OpenSSL has already decrypted are invisible to poll. After 4096 bytes of a
        // 5000-byte record are read, 904 wait in the session, and polling the socket for them
        // could block forever.
        if (!(ssl && SSL_pending(ssl) > 0) && !readable(fd)) return false;
        char chunk[4096];
        const long n = ssl ? SSL_read(ssl, chunk, sizeof chunk) : ::recv(fd, chunk, sizeof chunk, 0);
        // An orderly end and an error are treated alike, and a last line without its line feed
        // isn't recorded.
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
    };
    for (const auto& step : script) {
      switch (step.kind) {
        case ScriptStep::Kind::send: {
          const long n = ssl ? SSL_write(ssl, step.bytes.data(), static_cast<int>(step.bytes.size()))
                             : ::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
          if (n != static_cast<long>(step.bytes.size())) return;
          break;
        }
        case ScriptStep::Kind::read_line:
          if (!take_line()) return;
          break;
        case ScriptStep::Kind::start_tls:
          // Without a certificate `tls` is null, and the step ends the connection instead of
          // shaking hands.
          ssl = tls ? SSL_new(tls) : nullptr;
          if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) return;
          break;
        case ScriptStep::Kind::silence:
          // Steps written after this one are not played, since it returns when reading ends.
          while (take_line()) {
          }
          return;
        case ScriptStep::Kind::hang_up:
          return;
        case ScriptStep::Kind::flood:
          return flood(fd, ssl, step.bytes);
        case ScriptStep::Kind::reset: {
          // Takes effect at the close in `run`: with a linger time of zero, the kernel drops
          // unsent data and sends RST instead of FIN.
          const linger abort_on_close{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
          return;
        }
      }
    }
    // Keeps recording, so `received` also sees what the client writes after the last step.
    while (take_line()) {
    }
  }
};

ScriptServer::ScriptServer(std::vector<ScriptStep> script, std::optional<TestCertificate> certificate)
    : state_(std::make_unique<State>()) {
  state_->script = std::move(script);
  if (certificate) state_->tls = test_server_context(*certificate);
  state_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  state_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which lets the kernel pick a free one; getsockname then reads it back for
  // `port`.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (state_->wake_fd < 0 || state_->listen_fd < 0 ||
      ::bind(state_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state_->listen_fd, 4) != 0 ||
      ::getsockname(state_->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(fmt::format("script server can't listen: {}", std::strerror(errno)));
  }
  state_->port = ntohs(address.sin_port);
  // Started last, when everything `run` reads is in place. A client may connect as soon as the
  // constructor returns, since the socket is already listening.
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

ScriptServer::~ScriptServer() {
  // An eventfd takes writes of exactly eight bytes, hence the 64-bit type.
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(state_->wake_fd, &one, sizeof one);
  state_->thread.join();
}

std::uint16_t ScriptServer::port() const { return state_->port; }

std::vector<std::string> ScriptServer::received(std::size_t count, std::chrono::milliseconds wait) const {
  std::unique_lock lock(state_->mutex);
  // With `count` 0 this doesn't wait. When time runs out, the lines so far are returned, so the
  // caller must check how many it got.
  state_->changed.wait_for(lock, wait, [&] { return state_->lines.size() >= count; });
  return state_->lines;
}

}  // namespace vantrel::testing
