/*
 * Signs a mailbox in with a password and stores it as an account of the "mail" provider. The
 * page's JSON becomes a SignIn, which is resolved into candidate MailSettings; they are tried in
 * order over IMAP until one is accepted, the winner is then proved over SMTP, and only after that
 * are the secret and the account saved and the account list published. A reconnect skips the
 * resolving and starts from the settings kept in the keyring. Failures travel back as text, so a
 * return before the save leaves nothing stored.
 */
#include "pipelines/auth/mail_accounts.hpp"

#include <array>
#include <filesystem>
#include <fstream>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/codec.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "commands/dispatcher.hpp"
#include "pipelines/mailbox/pem.hpp"
#include "pipelines/mailbox/pool.hpp"
#include "pipelines/pipelines.hpp"
#include "platform/file_dialogs.hpp"

namespace vantrel {
namespace {
namespace mail_accounts_detail {

// Providers' published names, as they give them to outside mail programs.
constexpr std::array<std::string_view, 2> kGoogleConsumerDomains = {"gmail.com", "googlemail.com"};
constexpr std::string_view kGmailImapHost = "imap.gmail.com";
constexpr std::array<std::string_view, 2> kOutlookImapHosts = {"outlook.office365.com", "imap-mail.outlook.com"};
constexpr std::array<std::string_view, 4> kMicrosoftConsumerLabels = {"outlook", "hotmail", "live", "msn"};
// Maps the region id a SignIn carries to the domain that follows "imap." or "smtp.". The domain
// can't be built from the id: "ca" belongs to zohocloud.ca.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kZohoRegions = {{
    {"com", "zoho.com"},
    {"eu", "zoho.eu"},
    {"in", "zoho.in"},
    {"com.au", "zoho.com.au"},
    {"jp", "zoho.jp"},
    {"ca", "zohocloud.ca"},
    {"sa", "zoho.sa"},
    {"com.cn", "zoho.com.cn"},
}};
constexpr std::array<std::string_view, 4> kGmxDomains = {"gmx.de", "gmx.at", "gmx.ch", "gmx.net"};
constexpr std::string_view kGmxNetImap = "imap.gmx.net";
constexpr std::string_view kGmxNetSmtp = "mail.gmx.net";
// Both limits count UTF-8 bytes, not characters, and both are applied after trimming.
constexpr std::size_t kMaxPasswordBytes = 512;
constexpr std::size_t kMaxLoginBytes = 320;

// Unicode's White_Space characters written out, so the answer doesn't change with the C locale as
// iswspace's would.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
// Works on decoded scalars, not bytes: in UTF-8 the bytes 0x80 to 0x9F also occur inside ordinary
// letters ("À" is C3 80), and a byte test would refuse those as C1 controls.
bool has_control(std::string_view text) {
  for (char32_t c : utf8_scalars(text)) {
    if (is_control(c)) return true;
  }
  return false;
}

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string domain_of(std::string_view address) {
  return ascii_lower(trim_unicode_space(address.substr(address.rfind('@') + 1)));
}

// Has three outcomes: an absent or null field is an empty optional, a readable one is the server,
// and an unreadable one is read_server's error. Callers test the expected first, then the optional
// inside it.
std::expected<std::optional<Server>, std::string> optional_server(const Json& typed, const char* name) {
  auto it = typed.find(name);
  if (it == typed.end() || it->is_null()) return std::nullopt;
  auto server = read_server(*it);
  if (!server) return std::unexpected(server.error());
  return std::optional<Server>(std::move(*server));
}

// Servers the user typed may have no preset, and then the IMAP host stands in as the name in
// messages and in the stored profile.
std::string provider_display_name(const MailPreset* preset, const std::vector<MailSettings>& candidates) {
  if (preset) return std::string(preset->name);
  return candidates.empty() ? std::string() : candidates.front().imap.host;
}

}  // namespace mail_accounts_detail
}  // namespace

using namespace mail_accounts_detail;

// Checks only presence and JSON types. Whether the preset, region, address and servers make sense
// is decided later by resolve_mail_servers.
std::expected<SignIn, std::string> read_sign_in(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type: expected a map for SignIn");
  SignIn sign_in;
  // Both fields are required, and a null counts as a wrong type here, unlike the optional fields
  // below.
  for (auto [name, field] : {std::pair{"preset", &sign_in.preset}, std::pair{"address", &sign_in.address}}) {
    auto it = value.find(name);
    if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", name));
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", name));
    *field = it->get<std::string>();
  }
  if (auto it = value.find("region"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected("invalid type for `region`: expected a string");
    sign_in.region = it->get<std::string>();
  }
  // When absent, the field keeps its default of false; an explicit null is refused because it
  // isn't a boolean.
  if (auto it = value.find("organization"); it != value.end()) {
    if (!it->is_boolean()) return std::unexpected("invalid type for `organization`: expected a boolean");
    sign_in.organization = it->get<bool>();
  }
  if (auto it = value.find("typed"); it != value.end()) {
    if (!it->is_object()) return std::unexpected("invalid type for `typed`: expected a map");
    auto imap = optional_server(*it, "imap");
    if (!imap) return std::unexpected(imap.error());
    auto smtp = optional_server(*it, "smtp");
    if (!smtp) return std::unexpected(smtp.error());
    sign_in.typed.imap = std::move(*imap);
    sign_in.typed.smtp = std::move(*smtp);
    if (auto login = it->find("login"); login != it->end() && !login->is_null()) {
      if (!login->is_string()) return std::unexpected("invalid type for `login`: expected a string");
      sign_in.typed.login = login->get<std::string>();
    }
  }
  return sign_in;
}

bool looks_like_email_address(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (local.empty() || local.size() > 64) return false;
  if (domain.find('.') == std::string_view::npos || domain.size() > 253 || domain.starts_with('.')) return false;
  if (text.ends_with('.')) return false;
  for (char32_t c : utf8_scalars(text)) {
    if (is_white_space(c) || is_control(c) || c == '<' || c == '>' || c == '"' || c == ',') return false;
  }
  return true;
}

// Returns a cleaned copy of the server with its security setting unchanged. The label, "IMAP" or
// "SMTP", only fills in the error sentence. "Mail.Example.com." becomes "mail.example.com".
std::expected<Server, std::string> check_typed_server(const Server& server, std::string_view label) {
  std::string host = ascii_lower(trim_unicode_space(server.host));
  while (host.ends_with('.')) host.pop_back();
  const std::string bad = fmt::format(kMailBadTypedServer, label);
  if (host.empty() || host.size() > 253) return std::unexpected(bad);
  in_addr v4{};
  in6_addr v6{};
  // An IP literal skips the name rules, which would refuse an IPv6 address for its colons. IPv6
  // must come without brackets: "::1" passes, while "[::1]" fails both calls and then the
  // character test.
  const bool address = inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
  if (!address) {
    std::size_t start = 0;
    for (;;) {
      const auto dot = host.find('.', start);
      // For the last label dot is npos, and substr reads that count as "to the end". Two dots in a
      // row give an empty label, which is refused.
      const std::string_view part = std::string_view(host).substr(start, dot == std::string::npos ? dot : dot - start);
      if (part.empty() || part.size() > 63 || part.front() == '-' || part.back() == '-') return std::unexpected(bad);
      for (char c : part) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::unexpected(bad);
      }
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  // Zero is the one port value refused, and only after the host has passed, so a bad name is
  // reported before a missing port.
  if (server.port == 0) return std::unexpected(fmt::format(kMailEnterPort, label));
  return Server{host, server.port, server.security};
}

// On success the list has at least one entry, which add_mail_account relies on when it calls
// front(). No connection is made here; the settings come from the preset table and the typed text
// alone.
std::expected<std::vector<MailSettings>, std::string> resolve_mail_servers(const SignIn& sign_in) {
  const std::string address(trim_unicode_space(sign_in.address));
  if (!looks_like_email_address(address)) return std::unexpected(kMailNotAnAddress);
  const std::string domain = domain_of(address);
  std::vector<MailSettings> candidates;

  // Gmail typed as a custom server is treated as the gmail preset, whether the address's domain or
  // the IMAP host gives it away. The typed servers and login are then ignored.
  const bool typed_gmail = sign_in.typed.imap &&
                           ascii_lower(trim_unicode_space(sign_in.typed.imap->host)) == kGmailImapHost;
  if (sign_in.preset == "custom" && !one_of(domain, kGoogleConsumerDomains) && !typed_gmail) {
    if (!sign_in.typed.imap || !sign_in.typed.smtp) return std::unexpected(kMailEnterServers);
    auto imap = check_typed_server(*sign_in.typed.imap, "IMAP");
    if (!imap) return std::unexpected(imap.error());
    auto smtp = check_typed_server(*sign_in.typed.smtp, "SMTP");
    if (!smtp) return std::unexpected(smtp.error());
    std::string login = sign_in.typed.login ? std::string(trim_unicode_space(*sign_in.typed.login)) : std::string();
    if (login.size() > kMaxLoginBytes || has_control(login)) return std::unexpected(kMailBadLogin);
    // A blank login means the address itself, and the same login is used for both IMAP and SMTP.
    if (login.empty()) login = address;
    candidates.push_back(MailSettings{"custom", address, *imap, *smtp, login, login, std::nullopt});
  } else {
    const std::string preset_id = sign_in.preset == "custom" ? "gmail" : sign_in.preset;
    const MailPreset* preset = app_password_page(preset_id);
    if (!preset) return std::unexpected(kMailChooseProvider);
    MailSettings base{preset_id,
                      address,
                      Server{std::string(preset->imap_host), preset->imap_port, preset->imap_security},
                      Server{std::string(preset->smtp_host), preset->smtp_port, preset->smtp_security},
                      address,
                      address,
                      std::nullopt};
    if (preset_id == "zoho") {
      // A missing region matches no entry and ends in the same error as an unknown one. Region
      // "eu" with organization set gives imappro.zoho.eu and smtppro.zoho.eu; without it,
      // imap.zoho.eu and smtp.zoho.eu.
      const auto region = std::find_if(kZohoRegions.begin(), kZohoRegions.end(),
                                       [&](const auto& r) { return sign_in.region && r.first == *sign_in.region; });
      if (region == kZohoRegions.end()) return std::unexpected(kMailChooseZohoRegion);
      const std::string prefix = sign_in.organization ? "pro" : "";
      base.imap.host = fmt::format("imap{}.{}", prefix, region->second);
      base.smtp.host = fmt::format("smtp{}.{}", prefix, region->second);
    } else if (preset_id == "proton") {
      // Only the port and security are taken from what was typed. The preset's hosts stay, and a
      // side left out keeps the preset's port too.
      for (auto [typed, side] : {std::pair{&sign_in.typed.imap, &base.imap}, std::pair{&sign_in.typed.smtp, &base.smtp}}) {
        if (!*typed) continue;
        if ((*typed)->port == 0) return std::unexpected(kMailEnterBridgePort);
        side->port = (*typed)->port;
        side->security = (*typed)->security;
      }
    } else if (preset_id == "gmx" && one_of(domain, kGmxDomains)) {
      base.imap.host = std::string(kGmxNetImap);
      base.smtp.host = std::string(kGmxNetSmtp);
    }
    if (preset->imap_user_is_local_part) {
      MailSettings local = base;
      local.imap_login = address.substr(0, address.find('@'));
      candidates.push_back(std::move(local));
    }
    candidates.push_back(std::move(base));
  }

  // Runs after both branches, so presets and typed servers are held to it alike. Comparing only
  // the first label covers country domains: "hotmail.co.uk" gives "hotmail".
  const std::string first_label = domain.substr(0, domain.find('.'));
  const std::string first_imap = ascii_lower(trim_unicode_space(candidates.front().imap.host));
  if (one_of(first_label, kMicrosoftConsumerLabels) || one_of(first_imap, kOutlookImapHosts)) {
    return std::unexpected(kMailUseOutlookService);
  }
  return candidates;
}

std::expected<std::string, std::string> read_bridge_certificate(const std::string& path,
                                                                const CertificateWords& words) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return std::unexpected(words.cant_open);
  // A cheap early refusal by the reported size; the read below enforces the limit again on what
  // actually arrives.
  if (size > kMailCertificateMaxBytes) return std::unexpected(kMailCertificateTooBig);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(words.cant_read);
  // Read at most one byte past the limit: the file may have grown since.
  std::string text(kMailCertificateMaxBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case here, so only
  // badbit counts as a read error. gcount then gives the true length.
  if (in.bad()) return std::unexpected(words.cant_read);
  text.resize(static_cast<std::size_t>(in.gcount()));
  // The extra byte makes the overflow visible: 65536 bytes are accepted, 65537 are not.
  if (text.size() > kMailCertificateMaxBytes) return std::unexpected(kMailCertificateTooBig);
  auto der = first_pem_certificate(text);
  if (!der) return std::unexpected(der.error());
  return base64_encode(*der);
}

std::string certificate_fingerprint(std::string_view der) {
  const std::string digest = sha256(der);
  std::string out;
  for (unsigned char byte : digest) {
    if (!out.empty()) out += ':';
    out += fmt::format("{:02X}", byte);
  }
  return out;
}

// Every refusal that needs no network comes first, then IMAP, then SMTP, then the save. With
// `reconnect` set, the address, preset and servers in `sign_in` aren't read; only the password and
// an optional new certificate are fresh.
std::expected<Account, std::string> add_mail_account(const AccountService& accounts, const SignIn& sign_in,
                                                     std::string_view password_text,
                                                     const std::optional<std::string>& certificate_path,
                                                     const std::optional<std::string>& reconnect, std::uint64_t now_ms,
                                                     const MailSignInLimits& limits) {
  if (!accounts.providers() || !accounts.providers()("mail")) return std::unexpected("Unknown provider mail.");
  const std::string password(trim_unicode_space(password_text));
  if (password.empty() || password.size() > kMaxPasswordBytes || has_control(password)) {
    return std::unexpected(kMailPastePassword);
  }
  std::optional<Account> reconnecting;
  if (reconnect) {
    auto account = account_by_id(accounts, *reconnect);
    if (!account) return std::unexpected(account.error());
    reconnecting = std::move(*account);
  }

  std::vector<MailSettings> candidates;
  // The stored settings are the single candidate, so a reconnect keeps the login form that worked
  // before and doesn't try the other one again.
  if (reconnecting) {
    auto stored = parse_mail_credential(accounts.secrets(), *reconnect);
    if (!stored) return std::unexpected(kSignInKeyringUnavailable);
    if (!*stored) return std::unexpected(kMailServersMissing);
    candidates.push_back((*stored)->mail);
  } else {
    auto resolved = resolve_mail_servers(sign_in);
    if (!resolved) return std::unexpected(resolved.error());
    candidates = std::move(*resolved);
  }

  const bool bridge = candidates.front().preset == "proton";
  // A newly chosen file replaces the pinned certificate in every candidate. On a reconnect without
  // a file, the one stored with the settings remains and satisfies the check below.
  if (certificate_path && !trim_unicode_space(*certificate_path).empty()) {
    if (!bridge) return std::unexpected(kMailCertificateOnlyBridge);
    auto pinned = read_bridge_certificate(std::string(trim_unicode_space(*certificate_path)));
    if (!pinned) return std::unexpected(pinned.error());
    for (auto& candidate : candidates) candidate.pinned_cert = *pinned;
  }
  if (bridge && !candidates.front().pinned_cert) return std::unexpected(kMailChooseBridgeCertificate);

  const MailPreset* preset = app_password_page(candidates.front().preset);
  const std::string name = provider_display_name(preset, candidates);
  const std::string refused = fmt::format(kMailSignInRefused, name);

  std::optional<MailSettings> chosen;
  std::optional<std::string> chosen_pinned;
  for (const auto& candidate : candidates) {
    auto pinned = pinned_bridge_certificate(candidate);
    if (!pinned) return std::unexpected(pinned.error().message);
    const std::optional<std::string_view> pin = *pinned ? std::optional<std::string_view>(**pinned) : std::nullopt;
    auto session = open_imap_session(candidate, pin, password, limits.imap);
    if (!session) {
      // Only a refused sign-in moves on to the next candidate. Any other failure, such as an
      // unreachable server, ends the whole attempt with its own message.
      if (session.error().kind == MailErrorKind::sign_in_refused) continue;
      return std::unexpected(session.error().message);
    }
    auto folders = list_mail_folders(*session, limits.imap);
    // Logging out before looking at the result closes the session on both outcomes. Listing the
    // folders shows that the mailbox can be used, not just that the login was accepted.
    logout_imap_session(std::move(*session), limits.imap);
    if (!folders) {
      if (folders.error().kind == MailErrorKind::sign_in_refused) return std::unexpected(refused);
      return std::unexpected(folders.error().message);
    }
    chosen = candidate;
    chosen_pinned = std::move(*pinned);
    break;
  }
  if (!chosen) return std::unexpected(refused);

  // This is a view into chosen_pinned, not a copy, so that string has to stay in place until the
  // SMTP session is open.
  const std::optional<std::string_view> pin =
      chosen_pinned ? std::optional<std::string_view>(*chosen_pinned) : std::nullopt;
  auto smtp = open_smtp_session(*chosen, password, pin, limits.smtp);
  if (!smtp) {
    if (smtp.error().kind == MailErrorKind::sign_in_refused) {
      return std::unexpected(fmt::format(kMailSignInRefused, name + "'s sending server"));
    }
    return std::unexpected(smtp.error().message);
  }
  quit_smtp_session(std::move(*smtp), limits.smtp);

  const std::string subject = ascii_lower(chosen->address) + "|" + chosen->imap.host;
  if (reconnecting && reconnecting->subject != subject) {
    return std::unexpected(fmt::format(kMailDifferentMailbox, reconnecting->email));
  }

  MailCredential credential;
  credential.core = OAuthCredential{kMailPassword, password, std::nullopt, UINT64_MAX, "mail:" + chosen->preset,
                                    chosen->address, std::nullopt};
  // The settings that worked, pinned certificate included, go into the secret; a later reconnect
  // reads its servers from there.
  credential.mail = *chosen;
  std::string secret;
  try {
    secret = mail_credential_json(credential);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  SignInResult result{credential.core, Profile{subject, chosen->address, name, std::nullopt}};
  // The secret is written before the row: a keyring that fails leaves no account.
  auto saved = save_signed_in_account(accounts, "mail", result, std::nullopt, reconnect, now_ms, secret);
  if (!saved) return std::unexpected(saved.error());
  publish_accounts(accounts);
  return saved;
}

void bind_mail_account_commands(commands::CommandRegistry& registry) {
  // The add command below reads its first argument as a SignIn record, so the reader is registered
  // along with it.
  registry.read_record<SignIn>("SignIn", read_sign_in);
  const std::vector<commands::StateParam> state = {commands::state_param<Pipelines>("state")};
  registry.bind("pipelines_add_mail_account",
                {state, [](commands::CommandInput& input) -> commands::Answer {
                   const auto& pipelines = input.state<Pipelines>(0);
                   if (!pipelines.accounts) return std::unexpected("Pipelines are unavailable.");
                   auto account = add_mail_account(*pipelines.accounts, *input.record<SignIn>(0), input.text(1),
                                                   input.optional_text(2), input.optional_text(3), wall_ms());
                   if (!account) return std::unexpected(account.error());
                   return raw_json(account_json(*account));
                 }});
  registry.bind("pipelines_mail_pick_certificate",
                {{}, [](commands::CommandInput& input) -> commands::Answer {
                   const auto chosen = platform::wait_for_dialog(
                       input.app(), [](platform::FileDialogs& dialogs, platform::DialogAnswer done) {
                         dialogs.open({"Choose Bridge's certificate (cert.pem)", "Certificate", {"pem", "crt", "cer"}},
                                      std::move(done));
                       });
                   // Closing the dialog without a choice answers null, not an error.
                   if (!chosen) return Json();
                   // Nothing is kept from this read. The page gets the path and a fingerprint to
                   // show, and the add command reads the file again from the path it is given.
                   auto pinned = read_bridge_certificate(chosen->string(), kPickCertificateWords);
                   if (!pinned) return std::unexpected(pinned.error());
                   OrderedJson answer;
                   answer["path"] = chosen->string();
                   answer["fingerprint"] = certificate_fingerprint(base64_decode(*pinned).value_or(""));
                   return raw_json(answer);
                 }});
}

}  // namespace vantrel
