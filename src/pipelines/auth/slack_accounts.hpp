// A Slack account from the three tokens of the user's own Slack app, checked
// together with Slack and kept as one credential.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pipelines/accounts/accounts.hpp"

namespace vantrel {

class AccountService;

inline constexpr char kSlackSomeoneElse[] = "Those tokens are for someone else (or another workspace), not {}.";

std::expected<Account, std::string> add_slack_account(const AccountService& service, std::string_view app_token,
                                                      std::string_view bot_token, std::string_view user_token,
                                                      const std::optional<std::string>& reconnect,
                                                      std::uint64_t now_ms);

}  // namespace vantrel
