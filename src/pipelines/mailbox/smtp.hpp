// Sending through a mail account's SMTP server: the logged-in session, the
// address and envelope checks, one transaction under one limit, and the
// sentence that says when a message may or may not have gone out.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/accounts/credentials.hpp"
#include "pipelines/mailbox/mail_error.hpp"
#include "pipelines/mailbox/smtp_codec.hpp"
#include "pipelines/mailbox/tls.hpp"

namespace vantrel {

inline constexpr char kSmtpClientName[] = "[127.0.0.1]";
inline constexpr char kSmtpConnectionRefused[] = "The mail server refused the connection";
inline constexpr char kSmtpLoginFailed[] = "Logging in to send failed";
inline constexpr char kSmtpNoPasswordLogin[] = "The mail server doesn't offer a password login Vantrel can use.";
inline constexpr char kSmtpLoginRefused[] = "The mail server didn't accept the address and password for sending.";
inline constexpr char kSmtpNotAddress[] = "“{}” isn't an email address.";  // excerpt
inline constexpr char kSmtpEnvelopeRefused[] = "The message can't be sent ({}).";  // the codec's reason
inline constexpr char kSmtpNoRecipients[] = "The message has no recipients.";
inline constexpr char kSmtpTooManyRecipients[] = "At most {} recipients per message.";
inline constexpr std::size_t kSmtpMaxRecipients = 100;
inline constexpr char kSmtpSendRefused[] = "The mail server didn't accept the message";
inline constexpr char kSmtpMaybeSent[] =
    "The mail server stopped answering while sending, so the message may or may not have gone out. Check your Sent "
    "folder before sending it again.";

struct SmtpLimits {
  std::chrono::milliseconds step{60'000};         // greeting and EHLO; login
  std::chrono::milliseconds transaction{60'000};  // MAIL FROM to the reply after "."
  std::chrono::milliseconds quit{5'000};
  MailConnectLimits connect;
};

struct SmtpConnection {
  SmtpCodec codec;
  SmtpExtensions extensions;
};

std::expected<SmtpConnection, MailError> open_smtp_session(const MailSettings& settings, std::string_view password,
                                                           std::optional<std::string_view> pinned,
                                                           const SmtpLimits& limits = {});
// QUIT within the limit, its reply ignored; then the connection closes.
void quit_smtp_session(SmtpConnection connection, const SmtpLimits& limits = {});
MailError classify_smtp_error(const SmtpFailure& failure, std::string_view context);
std::expected<std::vector<std::string>, MailError> parse_addresses(std::span<const std::string> texts);
std::expected<SmtpEnvelope, MailError> check_envelope(std::expected<SmtpEnvelope, std::string> built);

// One message to its recipients on a connection of its own.
std::expected<void, MailError> send_mail_message(const MailSettings& settings, std::string_view password,
                                                 std::optional<std::string_view> pinned, std::string_view from,
                                                 std::span<const std::string> recipients, std::string_view message,
                                                 const SmtpLimits& limits = {});

}  // namespace vantrel
