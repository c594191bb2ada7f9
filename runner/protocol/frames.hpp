// Frames on a pipe: a 4-byte little-endian length, then that many bytes of
// one message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::runner {

inline constexpr uint32_t max_frame_bytes = 4'194'304;
inline constexpr std::string_view frame_too_large = "frame too large";
inline constexpr std::string_view frame_cut_short = "the stream ended inside a frame";
inline constexpr std::string_view frame_wait_over = "no frame came in time";

// Reads frames from a descriptor it does not own, through an 8,192-byte buffer.
class FrameReader {
 public:
  explicit FrameReader(int fd);

  // The next payload, or none when the stream ends before a whole length
  // has come. A length over max_frame_bytes fails with frame_too_large
  // before anything more is read. With `wait`, fails with frame_wait_over
  // when the frame hasn't come whole by then.
  std::expected<std::optional<std::string>, std::string> next(
      std::optional<std::chrono::milliseconds> wait = std::nullopt);

 private:
  // Whole, or false at the end of the stream; errors as text.
  std::expected<bool, std::string> fill(char* out, size_t size,
                                        std::optional<std::chrono::steady_clock::time_point> deadline);

  int fd_;
  std::unique_ptr<char[]> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// The length and the payload as one piece; frame_too_large over the limit.
std::expected<std::string, std::string> frame_bytes(std::string_view payload);

// Writes all of `bytes`. Without `quiet_pipe`, a closed pipe raises SIGPIPE
// as usual; with it, that signal is blocked for the write and taken back, so
// only the error remains. The error is the system's text.
std::expected<void, std::string> write_whole(int fd, std::string_view bytes, bool quiet_pipe);

}  // namespace vantrel::runner
