// Reading the signed-in accounts from the accounts table, with the sign-in
// state worked out from the user's own OAuth clients.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/sqlite.hpp"

namespace vantrel {

class PipelinesStore;

inline constexpr char kGoogleTestingNotice[] =
    "Your Google project is in Testing, so Google ends this sign-in after 7 days. Publish it (Audience → Publish "
    "app) to stay signed in.";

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

struct OAuthClientRow {
  std::string client_id;
  bool has_secret = false;
};

// The client id of the program's own sign-in client for a provider, if it has one.
using BuiltinClientLookup = std::function<std::optional<std::string>(std::string_view provider)>;

// The caller holds the store lock.
std::expected<std::vector<Account>, std::string> query_accounts(sql::Database& db);
std::expected<std::optional<Account>, std::string> query_account_by_id(sql::Database& db, std::string_view id);
std::expected<std::optional<OAuthClientRow>, std::string> read_oauth_client(sql::Database& db,
                                                                            std::string_view provider);
// Sets own_client, earlier_client, address_key and the Google notice.
sql::Status fill_account_states(sql::Database& db, std::vector<Account>& accounts, const BuiltinClientLookup& builtin);

// Takes the store lock itself: "pipelines store poisoned", "Pipelines are unavailable." or the database's text.
std::expected<std::vector<Account>, std::string> list_accounts(PipelinesStore& store,
                                                               const BuiltinClientLookup& builtin);

}  // namespace vantrel
