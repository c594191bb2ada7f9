#include "pipelines/mailbox/smtp.hpp"

#include <array>

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace vantrel {
namespace {
namespace smtp_detail {

constexpr std::array<SmtpMechanism, 2> kPasswordMechanisms = {SmtpMechanism::plain, SmtpMechanism::login};

MailError smtp_stopped() { return {kMailStoppedAnswering, MailErrorKind::connection_lost}; }

}  // namespace smtp_detail
}  // namespace

using namespace smtp_detail;

MailError classify_smtp_error(const SmtpFailure& failure, std::string_view context) {
  const std::string sentence = fmt::format("{}: {}", context, answer_excerpt(failure.text));
  switch (failure.kind) {
    case SmtpFailure::Kind::reply:
      switch (failure.code) {
        case 421:
        case 450:
        case 451:
        case 452:
        case 454:
          return {sentence, MailErrorKind::try_later};
        // 535 alone says the credentials are wrong; 530 (log in or start TLS
        // first) and 534 (a stronger method or a browser sign-in wanted) keep
        // the stored password and show the server's words.
        case 535:
          return {kSmtpLoginRefused, MailErrorKind::sign_in_refused};
        default:
          return {sentence, MailErrorKind::other};
      }
    case SmtpFailure::Kind::timed_out:
      return smtp_stopped();
    case SmtpFailure::Kind::local:
      // Refused here before anything was sent: certain, and not worth a retry.
      return {sentence, MailErrorKind::unsupported};
    case SmtpFailure::Kind::io:
    case SmtpFailure::Kind::closed:
    case SmtpFailure::Kind::protocol:
      break;
  }
  return {sentence, MailErrorKind::connection_lost};
}

std::expected<std::vector<std::string>, MailError> parse_addresses(std::span<const std::string> texts) {
  std::vector<std::string> addresses;
  addresses.reserve(texts.size());
  for (const auto& text : texts) {
    const std::string_view trimmed = trim_unicode_space(text);
    if (!is_mailbox_address(trimmed)) {
      return std::unexpected(MailError{fmt::format(kSmtpNotAddress, answer_excerpt(text)), MailErrorKind::other});
    }
    addresses.emplace_back(trimmed);
  }
  return addresses;
}

std::expected<SmtpEnvelope, MailError> check_envelope(std::expected<SmtpEnvelope, std::string> built) {
  if (!built) return std::unexpected(MailError{fmt::format(kSmtpEnvelopeRefused, built.error()), MailErrorKind::other});
  return std::move(*built);
}

std::expected<SmtpConnection, MailError> open_smtp_session(const MailSettings& settings, std::string_view password,
                                                           std::optional<std::string_view> pinned,
                                                           const SmtpLimits& limits) {
  auto stream = connect_mail_server(settings.smtp, MailProtocol::smtp, pinned, limits.connect);
  if (!stream) return std::unexpected(stream.error());
  const bool upgraded = stream->upgraded();
  SmtpCodec codec(std::make_unique<Greeted>(upgraded ? kUpgradedSmtpGreeting : std::string_view(),
                                            std::make_unique<MailStream>(std::move(*stream))));
  auto extensions = codec.greet(kSmtpClientName, mail_deadline_after(limits.step));
  if (!extensions) return std::unexpected(classify_smtp_error(extensions.error(), kSmtpConnectionRefused));
  if (!extensions->auth_plain && !extensions->auth_login) {
    return std::unexpected(MailError{kSmtpNoPasswordLogin, MailErrorKind::other});
  }
  if (auto logged_in = codec.authenticate(*extensions, kPasswordMechanisms, settings.smtp_login, password,
                                          mail_deadline_after(limits.step));
      !logged_in) {
    return std::unexpected(classify_smtp_error(logged_in.error(), kSmtpLoginFailed));
  }
  return SmtpConnection{std::move(codec), std::move(*extensions)};
}

void quit_smtp_session(SmtpConnection connection, const SmtpLimits& limits) {
  const MailDeadline deadline = mail_deadline_after(limits.quit);
  (void)connection.codec.command("QUIT", deadline);
  connection.codec.transport().shutdown(deadline);
}

std::expected<void, MailError> send_mail_message(const MailSettings& settings, std::string_view password,
                                                 std::optional<std::string_view> pinned, std::string_view from,
                                                 std::span<const std::string> recipients, std::string_view message,
                                                 const SmtpLimits& limits) {
  if (recipients.empty()) return std::unexpected(MailError{kSmtpNoRecipients, MailErrorKind::other});
  if (recipients.size() > kSmtpMaxRecipients) {
    return std::unexpected(
        MailError{fmt::format(kSmtpTooManyRecipients, kSmtpMaxRecipients), MailErrorKind::other});
  }
  const std::string from_text(from);
  auto sender = parse_addresses(std::span(&from_text, 1));
  if (!sender) return std::unexpected(sender.error());
  auto to = parse_addresses(recipients);
  if (!to) return std::unexpected(to.error());
  auto envelope = check_envelope(build_envelope(sender->front(), *to));
  if (!envelope) return std::unexpected(envelope.error());

  auto connection = open_smtp_session(settings, password, pinned, limits);
  if (!connection) return std::unexpected(connection.error());
  auto sent = connection->codec.send(*envelope, message, connection->extensions,
                                     mail_deadline_after(limits.transaction));
  if (!sent && sent.error().kind == SmtpFailure::Kind::timed_out) {
    // No QUIT: the server may still be taking the message in.
    return std::unexpected(MailError{kSmtpMaybeSent, MailErrorKind::other});
  }
  quit_smtp_session(std::move(*connection), limits);
  if (sent) return {};
  MailError error = classify_smtp_error(sent.error(), kSmtpSendRefused);
  if (error.kind == MailErrorKind::connection_lost) return std::unexpected(MailError{kSmtpMaybeSent, MailErrorKind::other});
  return std::unexpected(std::move(error));
}

}  // namespace vantrel
