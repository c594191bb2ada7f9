// Adding an IMAP/SMTP mail account: the candidate servers of a preset or of
// typed servers, Proton Mail Bridge with the certificate it exported, and the
// proof over IMAP and SMTP that the password works before anything is stored.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/mailbox/session.hpp"
#include "pipelines/mailbox/smtp.hpp"

namespace vantrel {

namespace commands {
class CommandRegistry;
}

inline constexpr char kMailPastePassword[] = "Paste the password.";
inline constexpr char kMailServersMissing[] =
    "This account's servers are missing from the keyring. Remove it and add it again.";
inline constexpr char kMailNotAnAddress[] = "That doesn't look like an email address.";
inline constexpr char kMailChooseProvider[] = "Choose your email provider.";
inline constexpr char kMailEnterServers[] = "Enter the IMAP and SMTP servers your provider gives.";
inline constexpr char kMailBadTypedServer[] = "That {} server name can't be used.";  // IMAP or SMTP
inline constexpr char kMailEnterPort[] = "Enter the {} port.";                      // IMAP or SMTP
inline constexpr char kMailBadLogin[] = "That login name can't be used.";
inline constexpr char kMailChooseZohoRegion[] = "Choose the region your Zoho account is in.";
inline constexpr char kMailEnterBridgePort[] = "Enter the port Bridge shows.";
inline constexpr char kMailUseOutlookService[] =
    "Use Vantrel's Outlook service for this address (Pipelines → Accounts → Microsoft). It doesn't need a password.";
inline constexpr char kMailCertificateOnlyBridge[] = "A certificate file is only used for Proton Mail Bridge.";
inline constexpr char kMailChooseBridgeCertificate[] =
    "Choose the certificate Bridge exported (Settings → Advanced settings → Export TLS certificates → cert.pem).";
inline constexpr char kMailSignInRefused[] =
    "{} didn't accept that address and password. Check the address, and paste the password again (an app password, "
    "if your provider uses them).";  // the provider's name
inline constexpr char kMailDifferentMailbox[] = "That's a different mailbox from {}.";  // the stored address
inline constexpr char kMailCertificateTooBig[] = "That file is too big to be Bridge's certificate.";
inline constexpr std::size_t kMailCertificateMaxBytes = 65536;

struct TypedServers {
  std::optional<Server> imap;
  std::optional<Server> smtp;
  std::optional<std::string> login;
};

struct SignIn {
  std::string preset;
  std::string address;
  std::optional<std::string> region;
  bool organization = false;
  TypedServers typed;
};

std::expected<SignIn, std::string> read_sign_in(const Json& value);
bool looks_like_email_address(std::string_view text);
std::expected<Server, std::string> check_typed_server(const Server& server, std::string_view label);
// The settings to try in order; more than one only for presets whose IMAP
// login is the part before the at sign.
std::expected<std::vector<MailSettings>, std::string> resolve_mail_servers(const SignIn& sign_in);

// The certificate's DER in base64, or the sentence for the user.
struct CertificateWords {
  const char* cant_open;
  const char* cant_read;
};
inline constexpr CertificateWords kSignInCertificateWords{"That certificate file can't be opened.",
                                                          "That certificate file can't be read."};
inline constexpr CertificateWords kPickCertificateWords{"That file can't be opened.", "That file can't be read."};
std::expected<std::string, std::string> read_bridge_certificate(const std::string& path,
                                                                const CertificateWords& words = kSignInCertificateWords);
// SHA-256 of the DER, as 32 upper-case hex pairs joined by ":".
std::string certificate_fingerprint(std::string_view der);

struct MailSignInLimits {
  ImapLimits imap;
  SmtpLimits smtp;
};

// The whole sign-in; answers the stored account.
std::expected<Account, std::string> add_mail_account(const AccountService& accounts, const SignIn& sign_in,
                                                     std::string_view password,
                                                     const std::optional<std::string>& certificate_path,
                                                     const std::optional<std::string>& reconnect, std::uint64_t now_ms,
                                                     const MailSignInLimits& limits = {});

void bind_mail_account_commands(commands::CommandRegistry& registry);

}  // namespace vantrel
