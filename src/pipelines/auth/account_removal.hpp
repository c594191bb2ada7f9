// Letting go of an account: ending what can be ended of its sign-in at the
// service, then its keyring item, then its row, and moving the steps of a
// Google sign-in to the address's other sign-in. A revocation that fails
// removes nothing unless the user insists.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "net/http_client.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/kinds/set_once.hpp"

namespace vantrel {

inline constexpr char kRevokeFailedMarker[] = "REVOKE_FAILED: ";
inline constexpr char kNoSignInLeft[] = "There was no sign-in left to revoke.";
// A silent revocation endpoint must not hold the removal for ever.
inline constexpr std::chrono::seconds kRevokeLimit{30};
inline constexpr std::chrono::seconds kSsoLogoutLimit{20};

enum class RevokeOutcome { revoked, already_signed_out, not_revocable };

// RFC 7009 at the provider's revocation address; a sentence when it failed.
std::expected<RevokeOutcome, std::string> revoke_oauth_token(std::string_view token,
                                                             const std::optional<OwnClient>& client,
                                                             const HttpClient& http, const ProviderSpec& spec,
                                                             std::chrono::milliseconds limit = kRevokeLimit);
// Slack's auth.revoke: whether Slack said revoked; a token it no longer takes is no failure.
std::expected<bool, std::string> revoke_slack_token(const HttpClient& http, std::string_view api_base,
                                                    std::string_view token);
// Where the user can end a mail password's access.
std::string mail_removal_note(const SecretStore& secrets, std::string_view account_id);

struct RemovalAnswer {
  bool revoked = false;
  std::optional<std::string> note;
};
OrderedJson removal_answer_json(const RemovalAnswer& answer);

// What the removal tells the rest of the program.
struct RemovalHooks {
  // After steps moved to the successor, with no lock held.
  std::function<void()> steps_moved;
  std::chrono::milliseconds revoke_limit = kRevokeLimit;
};

// Drops the settings choices fetched with an account; empty until the
// choices cache exists.
SetOnce<std::function<void(std::string_view account_id)>>& account_choices_forgetter();

std::expected<RemovalAnswer, std::string> remove_account(const AccountService& service, std::string_view id,
                                                         bool force, const RemovalHooks& hooks = {});

}  // namespace vantrel
