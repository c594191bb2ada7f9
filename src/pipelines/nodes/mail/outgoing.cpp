/*
 * Writes outgoing mail as finished text: checks the fields of an OutgoingEmail, puts them into a
 * header block, then adds a base64 body or wraps the body and a forwarded message in a multipart.
 * Both builders start with mail_header_block and hand on its failure sentence. That block ends
 * without its blank line, so the content headers must follow directly and bring it. origin_headers
 * works on a finished message and puts Date, Message-ID and, if needed, From in front.
 */
#include "pipelines/nodes/mail/outgoing.hpp"

#include <array>
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/nodes/mail/addresses.hpp"

namespace vantrel::nodes {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kPlainPartHeaders =
    "Content-Type: text/plain; charset=\"UTF-8\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";

// A line break inside a value would end the header line and turn the rest into headers of its own.
// The test runs before trimming, so even a trailing line break is refused.
std::expected<std::string, std::string> header_text(std::string_view name, std::string_view value) {
  // The length is given because the set starts with NUL; without it the view would be empty and
  // match nothing.
  if (value.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return std::unexpected(fmt::format("{} can't contain line breaks.", name));
  }
  return std::string(trim_unicode_space(value));
}

std::expected<std::vector<std::string>, std::string> header_address_list(std::string_view name,
                                                                         std::string_view value) {
  auto text = header_text(name, value);
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->empty()) return std::vector<std::string>{};
  auto addresses = parse_address_list(*text);
  for (const auto& address : addresses) {
    if (!is_plain_address(address)) {
      return std::unexpected(fmt::format("{}: \u201c{}\u201d isn't an email address.", name, address));
    }
  }
  return addresses;
}

void append_address_line(std::string& out, std::string_view name, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return;
  out.append(name);
  out += ": ";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += ", ";
    out += addresses[i];
  }
  out += kCrlf;
}

std::string hex_digits(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

bool is_domain_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

// Nothing is written until each check has passed. Recipients are counted over To, Cc and Bcc
// together, so 20, 20 and 11 addresses exceed a limit of 50.
MailText mail_header_block(const OutgoingEmail& email, std::size_t max_recipients) {
  auto to = header_address_list("To", email.to);
  if (!to) return std::unexpected(to.error());
  auto cc = header_address_list("Cc", email.cc);
  if (!cc) return std::unexpected(cc.error());
  auto bcc = header_address_list("Bcc", email.bcc);
  if (!bcc) return std::unexpected(bcc.error());
  const std::size_t total = to->size() + cc->size() + bcc->size();
  if (total == 0) return std::unexpected("The email has no recipient. Fill in To.");
  if (total > max_recipients) {
    return std::unexpected(
        fmt::format("The email has {} recipients; Vantrel sends to at most {}.", total, max_recipients));
  }
  auto subject = header_text("Subject", email.subject);
  if (!subject) return std::unexpected(subject.error());
  auto in_reply_to = header_text("In-Reply-To", email.in_reply_to);
  if (!in_reply_to) return std::unexpected(in_reply_to.error());
  // References is checked and written only along with In-Reply-To; without that one it is ignored.
  std::string references;
  if (!in_reply_to->empty()) {
    auto checked = header_text("References", email.references);
    if (!checked) return std::unexpected(checked.error());
    references = std::move(*checked);
  }
  auto from = header_address_list("From", email.from);
  // No From is allowed here: its line is then left out, and origin_headers can add one.
  if (!from) return std::unexpected(from.error());
  if (from->size() > 1) return std::unexpected("From can have only one address.");

  std::string out;
  // With Bcc recipients alone, To names an empty group, so the header stands without showing an
  // address.
  if (to->empty() && cc->empty()) {
    out += "To: undisclosed-recipients:;\r\n";
  } else {
    append_address_line(out, "To", *to);
  }
  append_address_line(out, "Cc", *cc);
  append_address_line(out, "Bcc", *bcc);
  out += "Subject: " + encode_header_text(*subject) + std::string(kCrlf);
  if (!in_reply_to->empty()) {
    out += "In-Reply-To: " + *in_reply_to + std::string(kCrlf);
    // The answered id goes last: earlier ids 1 and 2 with an In-Reply-To of 3 are written as 1 2
    // 3.
    out += "References: " + (references.empty() ? *in_reply_to : references + " " + *in_reply_to) +
           std::string(kCrlf);
  }
  append_address_line(out, "From", *from);
  if (email.automatic_reply) out += "Auto-Submitted: auto-replied\r\nX-Auto-Response-Suppress: All\r\n";
  out += "MIME-Version: 1.0\r\n";
  return out;
}

std::string plain_text_body(std::string_view header_block, std::string_view body) {
  std::string out(header_block);
  out += kPlainPartHeaders;
  out += base64_lines(body);
  out += kCrlf;
  return out;
}

MailText build_plain_message(const OutgoingEmail& email) {
  auto block = mail_header_block(email, kMaxMessageRecipients);
  if (!block) return block;
  return plain_text_body(*block, email.body);
}

// The forwarded bytes go in unencoded, so the boundary must not occur in them at the start of a
// line after two hyphens; a match would end the part early.
MailText forward_as_attachment(const OutgoingEmail& email, std::string_view forwarded, std::string_view boundary) {
  auto block = mail_header_block(email, kMaxMessageRecipients);
  if (!block) return block;
  std::string out = std::move(*block);
  out += fmt::format("Content-Type: multipart/mixed; boundary=\"{}\"\r\n\r\n", boundary);
  out += fmt::format("--{}\r\n", boundary);
  out += kPlainPartHeaders;
  out += base64_lines(email.body);
  out += fmt::format("\r\n--{}\r\n", boundary);
  out += "Content-Type: message/rfc822\r\n"
         "Content-Disposition: attachment; filename=\"forwarded.eml\"\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\n";
  out += forwarded;
  // The CR LF before a boundary line belongs to the boundary, so the forwarded message gains no
  // bytes from it.
  out += fmt::format("\r\n--{}--\r\n", boundary);
  return out;
}

// Twelve random bytes give 24 hex digits, 32 characters with the prefix, well under MIME's limit
// of 70.
std::string random_mime_boundary() { return "vantrel-" + hex_digits(random_bytes(12)); }

// Expects a bare address: with a display form the domain would end in ">" and the fallback domain
// would be used. The empty test is needed because all_of is true for an empty range.
std::string new_message_id(std::string_view sender) {
  const auto at = sender.rfind('@');
  std::string_view domain;
  if (at != std::string_view::npos) domain = trim_unicode_space(sender.substr(at + 1));
  if (domain.empty() || !std::ranges::all_of(domain, is_domain_character)) domain = kFallbackMessageIdDomain;
  return "<" + hex_digits(random_bytes(16)) + "@" + std::string(domain) + ">";
}

std::string rfc5322_date(std::int64_t time_ms) {
  using namespace std::chrono;
  static constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounds down rather than towards zero, so times before 1970 work: -1 gives Wed, 31 Dec 1969
  // 23:59:59 +0000.
  const sys_seconds time = floor<seconds>(sys_time<milliseconds>(milliseconds(time_ms)));
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kWeekdays[weekday(day).c_encoding()],
                     static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

std::string origin_headers(std::string_view message, std::string_view from, std::int64_t time_ms,
                           std::string_view message_id) {
  auto header_end = message.find("\r\n\r\n");
  const std::string head = to_valid_utf8(message.substr(0, header_end));
  bool has_from = false;
  for (std::size_t start = 0; start <= head.size() && !has_from;) {
    auto end = head.find('\n', start);
    if (end == std::string::npos) end = head.size();
    // Matches at line starts only, so a folded line, which begins with white space, can't pass for
    // From.
    has_from = end - start >= 5 && ascii_lower(std::string_view(head).substr(start, 5)) == "from:";
    start = end + 1;
  }
  std::string out;
  if (!has_from) out += fmt::format("From: {}\r\n", from);
  // Date and Message-ID are added without looking for existing ones; mail_header_block writes
  // neither.
  out += fmt::format("Date: {}\r\nMessage-ID: {}\r\n", rfc5322_date(time_ms), message_id);
  out += message;
  return out;
}

// Leaves out the reply ids, the sender and the automatic-reply mark.
Json outgoing_email_json(const OutgoingEmail& email) {
  return Json{{"to", email.to}, {"cc", email.cc}, {"bcc", email.bcc}, {"subject", email.subject}, {"body", email.body}};
}

std::string encode_header_text(std::string_view text) {
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return std::string(text);
  // 45 bytes become 60 base64 characters, 72 with the 12 around them, within the 75 RFC 2047
  // allows. Pieces end at whole characters: 30 two-byte letters split into 44 and 16 bytes.
  constexpr std::size_t kPieceBytes = 45;
  std::string out;
  while (!text.empty()) {
    auto piece = utf8_prefix(text, kPieceBytes);
    // A lone byte that is not a whole character still moves on.
    if (piece.empty()) piece = text.substr(0, 1);
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64_encode(piece) + "?=";
    text.remove_prefix(piece.size());
  }
  return out;
}

std::string base64_lines(std::string_view bytes) {
  const std::string encoded = base64_encode(bytes);
  constexpr std::size_t kLine = 76;
  std::string out;
  out.reserve(encoded.size() + encoded.size() / kLine * 2);
  // 57 bytes fill one line of 76; 58 bytes give 80 characters, so a second line of 4.
  for (std::size_t at = 0; at < encoded.size(); at += kLine) {
    if (at > 0) out += kCrlf;
    out.append(encoded, at, kLine);
  }
  return out;
}

}  // namespace vantrel::nodes
