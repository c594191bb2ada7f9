// What the Accounts page draws one service card from: the catalogue record,
// the user's own OAuth client, whether a built-in one exists and which of the
// two a new sign-in would use; for mail, the presets the sign-in offers. Also
// the write of an own client's row.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/store/sqlite.hpp"

namespace vantrel {

inline constexpr char kGoogleClientIdEnding[] = ".apps.googleusercontent.com";
inline constexpr char kCustomMailPresetName[] = "Another provider (type the servers)";

struct MailPresetInfo {
  std::string id;
  std::string name;
  std::string password_label;
  std::optional<std::string> password_url;
  std::string help;
  std::vector<std::pair<std::string, std::string>> regions;  // value, label
  bool typed_servers = false;
  bool certificate = false;
  std::uint16_t imap_port = 0;
  std::uint16_t smtp_port = 0;
  bool own_client_hint = false;
};

struct ProviderInfo {
  ProviderSpec spec;
  std::optional<std::vector<MailPresetInfo>> mail;
  std::optional<std::string> own_client_id;
  std::optional<std::string> own_client_project;
  bool own_client_has_secret = false;
  bool builtin_available = false;
  std::optional<ClientSource> client_source;
};

// "Unknown provider <id>." and the store's sentences.
std::expected<ProviderInfo, std::string> provider_entry(const AccountService& service, std::string_view provider);
OrderedJson write_provider_entry(const ProviderInfo& info);
// Every provider of the catalogue in its order; "jira" only once an account
// of it exists. The first failing entry fails the whole list.
std::expected<std::vector<ProviderInfo>, std::string> provider_entries(const AccountService& service,
                                                                       const std::vector<Account>& accounts);

// The digits before the first "-" of a Google client id, when it is one.
std::optional<std::string> google_project_number(std::string_view client_id);
// One to twenty digits.
bool is_google_project_number(std::string_view text);
// The visible presets in the sign-in's order, then the typed-servers one.
std::vector<MailPresetInfo> mail_sign_in_presets();

// Under the store lock: "pipelines store poisoned", "Pipelines are
// unavailable." or the database's text.
std::expected<void, std::string> save_oauth_client(PipelinesStore& store, std::string_view provider,
                                                   std::string_view client_id, bool has_secret);

}  // namespace vantrel
