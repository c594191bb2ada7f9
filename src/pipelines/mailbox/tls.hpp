// Encrypted connections to mail servers: TLS from the first byte, or plain
// until STARTTLS with the short plain exchange done here. Certificates are
// checked against the system's authorities and the server's name, or, when
// the account pins one, compared with that certificate byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pipelines/mailbox/mail_error.hpp"
#include "pipelines/mailbox/transport.hpp"

namespace vantrel {

struct Server;

enum class MailProtocol { imap, smtp };

// Sentences; {} as the comments say.
inline constexpr char kMailTlsConfigFailed[] = "Encryption couldn't start ({}).";  // the TLS library's words
inline constexpr char kMailNoAnswer[] = "{}:{} didn't answer.";                     // host, port
inline constexpr char kMailUnreachable[] = "Can't reach {}:{} ({}).";               // host, port, system words
inline constexpr char kMailNoAddress[] = "could not resolve to any address";
inline constexpr char kMailOverlongLine[] = "The server sent an over-long line before encryption.";
inline constexpr char kMailPlainSilent[] = "The server stopped answering.";
inline constexpr char kMailPlainClosed[] = "The server closed the connection.";
inline constexpr char kMailPlainLost[] = "Connection lost ({}).";
inline constexpr char kMailPreauth[] = "The server logged in without encryption. Vantrel won't use that connection.";
inline constexpr char kMailImapNoGreeting[] = "The server didn't greet: {}";
inline constexpr char kMailImapStartTlsRefused[] =
    "The server refused to encrypt the connection (STARTTLS): {}. Vantrel never sends your password without "
    "encryption.";
inline constexpr char kMailSmtpOdd[] = "The mail server answered oddly: {}";
inline constexpr char kMailSmtpEndless[] = "The mail server's answer never ended.";
inline constexpr char kMailSmtpBusy[] = "The mail server is busy: {}";
inline constexpr char kMailSmtpNoGreeting[] = "The mail server didn't greet: {}";
inline constexpr char kMailSmtpEhloRefused[] = "The mail server refused EHLO: {}";
inline constexpr char kMailSmtpStartTlsRefused[] =
    "The mail server refused to encrypt the connection (STARTTLS): {}. Vantrel never sends your password without "
    "encryption.";
inline constexpr char kMailInjection[] =
    "The server sent data before encryption started, which could be someone tampering with the connection. Vantrel "
    "stopped.";
inline constexpr char kMailBadServerName[] = "That server name can't be used.";
inline constexpr char kMailHandshakeSlow[] = "Encryption didn't start in time.";
inline constexpr char kMailCertificateUntrusted[] =
    "The server's certificate isn't trusted ({}). Vantrel doesn't connect to a server it can't verify.";
inline constexpr char kMailCertificateExpired[] = "it has expired";
inline constexpr char kMailCertificateOtherName[] = "it's for a different server name";
inline constexpr char kMailCertificateUnknownIssuer[] = "it isn't signed by an authority this computer trusts";
inline constexpr char kMailCertificateNotPinned[] = "it isn't the certificate you chose";

// What the SMTP client reads first on a connection upgraded by STARTTLS, whose
// real greeting came before encryption.
inline constexpr std::string_view kUpgradedSmtpGreeting = "220 Vantrel encrypted\r\n";

struct MailConnectLimits {
  std::chrono::milliseconds connect{20'000};    // the lookup and every attempt together
  std::chrono::milliseconds handshake{20'000};  // the TLS handshake
  std::chrono::milliseconds plain_read{30'000};  // each read before encryption
};

// A TLS connection to a mail server. Dropping it closes the socket.
class MailStream final : public MailTransport {
 public:
  MailStream(MailStream&&) noexcept;
  MailStream& operator=(MailStream&&) noexcept;
  ~MailStream() override;

  // True when the connection began plain and was upgraded by STARTTLS, so the
  // server's greeting has already been read.
  bool upgraded() const { return upgraded_; }

  std::expected<std::size_t, StreamFailure> read_some(std::span<char> buffer, MailDeadline deadline) override;
  std::expected<void, StreamFailure> write_all(std::string_view bytes, MailDeadline deadline) override;
  void shutdown(MailDeadline deadline) override;

 private:
  struct Parts;
  friend std::expected<MailStream, MailError> connect_mail_server(const Server&, MailProtocol,
                                                                  std::optional<std::string_view>,
                                                                  const MailConnectLimits&);
  MailStream(std::unique_ptr<Parts> parts, bool upgraded);

  std::unique_ptr<Parts> parts_;
  bool upgraded_ = false;
};

// Blocks until the connection is encrypted or has failed. `pinned` is the DER
// of the one certificate the account accepts.
std::expected<MailStream, MailError> connect_mail_server(const Server& server, MailProtocol protocol,
                                                         std::optional<std::string_view> pinned,
                                                         const MailConnectLimits& limits = {});

// Hands out `prefix` before anything of `inner`, without waiting on the
// network while any of it is left.
class Greeted final : public MailTransport {
 public:
  Greeted(std::string_view prefix, std::unique_ptr<MailTransport> inner);

  std::expected<std::size_t, StreamFailure> read_some(std::span<char> buffer, MailDeadline deadline) override;
  std::expected<void, StreamFailure> write_all(std::string_view bytes, MailDeadline deadline) override;
  void shutdown(MailDeadline deadline) override;

 private:
  std::string_view prefix_;
  std::size_t sent_ = 0;
  std::unique_ptr<MailTransport> inner_;
};

}  // namespace vantrel
