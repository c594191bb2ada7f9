// Newline-delimited messages over file descriptors: pipes to a child, a
// local socket, or the process's own standard streams.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/protocol.hpp"

namespace vantrel::mcp {

inline constexpr char kMessageTooLarge[] = "message too large";
inline constexpr char kStreamStopped[] = "stopped";
inline constexpr char kReadTimedOut[] = "timed out";

// Owns a descriptor; move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Reads lines from a descriptor it does not own. One reader at a time;
// stop() may come from any thread.
class LineReader {
 public:
  explicit LineReader(int fd);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed, or none at the end of the stream (a
  // last line without a line feed still counts). Fails with kMessageTooLarge
  // once `max_bytes` arrive without a line feed, kStreamStopped after stop(),
  // kReadTimedOut when `wait` passes first, or the system's reason.
  std::expected<std::optional<std::string>, std::string> next(
      std::size_t max_bytes = kMaxMessageBytes, std::optional<std::chrono::milliseconds> wait = std::nullopt);

  // The next line with more than white space in it: messages are one a line,
  // and blank lines between them mean nothing. The same ends as next().
  std::expected<std::optional<std::string>, std::string> next_message(std::size_t max_bytes = kMaxMessageBytes);

  // After kMessageTooLarge: the rest of that line, up to and including its
  // line feed, is dropped as it arrives, and the next call reads on after it.
  void skip_line();

  // Whether bytes of a line not yet returned are waiting here.
  bool holds_partial_line() const { return buffer_.size() > start_; }

  // Wakes a waiting next() and makes every later one fail with kStreamStopped.
  void stop();

 private:
  std::optional<std::string> take_line(std::size_t end);
  void consume_through(std::size_t end);

  int fd_;
  UniqueFd wake_;
  std::atomic<bool> stopped_{false};
  std::unique_ptr<char[]> chunk_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the unread part of buffer_ begins
  std::size_t scanned_ = 0;  // bytes after start_ already known to hold no line feed
  bool ended_ = false;
  bool skipping_ = false;
};

// Writes whole lines under one lock, so messages of several threads never mix.
// A peer that went away is an error, never a signal.
class LineWriter {
 public:
  explicit LineWriter(int fd);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes `line` and a line feed. Fails once stop() was called or the peer is gone.
  std::expected<void, std::string> write_line(std::string_view line);
  // Wakes a write that waits for room, waits until no write is under way and
  // refuses every later one.
  void stop();

 private:
  std::expected<void, std::string> write_all(std::string_view bytes);

  int fd_;
  bool socket_;
  UniqueFd wake_;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
};

}  // namespace vantrel::mcp
