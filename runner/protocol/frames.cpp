/*
 * Carries messages over a file descriptor as frames, a four-byte length with the lowest byte first
 * and then the payload. FrameReader::next gets both parts through fill, which serves them from a
 * buffer kept between calls, so bytes read beyond one frame wait there for the next. For that
 * reason nothing else should read the same descriptor. frame_bytes builds the same layout for
 * sending, and write_whole pushes bytes out until none are left or an error ends it.
 */
#include "protocol/frames.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantrel::runner {

namespace {

constexpr size_t buffer_bytes = 8192;

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

FrameReader::FrameReader(int fd) : fd_(fd), buffer_(new char[buffer_bytes]) {}

// Gives true once all `size` bytes are in `out`, and false only if the stream ends before the
// first of them. Bytes taken before an error are not put back, so a later call would start in the
// middle of a frame.
std::expected<bool, std::string> FrameReader::fill(char* out, size_t size,
                                                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  size_t got = 0;
  while (got < size) {
    // The deadline matters only when the buffer is empty; bytes already here are handed out even
    // after it has passed.
    if (start_ == end_) {
      if (deadline) {
        // Worked out afresh on each pass, so an interrupted poll doesn't lengthen the wait.
        // Rounding up turns 0.4 ms left into 1, not into an early timeout.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        int ready = left.count() <= 0 ? 0 : ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return std::unexpected(errno_text(errno));
        if (ready == 0) return std::unexpected(std::string(frame_wait_over));
      }
      ssize_t n = ::read(fd_, buffer_.get(), buffer_bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno_text(errno));
      if (n == 0) {
        if (got == 0) return false;
        return std::unexpected(std::string(frame_cut_short));
      }
      start_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t take = std::min(size - got, end_ - start_);
    std::memcpy(out + got, buffer_.get() + start_, take);
    start_ += take;
    got += take;
  }
  return true;
}

std::expected<std::optional<std::string>, std::string> FrameReader::next(std::optional<std::chrono::milliseconds> wait) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // One deadline covers the whole frame, length and payload together.
  if (wait) deadline = std::chrono::steady_clock::now() + *wait;
  unsigned char length_bytes[4];
  // A stream that ends anywhere inside the length is an end, not an error.
  size_t have = 0;
  while (have < 4) {
    // Asking for a single byte makes fill report an end at any point of the length as false;
    // asking for four would make an end after two an error.
    auto got = fill(reinterpret_cast<char*>(length_bytes) + have, 1, deadline);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::nullopt;
    ++have;
  }
  // The bytes 2C 01 00 00 give 44 + 256 = 300. The casts come before the shifts because a byte
  // would otherwise be promoted to a signed int.
  uint32_t length = static_cast<uint32_t>(length_bytes[0]) | static_cast<uint32_t>(length_bytes[1]) << 8 |
                    static_cast<uint32_t>(length_bytes[2]) << 16 | static_cast<uint32_t>(length_bytes[3]) << 24;
  // Checked before the payload is allocated, since the length comes from the stream.
  if (length > max_frame_bytes) return std::unexpected(std::string(frame_too_large));
  std::string payload(length, '\0');
  if (length > 0) {
    auto got = fill(payload.data(), length, deadline);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::unexpected(std::string(frame_cut_short));
  }
  return payload;
}

std::expected<std::string, std::string> frame_bytes(std::string_view payload) {
  if (payload.size() > max_frame_bytes) return std::unexpected(std::string(frame_too_large));
  auto length = static_cast<uint32_t>(payload.size());
  std::string out;
  out.reserve(4 + payload.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
  out.append(payload);
  return out;
}

std::expected<void, std::string> write_whole(int fd, std::string_view bytes, bool quiet_pipe) {
  sigset_t pipe_only;
  sigset_t old;
  sigset_t pending_before;
  if (quiet_pipe) {
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    // Taken once SIGPIPE is blocked and before the first write, to tell an earlier signal from one
    // raised here.
    sigpending(&pending_before);
  }
  int error = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (quiet_pipe) {
    // Take back the SIGPIPE this write raised, not one that was already waiting.
    if (error == EPIPE && !sigismember(&pending_before, SIGPIPE)) {
      // A zero timeout means no waiting if no signal is pending, for instance when SIGPIPE is
      // ignored. This must come before the old mask returns, which would deliver the signal.
      timespec zero{};
      while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  if (error != 0) return std::unexpected(errno_text(error));
  return {};
}

}  // namespace vantrel::runner
