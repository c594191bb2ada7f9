/*
 * Speaks the client side of SMTP over a MailTransport. Commands go out as single lines, replies
 * come back through one line buffer kept in SmtpCodec::State, and what goes wrong is returned as
 * an SmtpFailure. A session runs greet, then authenticate, then send, because the extensions greet
 * collects decide which login and which MAIL FROM parameters the later calls may use. A deadline
 * is a point in time, so the steps of one call share it. The free functions check addresses, build
 * envelopes and frame the message body.
 */
#include "pipelines/mailbox/smtp_codec.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/text.hpp"

namespace vantrel {
namespace {
namespace smtp_codec_detail {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A timeout keeps its kind and everything else becomes io. The end of the stream does not pass
// through here: it arrives as a read of zero bytes, which read_line reports as closed.
SmtpFailure stream_failure(const StreamFailure& failure) {
  return {failure.kind == StreamFailure::Kind::timed_out ? SmtpFailure::Kind::timed_out : SmtpFailure::Kind::io, 0,
          failure.text};
}

std::string upper_word(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Code 0 goes with failures that have no server reply behind them.
SmtpFailure local(std::string text) { return {SmtpFailure::Kind::local, 0, std::move(text)}; }

}  // namespace smtp_codec_detail
}  // namespace

using namespace smtp_codec_detail;

struct SmtpCodec::State {
  std::unique_ptr<MailTransport> transport;
  // Bytes received past the end of one line stay here for the next read_line, so a reply that
  // arrives in one chunk is still handed out line by line.
  std::string buffer;

  std::expected<std::string, SmtpFailure> read_line(MailDeadline deadline) {
    for (;;) {
      const auto end = buffer.find('\n');
      if (end != std::string::npos) {
        // The extra byte is room for the CR: an LF at index 4097 ends 4096 bytes of text plus CR
        // and passes, one at index 4098 is refused.
        if (end > kSmtpMaxLineBytes + 1) break;
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (line.ends_with('\r')) line.pop_back();
        return line;
      }
      // The same bound for a line whose end hasn't arrived, so a server that never sends LF can't
      // grow the buffer without limit.
      if (buffer.size() > kSmtpMaxLineBytes + 1) break;
      char chunk[4096];
      auto n = transport->read_some(chunk, deadline);
      if (!n) return std::unexpected(stream_failure(n.error()));
      // A half-received line left in the buffer is not returned; the caller sees closed either
      // way.
      if (*n == 0) return std::unexpected(SmtpFailure{SmtpFailure::Kind::closed, 0, "the connection ended"});
      buffer.append(chunk, *n);
    }
    return std::unexpected(SmtpFailure{SmtpFailure::Kind::protocol, 0, "the server sent an over-long line"});
  }

  std::expected<void, SmtpFailure> write(std::string_view bytes, MailDeadline deadline) {
    if (auto written = transport->write_all(bytes, deadline); !written) {
      return std::unexpected(stream_failure(written.error()));
    }
    return {};
  }
};

// Splits at the last "@" and rejects any earlier one at the end, so "a@b@c" fails. Bytes of 0x80
// and above pass, which lets UTF-8 addresses through, and a domain without a dot is accepted.
bool is_mailbox_address(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return false;
  // Lengths are in bytes: 256 before the "@" is room for 64 characters of four UTF-8 bytes, and
  // the domain may take 255.
  if (at > 64 * 4 || text.size() - at - 1 > 255) return false;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == '(' || c == ')' || c == ',' || c == ';' ||
        c == '\\' || c == '"' || c == '[' || c == ']') {
      return false;
    }
  }
  const std::string_view domain = text.substr(at + 1);
  if (domain.starts_with('.') || domain.ends_with('.') || domain.find("..") != std::string_view::npos) return false;
  return text.substr(0, at).find('@') == std::string_view::npos;
}

// Stops at the first address it refuses, so a caller gets a complete envelope or a reason, not a
// shortened recipient list.
std::expected<SmtpEnvelope, std::string> build_envelope(std::string_view from, std::span<const std::string> to) {
  if (from.empty()) return std::unexpected("missing source address, invalid envelope");
  if (to.empty()) return std::unexpected("missing destination address, invalid envelope");
  for (std::string_view address : {from}) {
    if (address.find('@') == std::string_view::npos) return std::unexpected("missing @ in email address");
  }
  SmtpEnvelope envelope{std::string(from), {}};
  for (const auto& address : to) {
    if (address.find('@') == std::string::npos) return std::unexpected("missing @ in email address");
    if (address.starts_with('@')) return std::unexpected("missing local part in email address");
    if (address.ends_with('@')) return std::unexpected("missing domain in email address");
    envelope.to.push_back(address);
  }
  return envelope;
}

SmtpFailure smtp_reply_failure(const SmtpReply& reply) {
  std::string text = fmt::format("{} error ({})", reply.code < 500 ? "transient" : "permanent", reply.code);
  // Only the first line of a reply is quoted: code 550 with "No such user" gives "permanent error
  // (550): No such user".
  if (!reply.lines.empty() && !reply.lines.front().empty()) text += ": " + reply.lines.front();
  return {SmtpFailure::Kind::reply, reply.code, std::move(text)};
}

// For "a\n.b" the result is "a\r\n..b\r\n.\r\n". Without the doubled dot, a line holding a single
// "." would end the message early. An empty message gives just ".\r\n".
std::string dot_stuffed(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  std::size_t start = 0;
  while (start < message.size()) {
    auto end = message.find('\n', start);
    std::string_view line = message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Drops a CR that is already there, so CR LF input isn't given a second one.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('.')) out += '.';
    out += line;
    out += "\r\n";
    // A last line without a newline has had its CR LF added by now. When the text does end in a
    // newline, the loop condition stops instead and no blank line is added.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out += ".\r\n";
  return out;
}

SmtpCodec::SmtpCodec(std::unique_ptr<MailTransport> transport) : state_(std::make_unique<State>()) {
  state_->transport = std::move(transport);
}
// Defaulted here rather than in the header because State is complete only in this file. A
// moved-from codec has no state, so it may only be assigned to or destroyed.
SmtpCodec::SmtpCodec(SmtpCodec&&) noexcept = default;
SmtpCodec& SmtpCodec::operator=(SmtpCodec&&) noexcept = default;
SmtpCodec::~SmtpCodec() = default;

MailTransport& SmtpCodec::transport() { return *state_->transport; }

std::expected<SmtpReply, SmtpFailure> SmtpCodec::read_reply(MailDeadline deadline) {
  SmtpReply reply;
  for (;;) {
    // Checked before reading, so a reply may have 100 lines but not a 101st.
    if (reply.lines.size() >= kSmtpMaxReplyLines) {
      return std::unexpected(SmtpFailure{SmtpFailure::Kind::protocol, 0, "the server's reply never ended"});
    }
    auto line = state_->read_line(deadline);
    if (!line) return std::unexpected(line.error());
    if (line->size() < 3 || !std::all_of(line->begin(), line->begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) ||
        (line->size() > 3 && (*line)[3] != ' ' && (*line)[3] != '-')) {
      return std::unexpected(SmtpFailure{SmtpFailure::Kind::protocol, 0, "the server sent a reply Vantrel can't read"});
    }
    const int code = ((*line)[0] - '0') * 100 + ((*line)[1] - '0') * 10 + ((*line)[2] - '0');
    if (reply.code != 0 && code != reply.code) {
      return std::unexpected(SmtpFailure{SmtpFailure::Kind::protocol, 0, "the server mixed reply codes"});
    }
    reply.code = code;
    reply.lines.push_back(line->size() > 4 ? line->substr(4) : std::string());
    // A hyphen after the code announces another line; a space, or nothing at all, ends the reply.
    // A returned reply therefore holds at least one line, which greet relies on when it takes the
    // first.
    if (line->size() == 3 || (*line)[3] == ' ') return reply;
  }
}

std::expected<SmtpReply, SmtpFailure> SmtpCodec::command(std::string_view line, MailDeadline deadline) {
  // The server would take the text after a line break as a second command, and every later reply
  // would be matched to the wrong command.
  if (line.find_first_of("\r\n") != std::string_view::npos) return std::unexpected(local("a command can't hold a line break"));
  if (auto written = state_->write(std::string(line) + "\r\n", deadline); !written) {
    return std::unexpected(written.error());
  }
  auto reply = read_reply(deadline);
  if (!reply) return std::unexpected(reply.error());
  // Replies below 400 are handed back as success, so callers that need one exact code, such as 354
  // or 235, compare it themselves.
  if (reply->code >= 400) return std::unexpected(smtp_reply_failure(*reply));
  return reply;
}

std::expected<SmtpExtensions, SmtpFailure> SmtpCodec::greet(std::string_view client_name, MailDeadline deadline) {
  auto greeting = read_reply(deadline);
  if (!greeting) return std::unexpected(greeting.error());
  if (greeting->code != 220) return std::unexpected(smtp_reply_failure(*greeting));
  auto ehlo = command(fmt::format("EHLO {}", client_name), deadline);
  if (!ehlo) return std::unexpected(ehlo.error());
  if (ehlo->code != 250) return std::unexpected(smtp_reply_failure(*ehlo));
  SmtpExtensions extensions;
  extensions.name = ehlo->lines.front().substr(0, ehlo->lines.front().find(' '));
  for (std::size_t i = 1; i < ehlo->lines.size(); ++i) {
    std::vector<std::string> words;
    for (std::string_view rest = ehlo->lines[i]; !rest.empty();) {
      const auto space = rest.find(' ');
      // A space at position 0 means a run of spaces, which adds no empty word.
      if (space != 0) words.push_back(upper_word(rest.substr(0, space)));
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    if (words.empty()) continue;
    if (words[0] == "8BITMIME") extensions.eight_bit_mime = true;
    if (words[0] == "SMTPUTF8") extensions.smtputf8 = true;
    if (words[0] == "STARTTLS") extensions.starttls = true;
    if (words[0] == "AUTH" || words[0].starts_with("AUTH=")) {
      // In the "AUTH=PLAIN LOGIN" spelling the first mechanism is glued to the keyword, so it is
      // cut off and added as a word of its own.
      if (words[0].starts_with("AUTH=")) words.push_back(words[0].substr(5));
      for (const auto& word : words) {
        if (word == "PLAIN") extensions.auth_plain = true;
        if (word == "LOGIN") extensions.auth_login = true;
        if (word == "XOAUTH2") extensions.auth_xoauth2 = true;
      }
    }
  }
  return extensions;
}

std::expected<void, SmtpFailure> SmtpCodec::authenticate(const SmtpExtensions& offered,
                                                         std::span<const SmtpMechanism> preference,
                                                         std::string_view login, std::string_view password,
                                                         MailDeadline deadline) {
  // Moves on to the next mechanism only when the server doesn't offer this one. A refused login
  // returns at once and isn't repeated with another mechanism.
  for (SmtpMechanism mechanism : preference) {
    if (mechanism == SmtpMechanism::plain && offered.auth_plain) {
      std::string message;
      // The empty part before the first NUL is the authorization identity; login "a" with password
      // "b" is sent as the bytes 00 61 00 62 in base64.
      message.push_back('\0');
      message += login;
      message.push_back('\0');
      message += password;
      auto reply = command("AUTH PLAIN " + base64_encode(message), deadline);
      if (!reply) return std::unexpected(reply.error());
      if (reply->code != 235) return std::unexpected(smtp_reply_failure(*reply));
      return {};
    }
    if (mechanism == SmtpMechanism::login && offered.auth_login) {
      auto reply = command("AUTH LOGIN", deadline);
      // Each turn checks the reply to the previous command before answering it, so the password
      // isn't sent unless the login name drew a 334. The reply to the password is checked after
      // the loop.
      for (std::string_view answer : {login, password}) {
        if (!reply) return std::unexpected(reply.error());
        if (reply->code != 334) return std::unexpected(smtp_reply_failure(*reply));
        reply = command(base64_encode(answer), deadline);
      }
      if (!reply) return std::unexpected(reply.error());
      if (reply->code != 235) return std::unexpected(smtp_reply_failure(*reply));
      return {};
    }
  }
  return std::unexpected(local(kSmtpNoMechanism));
}

std::expected<void, SmtpFailure> SmtpCodec::send(const SmtpEnvelope& envelope, std::string_view message,
                                                 const SmtpExtensions& offered, MailDeadline deadline) {
  // The addresses alone decide on SMTPUTF8, and the message alone decides on 8BITMIME.
  const bool utf8 = !is_ascii(envelope.from) ||
                    std::any_of(envelope.to.begin(), envelope.to.end(), [](const auto& a) { return !is_ascii(a); });
  if (utf8 && !offered.smtputf8) return std::unexpected(local(kSmtpNoUtf8));
  const bool eight_bit = !is_ascii(message);
  if (eight_bit && !offered.eight_bit_mime) return std::unexpected(local(kSmtpNo8BitMime));
  std::string mail_from = fmt::format("MAIL FROM:<{}>", envelope.from);
  if (utf8) mail_from += " SMTPUTF8";
  if (eight_bit) mail_from += " BODY=8BITMIME";
  if (auto reply = command(mail_from, deadline); !reply) return std::unexpected(reply.error());
  for (const auto& to : envelope.to) {
    // One refused recipient stops the send before DATA, so the message goes to nobody rather than
    // to some.
    if (auto reply = command(fmt::format("RCPT TO:<{}>", to), deadline); !reply) return std::unexpected(reply.error());
  }
  auto data = command("DATA", deadline);
  if (!data) return std::unexpected(data.error());
  if (data->code != 354) return std::unexpected(smtp_reply_failure(*data));
  // Written directly because command refuses text with line breaks and would wait for a reply of
  // its own.
  if (auto written = state_->write(dot_stuffed(message), deadline); !written) return std::unexpected(written.error());
  auto done = read_reply(deadline);
  // A failure here leaves the outcome open: the server has the whole message and may have accepted
  // it before the connection went quiet. A reply of 400 or more, below, is a definite refusal.
  if (!done) return std::unexpected(done.error());
  if (done->code >= 400) return std::unexpected(smtp_reply_failure(*done));
  return {};
}

}  // namespace vantrel
