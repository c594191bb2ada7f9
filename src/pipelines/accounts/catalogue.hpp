// The services an account can belong to: how an account of each is added,
// its OAuth endpoints and scopes, the addresses its requests may go to and the
// headers they carry, and the texts the Accounts page shows. Also the OAuth
// clients: those built into this copy of the program, the user's own, and the
// rule that picks the client an account's tokens are renewed with.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "pipelines/store/sqlite.hpp"

namespace vantrel {

class AccountService;

using NamedTexts = std::vector<std::pair<std::string, std::string>>;

// Jira steps write every request against this base; the accounts layer puts
// the account's own site in its place.
inline constexpr char kJiraPlaceholderBase[] = "https://jira-site.invalid/";

enum class RedirectKind { loopback, paste };

struct TokenSignIn {
  std::string check_url;  // empty for jira, whose site is given
  NamedTexts check_query;
  std::optional<std::string> renew_url;
  std::string create_url;
  std::string help;
  std::string token_label;
  std::optional<std::string> key_label;
  std::optional<std::string> site_label;
};

struct AppTokensSignIn {
  std::string manifest_url;
  std::string apps_url;
  std::string help;
};

struct BotTokenSignIn {
  std::string create_url;
  std::string help;
  std::optional<std::string> webhook_help;
};

struct AwsSignIn {
  std::vector<std::string> regions;
  std::string sso_help;
  std::string keys_help;
  std::string keys_url;
};

struct ProviderSpec {
  std::string id;
  std::string name;
  bool oauth = false;
  std::string authorize_url;
  std::string token_url;
  std::string user_info_url;
  std::optional<std::string> revoke_url;
  std::vector<std::string> base_scopes;
  NamedTexts authorize_params;
  RedirectKind redirect = RedirectKind::paste;
  std::string redirect_host = "127.0.0.1";
  std::string redirect_path;
  std::optional<std::uint16_t> loopback_port;
  bool secret_required = false;
  bool revoke_sends_client = false;
  std::optional<std::string> client_id_suffix;
  bool numeric_client_id = false;
  bool guid_client_id = false;
  std::vector<std::string> api_bases;
  NamedTexts headers;
  NamedTexts resource_scopes;  // address prefix, scope
  std::optional<std::string> file_picker_api;
  std::optional<std::string> base_override;
  std::string console_url;
  std::string permissions_url;
  std::string client_help;
  std::optional<TokenSignIn> token_sign_in;
  std::optional<AppTokensSignIn> app_tokens;
  std::optional<BotTokenSignIn> bot_token;
  std::optional<AwsSignIn> aws;
};

// An OAuth client built into the program; an empty secret means it has none.
struct BuiltinClient {
  std::string client_id;
  std::string client_secret;

  friend bool operator==(const BuiltinClient&, const BuiltinClient&) = default;
};

// The user's own OAuth client of a provider.
struct OwnClient {
  std::string client_id;
  std::optional<std::string> client_secret;

  friend bool operator==(const OwnClient&, const OwnClient&) = default;
};

// The row of the user's own client: the secret itself is in the keychain.
struct OAuthClientRow {
  std::string client_id;
  bool has_secret = false;
};

using ProviderLookup = std::function<std::optional<ProviderSpec>(std::string_view provider)>;
using BuiltinClientLookup = std::function<std::optional<BuiltinClient>(std::string_view provider)>;

// The catalogue in its fixed order; the caller owns the copy.
std::vector<ProviderSpec> provider_catalogue();
// The record whose id is exactly `provider`.
std::optional<ProviderSpec> find_provider(std::string_view provider);
// The lookup's record, or "Unknown provider {}." (an unset lookup knows none).
std::expected<ProviderSpec, std::string> require_provider(const ProviderLookup& lookup, std::string_view provider);
// Every member in a fixed order, as the page's provider list reads them.
OrderedJson provider_spec_json(const ProviderSpec& spec);

// The program's own web site, where the Trello Power-Up's page points; none
// in a build without it.
std::optional<std::string> website_address();

// The built-in clients as a build sets them, before the rules below apply.
struct BuildClientSettings {
  std::string google_client_id;
  std::string google_client_secret;
  std::string microsoft_client_id;
  std::string fastmail_client_id;
};
// The settings this build was made with.
BuildClientSettings build_client_settings();
// The built-in client of `provider` under `settings`: Google needs both its id
// and its secret; the Microsoft id must be a GUID and the Fastmail id a short
// run of letters, digits, "-", "_" and "."; both are trimmed first.
std::optional<BuiltinClient> builtin_client_from(const BuildClientSettings& settings, std::string_view provider);
// The same under this build's settings.
std::optional<BuiltinClient> builtin_oauth_client(std::string_view provider);
// The Google built-in client, for the AI sign-in's renewals.
std::optional<BuiltinClient> google_desktop_client();

bool is_guid_text(std::string_view text);

// Why `client_id` can't be the user's own client of `spec`, or none.
std::optional<std::string> own_client_id_problem(const ProviderSpec& spec, std::string_view client_id);
// "To add a <name> account, enter your own OAuth client in Settings → Accounts first."
std::string no_client_message(const ProviderSpec& spec);
// What saving an own client id without a secret answers when the provider needs one.
std::string secret_still_needed(const ProviderSpec& spec);

enum class ClientSource { builtin, own };
// Which client new sign-ins of `spec` use, given the user's own client row
// and the built-in client; none when there is no usable one.
std::optional<ClientSource> client_source(const ProviderSpec& spec, const std::optional<OAuthClientRow>& own,
                                          const std::optional<BuiltinClient>& builtin);

// The caller holds the store lock.
std::expected<std::optional<OAuthClientRow>, std::string> read_oauth_client(sql::Database& db,
                                                                            std::string_view provider);
// Take the store lock for the row, and read the keychain after letting it go.
std::expected<std::optional<OAuthClientRow>, std::string> oauth_client_for_provider(const AccountService& service,
                                                                                   std::string_view provider);
std::expected<std::optional<OwnClient>, std::string> own_client_with_secret(const AccountService& service,
                                                                           const ProviderSpec& spec);
// The client that issued an account's tokens, which its renewal must use.
std::expected<OwnClient, std::string> needs_own_client_message(const AccountService& service,
                                                               const ProviderSpec& spec,
                                                               std::string_view account_client_id);

}  // namespace vantrel
