// The SMTP client codec: reads replies (bounded in lines and length), sends
// EHLO and reads the extensions, logs in with PLAIN or LOGIN, parses
// addresses, builds envelopes and writes the message with dot-stuffing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/mailbox/transport.hpp"

namespace vantrel {

inline constexpr std::size_t kSmtpMaxReplyLines = 100;
inline constexpr std::size_t kSmtpMaxLineBytes = 4096;

struct SmtpFailure {
  enum class Kind {
    reply,      // a 4xx or 5xx reply; code and text
    timed_out,  // the deadline passed while reading or writing
    io,         // the connection broke
    closed,     // the connection ended
    protocol,   // an answer that can't be read, or one past the bounds
    local,      // the codec won't do it (no mechanism, a refused envelope)
  };
  Kind kind = Kind::protocol;
  int code = 0;
  std::string text;  // "transient error (454): ..." for replies; never a password
};

struct SmtpReply {
  int code = 0;
  std::vector<std::string> lines;  // text after the code, one per line
};

struct SmtpExtensions {
  std::string name;
  bool eight_bit_mime = false;
  bool smtputf8 = false;
  bool starttls = false;
  bool auth_plain = false;
  bool auth_login = false;
  bool auth_xoauth2 = false;
};

enum class SmtpMechanism { plain, login };

struct SmtpEnvelope {
  std::string from;
  std::vector<std::string> to;
};

inline constexpr char kSmtpNoMechanism[] = "No compatible authentication mechanism was found";
inline constexpr char kSmtpNoUtf8[] = "Envelope contains non-ascii chars but server does not support SMTPUTF8";
inline constexpr char kSmtpNo8BitMime[] = "Message contains non-ascii chars but server does not support 8BITMIME";

// A mailbox address: local part, "@", domain, with no space, angle bracket
// or control character. None when it isn't one.
bool is_mailbox_address(std::string_view text);
// The codec's refusal reason when the envelope can't be built.
std::expected<SmtpEnvelope, std::string> build_envelope(std::string_view from, std::span<const std::string> to);

class SmtpCodec {
 public:
  explicit SmtpCodec(std::unique_ptr<MailTransport> transport);
  SmtpCodec(SmtpCodec&&) noexcept;
  SmtpCodec& operator=(SmtpCodec&&) noexcept;
  ~SmtpCodec();

  std::expected<SmtpReply, SmtpFailure> read_reply(MailDeadline deadline);
  // Writes the line with CR LF and reads the reply; a 4xx or 5xx reply fails.
  std::expected<SmtpReply, SmtpFailure> command(std::string_view line, MailDeadline deadline);
  // The greeting (which must be 220), then EHLO.
  std::expected<SmtpExtensions, SmtpFailure> greet(std::string_view client_name, MailDeadline deadline);
  // The first of `preference` the server offers.
  std::expected<void, SmtpFailure> authenticate(const SmtpExtensions& offered,
                                                std::span<const SmtpMechanism> preference, std::string_view login,
                                                std::string_view password, MailDeadline deadline);
  // MAIL FROM (with SMTPUTF8 and BODY=8BITMIME as needed), RCPT TO each, DATA
  // and the message. Refuses before MAIL FROM what the server can't take.
  std::expected<void, SmtpFailure> send(const SmtpEnvelope& envelope, std::string_view message,
                                        const SmtpExtensions& offered, MailDeadline deadline);

  MailTransport& transport();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// "transient error (454): text" as the failure of a reply.
SmtpFailure smtp_reply_failure(const SmtpReply& reply);
// The message with every line that begins with "." given another, lines
// ending in CR LF, then the ending ".".
std::string dot_stuffed(std::string_view message);

}  // namespace vantrel
