/*
 * Runs a small HTTP/1.1 server on real loopback sockets, so a client under test meets live
 * connections, slow answers, resets and broken streams. The constructor listens and starts an
 * acceptor thread; a connection it takes on gets a worker thread that reads a request, records it,
 * calls the handler and writes the reply, in a loop until one side ends it. One mutex in State
 * guards the records, the stop and hang flags and the set of open descriptors. The destructor sets
 * the stop flag and shuts the sockets down before it joins the acceptor, and joins the workers
 * last. The free functions at the end choose ports with no listener behind them.
 */
#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "support/test_certificates.hpp"

namespace vantrel::testing {
namespace {
namespace loopback_detail {

// A fresh authority and a server certificate for localhost, 127.0.0.1 and
// `dns_names`; answers the server context and the authority's PEM.
std::pair<SSL_CTX*, std::string> make_tls(const std::vector<std::string>& dns_names) {
  TestCertificate certificate = make_test_certificate(dns_names);
  // The caller takes over the context; State frees it in its destructor.
  return {test_server_context(certificate), certificate.ca_pem};
}

// Gives plain and TLS connections one way to read and write. It owns neither the descriptor nor
// the SSL object, so it can be passed by value; serve() releases both.
class LoopbackStream {
 public:
  LoopbackStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Zero or less means the peer ended or the read failed; callers treat the two alike.
  long read_some(char* buffer, std::size_t size) {
    if (ssl_) return SSL_read(ssl_, buffer, static_cast<int>(size));
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return static_cast<long>(n);
    }
  }

  // Loops because send() may take only part of the bytes. An empty view answers true without a
  // call, so a result of zero from a write can count as failure.
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      long n = 0;
      if (ssl_) {
        // SSL_write takes an int length, so a piece is capped at 1 MiB: a body of 2.5 MiB needs at
        // least three turns of the loop.
        n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      } else {
        // MSG_NOSIGNAL turns a write to a departed peer into an error. SSL_write has no such flag,
        // which is why serve() blocks SIGPIPE.
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// The result points into the caller's text, so it's valid only as long as that text is.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Checked before each read, so the buffer can pass it by up to one 16384-byte chunk before the
// request is given up.
constexpr std::size_t kMaxHeadBytes = 1 << 20;

// One request from `stream`; `buffer` keeps bytes read past it for the next.
std::optional<ReceivedRequest> read_request(LoopbackStream& stream, std::string& buffer) {
  char chunk[16384];
  // Adds at most one chunk to `buffer`; false ends the request, even if part of it has arrived.
  auto fill = [&] {
    const long n = stream.read_some(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t head_end;
  // Searches the whole buffer each time, since the blank line may be split between two reads. A
  // request already left in the buffer is found without reading at all.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHeadBytes || !fill()) return std::nullopt;
  }
  ReceivedRequest request;
  std::string_view head(buffer.data(), head_end);
  std::size_t length = 0;
  bool first = true;
  // `head` stops before the blank line, so its last line has no line end: `eol` is npos there, the
  // line takes all that remains and the loop finishes.
  while (!head.empty()) {
    const auto eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    if (first) {
      first = false;
      const auto sp1 = line.find(' ');
      // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
      // from 4. With no first space the search starts at the line's end and finds nothing either.
      const auto sp2 = line.find(' ', sp1 == std::string_view::npos ? line.size() : sp1 + 1);
      if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
      request.method = std::string(line.substr(0, sp1));
      request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Lower case here is what lets ReceivedRequest::header compare names exactly.
    std::string name = ascii_lower(trim_blanks(line.substr(0, colon)));
    std::string value(trim_blanks(line.substr(colon + 1)));
    // A value that isn't a number leaves `length` as it was, so the request is read as having no
    // body.
    if (name == "content-length") std::from_chars(value.data(), value.data() + value.size(), length);
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  // `head` points into `buffer`, so this waits until the loop has copied what it needs. What
  // remains is the body's start and perhaps the next request.
  buffer.erase(0, head_end + 4);
  while (buffer.size() < length) {
    if (!fill()) return std::nullopt;
  }
  request.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return request;
}

// Codes not listed still need some phrase to make a complete status line, hence the default.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Statuses whose answers carry no body in HTTP, e.g. 103 (103 / 100 is 1); a length or bytes after
// them would confuse the client's reading of the next answer.
bool bodiless(int status) { return status / 100 == 1 || status == 204 || status == 304; }

// Used both for the joined and the separate body, so the two paths agree on whether one is sent.
bool has_body(const ReceivedRequest& request, const ServerReply& reply) {
  return request.method != "HEAD" && !bodiless(reply.status);
}

// Bodies longer than this go out on their own rather than copied behind the head.
constexpr std::size_t kJoinedBodyBytes = 64 * 1024;

// The status line and headers, and the body when it is short.
std::string format_reply(const ReceivedRequest& request, const ServerReply& reply, bool closing) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
  bool framed = false;
  for (const auto& [name, value] : reply.headers) {
    const auto lower = ascii_lower(name);
    framed = framed || lower == "content-length" || lower == "transfer-encoding";
    out += fmt::format("{}: {}\r\n", name, value);
  }
  // A HEAD request still gets the length of the body it isn't sent.
  if (!framed && !bodiless(reply.status)) out += fmt::format("Content-Length: {}\r\n", reply.body.size());
  // Only the client's own wish is announced; `close_after` ends the connection without a word, so
  // a test can show an unexpected end.
  if (closing) out += "Connection: close\r\n";
  out += "\r\n";
  // converse() sends bodies above the same limit itself, so a body goes out exactly once.
  if (has_body(request, reply) && reply.body.size() <= kJoinedBodyBytes) out += reply.body;
  return out;
}

// Looks for the word anywhere in the value, so "keep-alive, Close" counts. Without the header the
// connection stays open, HTTP/1.1's default.
bool wants_close(const ReceivedRequest& request) {
  auto connection = request.header("connection");
  return connection && ascii_lower(*connection).find("close") != std::string::npos;
}

}  // namespace loopback_detail
}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// What the acceptor, the workers and the test's thread share. The fields down to `port` are set
// before the acceptor starts and then only read, so they need no lock; the rest is guarded by
// `mutex`, except that the destructor reads `workers` freely once the acceptor has ended.
struct LoopbackServer::State {
  RequestHandler handler;
  SSL_CTX* tls = nullptr;
  std::string ca_pem;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mutex;
  // Signalled when hanging is switched or the server stops; converse() waits on it.
  std::condition_variable released;
  bool stopping = false;
  bool hang = false;
  std::vector<ReceivedRequest> requests;
  std::size_t connections = 0;
  std::set<int> open_fds;
  struct Worker {
    std::thread thread;
    // Shared with the thread, so the flag keeps its place when the vector moves its workers.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;

  // Also runs when the constructor throws, as `state_` exists by then; no thread has been started
  // at that point.
  ~State() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (tls) SSL_CTX_free(tls);
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // An interrupted call or a client that left before it was accepted doesn't end the server;
        // other errors do.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      // Held to the end of the turn: a new descriptor is either in `open_fds` before the
      // destructor goes through them, or meets `stopping` and is closed here.
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(fd);
        return;
      }
      // Streamed replies go out as written, as a real server's do, not held
      // for the peer's delayed acknowledgement.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++connections;
      open_fds.insert(fd);
      // Connections that ended give their threads back as new ones come: a
      // server taking thousands of requests would hold every stack till it stops.
      std::erase_if(workers, [](Worker& worker) {
        // `done` is set after serve() has returned and let go of `mutex`, so joining with the
        // mutex held can't deadlock.
        if (!worker.done->load()) return false;
        worker.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers.push_back({std::thread([this, fd, done] {
                           serve(fd);
                           done->store(true);
                         }),
                         done});
    }
  }

  // A connection's whole life on its own thread. One whose handshake fails never reaches
  // converse(), yet has been counted in `connections`.
  void serve(int fd) {
    // A write to a peer that left raises SIGPIPE on this thread; blocked, it
    // only makes the write fail, and it dies with the thread.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    SSL* ssl = nullptr;
    bool ready = true;
    if (tls) {
      ssl = SSL_new(tls);
      ready = ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
    }
    if (ready) converse(loopback_detail::LoopbackStream(fd, ssl), fd);
    // Freeing the SSL object leaves the descriptor open, because SSL_set_fd doesn't hand it over;
    // it's closed below.
    if (ssl) SSL_free(ssl);
    std::lock_guard lock(mutex);
    // Removed and closed under one lock, so the destructor can't shut down a number the system has
    // since given to something else.
    open_fds.erase(fd);
    ::close(fd);
  }

  // Returning from here, at whatever point, makes serve() close the connection. `buffer` outlives
  // each request, so bytes of the next one aren't lost.
  void converse(loopback_detail::LoopbackStream stream, int fd) {
    std::string buffer;
    for (;;) {
      auto request = loopback_detail::read_request(stream, buffer);
      if (!request) return;
      {
        std::unique_lock lock(mutex);
        // Recorded before the wait and the handler, so a test can see a request that is still
        // unanswered. The copy has no `peer_gone`, which is set later.
        requests.push_back(*request);
        released.wait(lock, [&] { return stopping || !hang; });
        if (stopping) return;
      }
      const bool closing = loopback_detail::wants_close(*request);
      // No client here sends while its answer is coming: bytes then are a TLS
      // close alert, which comes before the end of the connection.
      request->peer_gone = [fd] {
        char byte = 0;
        // Peeking leaves the byte for the next read, and MSG_DONTWAIT answers at once: 0 is the
        // end, 1 is a byte waiting, and EAGAIN means the client is still there and silent.
        const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      };
      // Without a handler each request gets an empty 200.
      const ServerReply reply = handler ? handler(*request) : ServerReply{};
      if (reply.reset) {
        // Lingering for zero seconds makes the close in serve() send a reset instead of an orderly
        // end.
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return;
      }
      if (!stream.write_all(loopback_detail::format_reply(*request, reply, closing))) return;
      if (loopback_detail::has_body(*request, reply) && reply.body.size() > loopback_detail::kJoinedBodyBytes &&
          !stream.write_all(reply.body)) {
        return;
      }
      if (reply.then) {
        // Runs on this worker's thread. The writer refers to this call's `stream`, so it mustn't
        // be kept after `then` returns.
        reply.then([&stream](std::string_view bytes) { return stream.write_all(bytes); });
        return;
      }
      if (closing || reply.close_after) return;
    }
  }
};

LoopbackServer::LoopbackServer(RequestHandler handler, LoopbackServerOptions options)
    : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  if (options.tls) std::tie(state_->tls, state_->ca_pem) = loopback_detail::make_tls(options.dns_names);

  state_->listen_fd = ::socket(options.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Large enough for either family. getsockname later overwrites it with the bound address, which
  // is how port 0 becomes the real port.
  sockaddr_storage address{};
  socklen_t length = 0;
  if (options.ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(options.port);
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(options.port);
    length = sizeof *v4;
  }
  // On every listener, a chosen port or not: the connections it accepts keep
  // the flag, so those a client still holds after it ends let a successor
  // listen on the same port.
  const int on = 1;
  if (state_->listen_fd >= 0) ::setsockopt(state_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (state_->listen_fd < 0 || ::bind(state_->listen_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(state_->listen_fd, 64) != 0 ||
      ::getsockname(state_->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(fmt::format("loopback server can't listen: {}", std::strerror(errno)));
  }
  state_->port = options.ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  // Started last, since the loop reads the fields set above. The bare pointer holds because the
  // destructor joins the thread before State goes.
  state_->acceptor = std::thread([state = state_.get()] { state->accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    // Shutting down wakes workers blocked in a read or write, while closing stays with serve(). A
    // handler still running is waited for.
    for (int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  state_->released.notify_all();
  ::shutdown(state_->listen_fd, SHUT_RDWR);  // wakes accept()
  // Joined without the mutex, which the acceptor may need for its last turn.
  state_->acceptor.join();
  // The acceptor has stopped, so the list no longer grows.
  for (auto& worker : state_->workers) worker.thread.join();
}

std::uint16_t LoopbackServer::port() const { return state_->port; }

std::string LoopbackServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", state_->tls ? "https" : "http", state_->port, path);
}

const std::string& LoopbackServer::ca_pem() const { return state_->ca_pem; }

// A copy, since workers may add requests while the test looks at it.
std::vector<ReceivedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Counts accepted connections, not requests, so a test can tell whether a client reused one.
std::size_t LoopbackServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

// Switching off lets waiting requests go on to the handler. Switching on doesn't hold back those
// already past the wait.
void LoopbackServer::set_hang(bool hang) {
  {
    std::lock_guard lock(state_->mutex);
    state_->hang = hang;
  }
  state_->released.notify_all();
}

namespace {

// A socket bound to a free port on 127.0.0.1, and that port.
std::pair<int, std::uint16_t> bound_loopback_socket() {
  // The port is left 0 for the system to choose and read back afterwards. The caller owns the
  // descriptor.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return {fd, ntohs(address.sin_port)};
}

// Whether `port` could be bound on 127.0.0.1 and ::1 just now.
bool free_on_loopback(std::uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v6.sin6_addr = in6addr_loopback;
  const int a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int b = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // IPv4 must bind; IPv6 counts as free when the machine has no such socket or no ::1 address.
  const bool free = ::bind(a, reinterpret_cast<sockaddr*>(&v4), sizeof v4) == 0 &&
                    (b < 0 || ::bind(b, reinterpret_cast<sockaddr*>(&v6), sizeof v6) == 0 || errno == EADDRNOTAVAIL);
  ::close(a);
  if (b >= 0) ::close(b);
  return free;
}

// The first port the system hands out to connections and to port-0 servers.
int ephemeral_low() {
  int low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  // With "32768 60999" in the file this is 32768; a file that can't be read leaves 0 and gives the
  // usual Linux value.
  return low > 0 ? low : 32768;
}

}  // namespace

std::uint16_t closed_port() {
  // Below the ports the system hands out, so no connection of this or another
  // test takes it before its server listens; at random, so two tests seldom
  // choose one.
  static std::mutex mutex;
  // Shared by all callers, hence the mutex; seeded in each process, so programs run side by side
  // draw different ports.
  static std::mt19937 random{std::random_device{}()};
  constexpr int kLowest = 10000;
  static const int low = ephemeral_low();
  // Needs more than 1000 ports to choose from: a `low` of 32768 gives 10000 to 32767, while 10500
  // goes straight to the fallback.
  if (low > kLowest + 1000) {
    std::uniform_int_distribution<int> pick(kLowest, low - 1);
    for (int tries = 0; tries < 200; ++tries) {
      std::uint16_t port = 0;
      {
        std::lock_guard held(mutex);
        port = static_cast<std::uint16_t>(pick(random));
      }
      if (free_on_loopback(port)) return port;
    }
  }
  // Last resort: a port from the system's own range, which it may hand out again.
  const auto [fd, port] = bound_loopback_socket();
  ::close(fd);
  return port;
}

std::uint16_t refusing_port() {
  // The socket stays open until the process ends.
  return bound_loopback_socket().second;
}

}  // namespace vantrel::testing
