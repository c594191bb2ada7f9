/*
 * Binds, accepts, connects and talks over Unix sockets that serve processes of the same user.
 * bind_local_socket_at takes the bind lock, probes an existing file, replaces it when nobody
 * answers, and returns a LocalListener that remembers its file's inode. Accepting checks the
 * peer's user id before handing out a Connection, whose reads and writes each run against a
 * deadline. Closing a listener takes the same lock again and removes the socket file only if the
 * inode still matches. Connection and LocalListener own their descriptors, and -1 marks one that
 * has been moved away or closed.
 */
#include "ipc/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"

namespace vantrel {
namespace {

std::string_view socket_stem(SocketKind kind) {
  switch (kind) {
    case SocketKind::tabs: return "tabs";
    case SocketKind::mcp: return "mcp";
    case SocketKind::app: return "app";
  }
  return "app";
}

std::string system_error_text(int err) { return std::strerror(err); }

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// The address of `path`, or ENAMETOOLONG when it does not fit.
std::expected<sockaddr_un, int> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // Refusing an equal length keeps one byte for the terminating zero, which the zeroed struct
  // already holds: with a 108-byte sun_path, 107 characters still fit.
  if (text.empty() || text.size() >= sizeof address.sun_path) return std::unexpected(ENAMETOOLONG);
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Never negative, because poll takes a negative timeout as waiting without end.
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Connects a fresh socket to `path`; the error is errno.
std::expected<int, int> connect_fd(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  // A Unix-socket connect waits for room in a full backlog; the send time
  // limit bounds that wait.
  timeval tv{};
  // Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. A limit of
  // 0 leaves both zero, which the system takes as no time limit.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc = 0;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

std::filesystem::path lock_path_of(const std::filesystem::path& socket) {
  // Sits beside the socket: run/app.sock is guarded by run/app.lock.
  return socket.parent_path() / (socket.stem().string() + ".lock");
}

// Held while a stale file is judged and the path bound, and while a listener
// removes its files, so two copies starting together can't both take the
// path for stale and remove each other's fresh socket.
class BindLock {
 public:
  explicit BindLock(std::filesystem::path lock_path) : path_(std::move(lock_path)) {
    for (;;) {
      // A symbolic link at this path makes the open fail instead of being followed. fd_ then stays
      // -1, and remove_file does nothing.
      fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd_ < 0) return;
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
      // A copy that was ending may have removed the file while we waited:
      // the lock counts only on the file that is still there.
      struct stat held {}, named {};
      if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
          held.st_dev == named.st_dev) {
        return;
      }
      ::close(std::exchange(fd_, -1));
    }
  }
  // Closing the descriptor also gives up the flock.
  ~BindLock() { close_quietly(fd_); }
  BindLock(const BindLock&) = delete;
  BindLock& operator=(const BindLock&) = delete;

  // While held: nobody else judges the path until this lock is released.
  void remove_file() {
    // Unlinked with the lock still held. A copy waiting on the old file then gets its lock, finds
    // that the path no longer names that file, and opens a new one.
    if (fd_ >= 0) ::unlink(path_.c_str());
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace

std::optional<std::filesystem::path> local_socket_path(SocketKind kind) {
  auto dir = data_dir_path();
  if (!dir) return std::nullopt;
  auto path = *dir / "run" / (std::string(socket_stem(kind)) + ".sock");
  if (!is_valid_utf8(path.native())) return std::nullopt;
  return path;
}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), peer_pid_(std::exchange(other.peer_pid_, 0)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close_quietly(fd_);
    fd_ = std::exchange(other.fd_, -1);
    peer_pid_ = std::exchange(other.peer_pid_, 0);
  }
  return *this;
}

Connection::~Connection() { close_quietly(fd_); }

// Answers the line with its line feed; bytes read after it are dropped. At the end of the stream
// it answers what had come, possibly an empty string, so callers must not count on a line feed.
std::expected<std::string, std::string> Connection::read_line(std::size_t max_bytes, std::chrono::milliseconds limit,
                                                              int stop_fd) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  char buf[512];
  while (line.size() < max_bytes) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // With no stop_fd, the second entry is left out of the poll.
    int ready = ::poll(p, stop_fd >= 0 ? 2 : 1, remaining_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    if (ready == 0) return std::unexpected(std::string("timed out"));
    // Checked before reading, so a stop wins even when data is waiting too.
    if (stop_fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) return std::unexpected(std::string("stopped"));
    // Capped so the line can't outgrow max_bytes: with a maximum of 600, a full first read takes
    // 512 bytes and the next at most 88.
    ssize_t n = ::read(fd_, buf, std::min(sizeof buf, max_bytes - line.size()));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(system_error_text(errno));
    }
    if (n == 0) return line;
    std::string_view got(buf, static_cast<std::size_t>(n));
    if (auto end = got.find('\n'); end != std::string_view::npos) {
      line.append(got.substr(0, end + 1));
      return line;
    }
    line.append(got);
  }
  // DevSocket::converse matches the start of this text to tell an overlong line from a timeout or
  // a stop, so the two must change together.
  return std::unexpected(fmt::format("no line within {} bytes", max_bytes));
}

// Sends first and polls only when the socket's buffer is full, so even a limit of 0 gets through
// when there is room. After an error, part of the bytes may already have gone out.
std::expected<void, std::string> Connection::write_all(std::string_view bytes, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, which ends the process by
    // default; this way it comes back as an error.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(system_error_text(errno));
    pollfd p{fd_, POLLOUT, 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready == 0) return std::unexpected(std::string("timed out"));
    if (ready < 0 && errno != EINTR) return std::unexpected(system_error_text(errno));
  }
  return {};
}

LocalListener::LocalListener(std::filesystem::path path, int fd, unsigned long inode)
    : path_(std::move(path)), fd_(fd), inode_(inode) {}

// Leaves -1 in the source, so its destructor returns at once and doesn't remove the socket file
// that now belongs to this object.
LocalListener::LocalListener(LocalListener&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), inode_(other.inode_) {}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    // Gives up the socket held so far, file included, before taking over the other one.
    close();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    inode_ = other.inode_;
  }
  return *this;
}

LocalListener::~LocalListener() { close(); }

void LocalListener::close() {
  // Makes closing twice, or closing a moved-from listener, do nothing.
  if (fd_ < 0) return;
  {
    BindLock lock(lock_path_of(path_));
    // A later copy may have replaced a file we no longer own; only ours goes.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_) {
      ::unlink(path_.c_str());
      lock.remove_file();
    }
  }
  ::close(std::exchange(fd_, -1));
}

// An empty optional means that no connection is pending; an error means that the listener is
// closed or accepting failed. Peers of another user are closed here and the next in line is tried,
// so callers don't see them.
std::expected<std::optional<Connection>, std::string> LocalListener::try_accept() {
  if (fd_ < 0) return std::unexpected(std::string(kListenerClosed));
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // The client gave up before it was accepted; that says nothing about the listener, so the
      // next one is tried.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return std::unexpected(system_error_text(errno));
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    return std::optional<Connection>(Connection(fd, peer.pid));
  }
}

// Waits without a time limit. An empty optional here means that stop_fd fired, unlike in
// try_accept.
std::expected<std::optional<Connection>, std::string> LocalListener::accept(int stop_fd) {
  if (fd_ < 0) return std::unexpected(std::string(kListenerClosed));
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int ready = ::poll(p, stop_fd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    if (stop_fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) return std::nullopt;
    auto next = try_accept();
    // Nothing usable was pending, perhaps because the peer was refused or had left, so it goes
    // back to waiting.
    if (!next || *next) return next;
  }
}

BindResult bind_local_socket(SocketKind kind) {
  auto path = local_socket_path(kind);
  if (!path) return std::string(kNoHomeFolder);
  return bind_local_socket_at(*path);
}

BindResult bind_local_socket_at(const std::filesystem::path& path) {
  auto folder = path.parent_path();
  if (folder.empty() || !path.has_filename()) return std::string(kBadSocketPath);
  if (auto made = ensure_private_dir(folder); !made) {
    return fmt::format("can't create {}: {}", folder.string(), made.error());
  }
  ::chmod(folder.c_str(), 0700);
  // Held until the function returns, so another copy that honours the lock can't probe this socket
  // between bind and listen, when it would refuse connections and look stale.
  BindLock lock(lock_path_of(path));

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // A running copy sees this probe as a connection that closes without a line; read_some judges
    // that as not a show request.
    if (auto probe = connect_fd(path, std::chrono::seconds(1))) {
      ::close(*probe);
      return AlreadyListening{};
    }
    // Nobody answers there: a socket left by a copy that ended without cleaning up.
    ::unlink(path.c_str());
  }

  auto listen_failure = [&path](int err) { return fmt::format("can't listen at {}: {}", path.string(), system_error_text(err)); };
  auto address = socket_address(path);
  if (!address) return listen_failure(address.error());
  // Non-blocking, because try_accept runs until accept reports that nothing is pending; a blocking
  // listener would hang there.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return listen_failure(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    int err = errno;
    ::close(fd);
    // Something took the path after the check above, so it is reported as a running copy, not as a
    // failure.
    if (err == EADDRINUSE) return AlreadyListening{};
    return listen_failure(err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return listen_failure(err);
  }
  ::chmod(path.c_str(), 0600);
  // Remembered so that close() can tell this file from one that a later copy put at the same path.
  unsigned long inode = ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  return LocalListener(path, fd, inode);
}

std::expected<Connection, std::string> connect_local_socket(const std::filesystem::path& path,
                                                            std::chrono::milliseconds limit) {
  // The limit covers connecting only; later reads and writes bring their own.
  auto fd = connect_fd(path, limit);
  if (!fd) return std::unexpected(system_error_text(fd.error()));
  return Connection(*fd);
}

}  // namespace vantrel
