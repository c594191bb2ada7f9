// A byte stream to a mail server with a deadline on every wait. Deadlines are
// on the monotonic clock, which stands still while the computer sleeps.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vantrel {

using MailDeadline = std::chrono::steady_clock::time_point;

// `limit` from now; a limit too far to represent is taken as 30 years.
MailDeadline mail_deadline_after(std::chrono::milliseconds limit);

struct StreamFailure {
  enum class Kind { timed_out, broken };
  Kind kind = Kind::broken;
  std::string text;  // the system's or the TLS library's words
};

class MailTransport {
 public:
  virtual ~MailTransport() = default;
  // Some bytes into `buffer`; 0 when the server ended the stream.
  virtual std::expected<std::size_t, StreamFailure> read_some(std::span<char> buffer, MailDeadline deadline) = 0;
  virtual std::expected<void, StreamFailure> write_all(std::string_view bytes, MailDeadline deadline) = 0;
  // Ends the stream politely: the TLS close notification, then the socket.
  virtual void shutdown(MailDeadline deadline) = 0;
};

}  // namespace vantrel
