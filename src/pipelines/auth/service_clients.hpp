// One small client per chat or ticket service whose tokens don't fit the
// general pasted-token check (Slack, Telegram, Discord, Jira), and the lookups
// that fetch such an account with its stored credential. None of them waits or
// tries again: a wait the service asks for goes back to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/url.hpp"
#include "net/http_client.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/accounts/service_errors.hpp"
#include "pipelines/auth/token_checks.hpp"
#include "pipelines/kinds/requests.hpp"

namespace vantrel {

struct ServiceFailure {
  std::string message;  // a sentence, or Slack's own error code
  std::uint16_t status = 0;
  std::optional<std::uint64_t> wait_ms;

  friend bool operator==(const ServiceFailure&, const ServiceFailure&) = default;
};

struct SlackReply {
  Json body;
  std::vector<std::string> scopes;  // from x-oauth-scopes
};

struct JiraReply {
  std::optional<std::string> login_reason;
  std::uint16_t status = 0;
  Json body;
};

struct JiraSite {
  std::string host;
  std::string cloud_id;
  bool gateway = false;  // reached through Atlassian's API address
};

// Why an account lookup failed. `keyring` means the keychain couldn't answer:
// nothing may be retired or marked because of it. `sign_in_needed`: the
// account waits for the user to sign in again, so asking again can't help.
struct AccountFailure {
  std::string message;
  bool keyring = false;
  bool sign_in_needed = false;
};

inline constexpr char kJiraScopeSentence[] =
    "This Jira token's scopes don't allow that. Make a token with the scopes read:jira-user, read:jira-work and "
    "write:jira-work, and paste it in Pipelines → Accounts.";

std::expected<SlackReply, ServiceFailure> slack_api_request(const HttpClient& http, std::string_view api_base,
                                                            std::string_view method, std::string_view token,
                                                            const std::vector<std::pair<std::string, std::string>>& form);
std::expected<Json, ServiceFailure> telegram_api_request(const HttpClient& http, std::chrono::milliseconds timeout,
                                                         std::string_view api_base, std::string_view token,
                                                         std::string_view method, const Json& body);
DiscordAnswer check_discord_bot(const HttpClient& http, std::string_view api_base, std::string_view token,
                                std::string_view path);
std::expected<JiraReply, std::string> jira_request(const HttpClient& http, std::string_view address,
                                                   const std::optional<std::string>& gateway,
                                                   const std::optional<std::string>& authorization);
std::expected<Profile, CheckFailure> jira_myself(const HttpClient& http, std::string_view site_base,
                                                 std::string_view email_and_token,
                                                 const std::optional<std::string>& gateway);
// What Jira's "myself" answer says about the token.
std::expected<Profile, CheckFailure> read_jira_myself(const JiraReply& reply);

std::expected<std::pair<Account, SlackCredential>, AccountFailure> slack_credential_for(const AccountService& service,
                                                                                       std::string_view account_id);
std::expected<std::pair<Account, BotCredential>, AccountFailure> bot_credential_for(const AccountService& service,
                                                                                   std::string_view account_id);
std::expected<JiraCredential, AccountFailure> jira_credential_for(const SecretStore& secrets,
                                                                 std::string_view account_id);

std::string jira_site_base(const JiraSite& site);
bool is_jira_site_url(const JiraSite& site, const Url& address);

std::vector<nodes::MultipartPart> copy_parts_replacing(const std::vector<nodes::MultipartPart>& parts,
                                                       std::string_view name, std::string_view data);

std::optional<std::string> with_leading_space(const std::optional<std::string>& text);

}  // namespace vantrel
