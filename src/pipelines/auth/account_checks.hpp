// Checking a stored account with its service: does the sign-in still work,
// and is it still the same person. Also who an OAuth token belongs to, an
// account's picture as a data: address, and the three Slack tokens' check.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/mailbox/session.hpp"

namespace vantrel {

inline constexpr char kDifferentAccount[] = "The provider returned a different account.";
inline constexpr char kSlackPublicApi[] = "https://slack.com/api/";
inline constexpr std::size_t kMaxPictureBytes = 262'144;
inline constexpr std::chrono::seconds kPictureLimit{10};
// User-info answers are small; a service that never stops doesn't hold the check.
inline constexpr std::chrono::seconds kProfileLimit{30};
inline constexpr std::size_t kMaxProfileBytes = std::size_t{1} << 20;

// "couldn't reach <name>: <error>", "<name> profile request failed (HTTP <status>)"
// or the JSON reader's text.
std::expected<Profile, std::string> fetch_oauth_profile(std::string_view token, const HttpClient& http,
                                                        const ProviderSpec& spec);
// "data:<type>;base64,<data>" for a PNG, GIF, JPEG or WebP of at most 256 KiB
// over https; none for anything else.
std::optional<std::string> fetch_picture_data_url(std::string_view address, const HttpClient& http);

struct SlackCheck {
  SlackCredential credential;
  std::string subject;  // "<workspace id>/<user id>"
  std::string label;
  std::string name;
  std::optional<std::string> picture;
  std::vector<std::string> scopes;
};

// The trimmed token, or the sentence that says what's wrong with it.
std::expected<std::string, std::string> check_slack_token_text(std::string_view text, std::string_view prefix,
                                                               std::string_view label);
std::expected<SlackCheck, std::string> check_slack_tokens(const HttpClient& http, std::string_view api_base,
                                                          std::string_view app_token, std::string_view bot_token,
                                                          std::string_view user_token);

// The account as read back after the check, or the sentence of what failed.
std::expected<Account, std::string> check_account(const AccountService& service, std::string_view id,
                                                  std::uint64_t now_ms, const ImapLimits& limits = {});

}  // namespace vantrel
