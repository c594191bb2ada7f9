// The secret material of an account as it is kept in the keychain: one JSON
// text per account, made of the OAuth-shaped core and the members of its kind.
// The kind is told by the core's clientId. Also the mail presets that mail
// accounts refer to, and the two rules that turn a pasted token into a
// request's Authorization value and a Jira site into a request address.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vantrel {

class SecretStore;

// Kind markers kept in clientId.
inline constexpr char kPersonalAccessToken[] = "personal-access-token";
inline constexpr char kSlackAppTokens[] = "slack-app-tokens";
inline constexpr char kMailPassword[] = "mail-password";
inline constexpr char kTelegramBot[] = "telegram-bot";
inline constexpr char kDiscordBot[] = "discord-bot";
inline constexpr char kDiscordWebhook[] = "discord-webhook";

inline constexpr char kAccountItemPrefix[] = "pipelines-account-";

// Said instead of "missing from the keychain" while the keyring can't answer:
// the secret may well be there.
inline constexpr char kSignInKeyringUnavailable[] =
    "The system keyring is locked or not running, so Vantrel can't use this sign-in right now. Unlock it and try "
    "again.";

struct OAuthCredential {
  std::string client_id;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_at_ms = 0;  // 0 when not known
  std::string scope;
  std::optional<std::string> account;
  std::optional<std::uint64_t> refresh_expires_at_ms;

  friend bool operator==(const OAuthCredential&, const OAuthCredential&) = default;
};

enum class MailSecurity { tls, start_tls };

struct Server {
  std::string host;
  std::uint16_t port = 0;
  MailSecurity security = MailSecurity::tls;

  friend bool operator==(const Server&, const Server&) = default;
};

struct MailSettings {
  std::string preset;  // a preset id, or "custom"
  std::string address;
  Server imap;
  Server smtp;
  std::string imap_login;
  std::string smtp_login;
  std::optional<std::string> pinned_cert;  // PEM text

  friend bool operator==(const MailSettings&, const MailSettings&) = default;
};

struct MailCredential {
  OAuthCredential core;  // accessToken holds the password
  MailSettings mail;

  friend bool operator==(const MailCredential&, const MailCredential&) = default;
};

struct BotCredential {
  OAuthCredential core;
  std::string bot_id;
  std::string username;
  std::string app_id;
  std::string owner_id;
  std::string me_chat;
  std::string me_name;
  std::string webhook_url;

  friend bool operator==(const BotCredential&, const BotCredential&) = default;
};

struct SlackCredential {
  OAuthCredential core;  // accessToken holds the bot token
  std::string app_token;
  std::string user_token;
  std::string team_id;
  std::string team;
  std::string user_id;
  std::string bot_user_id;
  std::string bot_id;

  friend bool operator==(const SlackCredential&, const SlackCredential&) = default;
};

struct JiraCredential {
  OAuthCredential core;  // accessToken holds the email, a colon and the API token
  std::string host;
  std::string cloud_id;
  bool gateway = false;

  friend bool operator==(const JiraCredential&, const JiraCredential&) = default;
};

// An OAuth token endpoint's answer.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::uint64_t> refresh_token_expires_in;
  std::optional<std::string> scope;
  std::optional<std::string> id_token;
};

// Who an account is, as its service reports it.
struct Profile {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> picture;

  friend bool operator==(const Profile&, const Profile&) = default;
};

enum class FolderRole { sent, drafts, archive, trash, junk, all_mail };
inline constexpr std::size_t kFolderRoles = 6;

struct MailPreset {
  std::optional<std::string_view> app_password_page;
  std::string_view id;
  std::string_view name;
  std::string_view password_label;
  std::string_view help;
  // Folder names per FolderRole, in the order they are tried.
  std::array<std::vector<std::string_view>, kFolderRoles> folders;
  std::string_view imap_host;
  std::uint16_t imap_port;
  MailSecurity imap_security;
  std::string_view smtp_host;
  std::uint16_t smtp_port;
  MailSecurity smtp_security;
  bool imap_user_is_local_part;
  bool hidden;

  const std::vector<std::string_view>& folder_names(FolderRole role) const {
    return folders[static_cast<std::size_t>(role)];
  }
};

// The eleven presets in the order the sign-in offers them.
std::span<const MailPreset> mail_presets();
// The preset with exactly this id; none for "custom" and anything else.
const MailPreset* app_password_page(std::string_view preset_id);

// Writers: compact JSON, members in their fixed order.
std::string oauth_credential_json(const OAuthCredential& credential);
void write_oauth_credential_fields(const OAuthCredential& credential, OrderedJson& object);
std::string mail_credential_json(const MailCredential& credential);
OrderedJson mail_settings_json(const MailSettings& settings);
OrderedJson server_json(const Server& server);
std::string bot_credential_json(const BotCredential& credential);
std::string slack_credential_json(const SlackCredential& credential);
std::string jira_credential_json(const JiraCredential& credential);

// Readers of a whole stored text. Errors never hold the text or any value of it.
std::expected<OAuthCredential, std::string> parse_oauth_credential(std::string_view text);
std::expected<MailCredential, std::string> parse_mail_credential_text(std::string_view text);
std::expected<BotCredential, std::string> parse_bot_credential_text(std::string_view text);
std::expected<SlackCredential, std::string> parse_slack_credential(std::string_view text);
std::expected<JiraCredential, std::string> parse_jira_credential(std::string_view text);
std::expected<TokenResponse, std::string> parse_token_response(std::string_view text);
// The core members of an object whose kind-specific members were read apart.
std::expected<OAuthCredential, std::string> read_oauth_members(const Json& object);
std::expected<Server, std::string> read_server(const Json& value);

bool is_bot_kind(std::string_view client_id);

// A stored credential as the keychain gives it: the record, none (no item, a
// text that doesn't read, or another kind), or the keychain's own failure when
// it couldn't answer, which says nothing about the item.
struct KeychainUnavailable {
  std::string error;
};
template <class T>
using StoredCredential = std::expected<std::optional<T>, KeychainUnavailable>;

std::string account_item_name(std::string_view account_id);
StoredCredential<OAuthCredential> read_account_item(const SecretStore& secrets, std::string_view account_id);
StoredCredential<MailCredential> parse_mail_credential(const SecretStore& secrets, std::string_view account_id);
StoredCredential<BotCredential> read_bot_credential(const SecretStore& secrets, std::string_view account_id);

// Writes the credential into the named item of the process keychain.
std::expected<void, std::string> save_json_credential(std::string_view item_name, const OAuthCredential& credential);

// The Authorization header value of a pasted token of `provider`.
std::string authorization_value(std::string_view provider, std::string_view token);
// Where a Jira request for `address` goes: onto the site `base` when given.
std::string jira_address(const std::optional<std::string>& base, std::string_view address);

}  // namespace vantrel
