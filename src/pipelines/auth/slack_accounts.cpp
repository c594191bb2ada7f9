/*
 * Turns three pasted Slack tokens into a stored account, new or already known. The tokens are
 * checked with Slack first, the result is matched against the stored accounts by subject, and only
 * then do the account and its serialised credential go to keep_pasted_account together. A failure
 * before that last call leaves nothing stored here.
 */
#include "pipelines/auth/slack_accounts.hpp"

#include <fmt/format.h>

#include "base/ids.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/auth/account_checks.hpp"
#include "pipelines/auth/bots.hpp"

namespace vantrel {

std::expected<Account, std::string> add_slack_account(const AccountService& service, std::string_view app_token,
                                                      std::string_view bot_token, std::string_view user_token,
                                                      const std::optional<std::string>& reconnect,
                                                      std::uint64_t now_ms) {
  auto spec = require_provider(service.providers(), "slack");
  if (!spec) return std::unexpected(spec.error());
  std::optional<Account> replaced;
  // `reconnect` only names the account the tokens are expected to match; which stored id is reused
  // is decided by the subject lookup further down.
  if (reconnect) {
    auto account = account_by_id(service, *reconnect);
    if (!account) return std::unexpected(account.error());
    replaced = std::move(*account);
  }
  const std::string base = spec->api_bases.empty() ? std::string(kSlackPublicApi) : spec->api_bases.front();
  auto checked = check_slack_tokens(service.http(), base, app_token, bot_token, user_token);
  if (!checked) return std::unexpected(checked.error());
  if (replaced && replaced->subject != checked->subject) {
    return std::unexpected(fmt::format(kSlackSomeoneElse, replaced->display_name));
  }
  std::optional<std::string> avatar;
  if (checked->picture) avatar = fetch_picture_data_url(*checked->picture, service.http());

  std::optional<Account> existing;
  {
    auto access = service.store().access_brief();
    if (!access) return std::unexpected(access.error());
    auto found = query_account_by_subject(access->db(), "slack", checked->subject);
    if (!found) return std::unexpected(found.error());
    existing = std::move(*found);
  }
  Account account;
  // Tokens for a subject that is already stored update that account under its old id and creation
  // time, even without `reconnect`, so no duplicate arises.
  account.id = existing ? existing->id : new_id();
  account.provider = "slack";
  account.subject = checked->subject;
  account.display_name = checked->name;
  account.email = checked->label;
  // When Slack gave no picture or fetching it failed, the earlier avatar stays.
  account.avatar = avatar ? std::move(avatar) : (existing ? existing->avatar : std::nullopt);
  account.scopes = checked->scopes;
  account.client_id = kSlackAppTokens;
  account.created_ms = existing ? existing->created_ms : now_ms;
  account.updated_ms = account.last_refreshed_ms = account.signed_in_ms = now_ms;

  std::string secret;
  try {
    secret = slack_credential_json(checked->credential);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return keep_pasted_account(service, std::move(account), secret);
}

}  // namespace vantrel
