// The signed-in accounts: rows of the accounts table with their sign-in state
// worked out, saving a sign-in, marking an account for a new sign-in, and
// telling the page about every change.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/store/sqlite.hpp"

namespace vantrel {

class PipelinesStore;
namespace platform {
class AppHandle;
}

inline constexpr char kGoogleTestingNotice[] =
    "Your Google project is in Testing, so Google ends this sign-in after 7 days. Publish it (Audience → Publish "
    "app) to stay signed in.";
inline constexpr char kAccountRemoved[] = "That account was removed.";
inline constexpr char kAccountsEvent[] = "pipelines_accounts";

struct Account {
  std::string id;
  std::string provider;
  std::string subject;
  std::string display_name;
  std::string email;
  std::optional<std::string> avatar;
  std::vector<std::string> scopes;
  bool needs_relogin = false;
  std::optional<std::string> status_message;
  std::string client_id;
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;
  std::optional<std::uint64_t> sign_in_expires_ms;
  std::uint64_t last_refreshed_ms = 0;
  std::optional<std::uint64_t> reminded_ms;
  std::uint32_t picks = 0;
  std::uint64_t signed_in_ms = 0;
  // Worked out, never stored.
  std::string address_key;
  bool own_client = false;
  bool earlier_client = false;
};

// What a sign-in brings back.
struct SignInResult {
  OAuthCredential credential;
  Profile profile;
};

// The words of a scope text, split at white space.
std::vector<std::string> split_scopes(std::string_view text);

// The caller holds the store lock.
std::expected<std::vector<Account>, std::string> query_accounts(sql::Database& db);
std::expected<std::optional<Account>, std::string> query_account_by_id(sql::Database& db, std::string_view id);
// Oldest first.
std::expected<std::vector<Account>, std::string> accounts_by_subject(sql::Database& db, std::string_view provider,
                                                                     std::string_view subject);
// The oldest of them: the account a new sign-in of that person, bot or
// webhook replaces, keeping its id and creation time.
std::expected<std::optional<Account>, std::string> query_account_by_subject(sql::Database& db,
                                                                          std::string_view provider,
                                                                          std::string_view subject);
// Inserts the row, or updates every column but id, provider, subject and created_ms.
sql::Status save_account(sql::Database& db, const Account& account);
// Sets own_client, earlier_client, address_key and the Google notice.
sql::Status fill_account_states(sql::Database& db, std::vector<Account>& accounts, const BuiltinClientLookup& builtin);

// These take the store lock themselves and answer "pipelines store poisoned",
// "Pipelines are unavailable." or the database's text.
std::expected<std::vector<Account>, std::string> list_accounts(PipelinesStore& store,
                                                               const BuiltinClientLookup& builtin);
std::expected<std::vector<Account>, std::string> list_accounts(const AccountService& service);
// "That account was removed." when no row has the id.
std::expected<Account, std::string> account_by_id(const AccountService& service, std::string_view id);
std::expected<void, std::string> store_account(const AccountService& service, const Account& account);

// Saves the account as needing a new sign-in with `problem` as its message,
// tells the page and raises a notice. Failures are dropped.
void mark_needs_sign_in(const AccountService& service, const Account& account, std::string_view problem,
                        std::uint64_t now_ms);
// Hands every account to the accounts-changed callback; a failed read is dropped.
void publish_accounts(const AccountService& service);

OrderedJson account_json(const Account& account);
std::string accounts_json(const std::vector<Account>& accounts);

// The callback start-up installs: every window hears pipelines_accounts, then
// the scheduler is told (when it runs).
AccountsChangedCallback accounts_changed_callback(platform::AppHandle& app, std::function<void()> tell_scheduler);

// Saves a fresh sign-in: the credential into the keychain first, then the row.
// Reuses the row of the same person and client (or the one being
// reconnected); Google keeps one row per client. `secret_text`, when given,
// is stored instead of the credential's own JSON (a mail account's settings
// ride along). A row that can't be stored leaves the keychain as it was.
std::expected<Account, std::string> save_signed_in_account(const AccountService& service, std::string_view provider,
                                                           const SignInResult& sign_in,
                                                           const std::optional<std::string>& new_avatar,
                                                           const std::optional<std::string>& reconnect_id,
                                                           std::uint64_t now_ms,
                                                           std::optional<std::string_view> secret_text = std::nullopt);

}  // namespace vantrel
