// Messages Vantrel writes: one description of the message, and byte-exact
// RFC 5322 / MIME text made from it (CR LF line ends, a fixed header order,
// base64 bodies in 76-character lines, encoded words only in the subject).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace vantrel::nodes {

struct OutgoingEmail {
  std::string to{};  // address list texts
  std::string cc{};
  std::string bcc{};
  std::string subject{};
  std::string body{};  // used unchanged, never trimmed
  std::string in_reply_to{};  // angle brackets included
  std::string references{};  // earlier ids, separated by spaces
  std::string from{};  // at most one address
  bool automatic_reply = false;

  friend bool operator==(const OutgoingEmail&, const OutgoingEmail&) = default;
};

inline constexpr std::size_t kMaxMessageRecipients = 50;
inline constexpr std::size_t kMaxListRecipients = 500;
// Message-IDs of senders whose domain can't be used end in this one.
inline constexpr char kFallbackMessageIdDomain[] = "vantrel.invalid";

// The failure is the sentence for the user.
using MailText = std::expected<std::string, std::string>;

// The header block up to and with "MIME-Version: 1.0" CR LF, without the
// blank line that ends it; the first failing check wins.
MailText mail_header_block(const OutgoingEmail& email, std::size_t max_recipients);
// The block with a base64 plain-text UTF-8 part appended.
std::string plain_text_body(std::string_view header_block, std::string_view body);
MailText build_plain_message(const OutgoingEmail& email);
// multipart/mixed: the body, then the message as "forwarded.eml", its bytes unchanged.
MailText forward_as_attachment(const OutgoingEmail& email, std::string_view forwarded, std::string_view boundary);

std::string random_mime_boundary();
std::string new_message_id(std::string_view sender);
// From (only when the message has none), Date and Message-ID put in front.
std::string origin_headers(std::string_view message, std::string_view from, std::int64_t time_ms,
                           std::string_view message_id);
// {"to", "cc", "bcc", "subject", "body"}, each unchanged.
Json outgoing_email_json(const OutgoingEmail& email);

// RFC 2047 encoded words of at most 45 bytes each, folded; ASCII text unchanged.
std::string encode_header_text(std::string_view text);
// Standard base64 in lines of 76 characters joined with CR LF, none after the last.
std::string base64_lines(std::string_view bytes);
// RFC 5322 date in UTC, "+0000".
std::string rfc5322_date(std::int64_t time_ms);

}  // namespace vantrel::nodes
