// The local sockets of the data folder's "run" folder: one listening socket
// per kind, owned by the desktop program; second launches and companion
// processes only connect. Only processes of the same user are served.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <sys/types.h>

namespace vantrel {

enum class SocketKind { tabs, mcp, app };

inline constexpr char kNoHomeFolder[] = "no home folder";
inline constexpr char kBadSocketPath[] = "bad socket path";
inline constexpr char kAlreadyListening[] = "another copy of Vantrel is already listening";
inline constexpr char kListenerClosed[] = "closed";

// "<data folder>/run/<kind>.sock", built afresh on each call; none when the
// data folder has no path or the path is not valid UTF-8.
std::optional<std::filesystem::path> local_socket_path(SocketKind kind);

// One end of a stream socket. Move-only; destroying it closes it.
class Connection {
 public:
  explicit Connection(int fd, pid_t peer_pid = 0) : fd_(fd), peer_pid_(peer_pid) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  int fd() const { return fd_; }
  // The process at the other end as it connected, for accepted connections; 0 otherwise.
  pid_t peer_pid() const { return peer_pid_; }

  // Reads up to and including the first line feed, or to the end of the
  // stream. Fails when `max_bytes` arrive without a line feed, when the time
  // runs out, when `stop_fd` (unless -1) turns readable, or on a read error.
  std::expected<std::string, std::string> read_line(std::size_t max_bytes, std::chrono::milliseconds limit,
                                                    int stop_fd = -1);
  // Writes everything; a peer that went away is an error, never a signal.
  std::expected<void, std::string> write_all(std::string_view bytes, std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  pid_t peer_pid_ = 0;
};

// A bound, listening, non-blocking socket with its path. Destroying it
// removes the socket file, if that file is still the one it bound, and the
// lock file beside it.
class LocalListener {
 public:
  LocalListener(std::filesystem::path path, int fd, unsigned long inode);
  LocalListener(LocalListener&& other) noexcept;
  LocalListener& operator=(LocalListener&& other) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;
  ~LocalListener();

  const std::filesystem::path& path() const { return path_; }
  // Readable when a connection waits, for callers that poll it themselves.
  int fd() const { return fd_; }

  // The next connection from a process of this user. Waits until one comes
  // or `stop_fd` (when not -1) turns readable; none means stopped. Peers of
  // another user are closed unanswered and waited past.
  std::expected<std::optional<Connection>, std::string> accept(int stop_fd);
  // Without waiting: a waiting connection of this user, or none.
  std::expected<std::optional<Connection>, std::string> try_accept();

 private:
  void close();

  std::filesystem::path path_;
  int fd_ = -1;
  unsigned long inode_ = 0;
};

struct AlreadyListening {};

using BindResult = std::variant<LocalListener, AlreadyListening, std::string>;

// Creates the private "run" folder, clears a stale socket file, binds and listens.
BindResult bind_local_socket(SocketKind kind);
BindResult bind_local_socket_at(const std::filesystem::path& path);

// Connects to `path` within `limit`; the error is the system's text.
std::expected<Connection, std::string> connect_local_socket(const std::filesystem::path& path,
                                                            std::chrono::milliseconds limit);

}  // namespace vantrel
