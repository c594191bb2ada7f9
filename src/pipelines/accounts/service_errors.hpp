// How services' refusals read for the user: one sentence that names the next
// thing to do, and an HTTP-like status that decides whether a step may try
// again. Also the small readers of answers that the request layer shares.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "net/http_client.hpp"

namespace vantrel {

struct Account;

// Slack.
bool is_slack_auth_error(std::string_view code);
std::uint16_t slack_error_status(std::string_view code);
std::string slack_error_text(std::string_view code, const Json& answer, const Account& account, bool used_user_token);

// Discord.
struct DiscordFailure {
  std::string sentence;
  std::optional<std::uint64_t> wait_ms;
  Json body;  // null when the body was not JSON
  std::uint16_t status = 0;
};
using DiscordAnswer = std::expected<Json, DiscordFailure>;

std::string discord_error_text(std::uint16_t status, std::int64_t code, std::string_view message);
std::optional<std::uint64_t> discord_retry_after_ms(const Json& answer, const std::optional<std::string>& header);
DiscordAnswer discord_error(const HttpResponse& answer);

// Telegram.
std::string telegram_error_text(std::uint16_t status, std::string_view description);

// Jira.
std::string jira_auth_error_text(const std::optional<std::string>& login_reason);
bool is_scope_mismatch(const Json& answer);

// Google and general answers.
std::optional<std::string> service_error_message(const Json& answer, std::string_view body);
std::vector<std::string> error_reasons(const Json& answer, std::string_view list_name);
bool is_gmail_api_disabled(const Json& answer, std::string_view request_address);

// Meta (Instagram, WhatsApp).
bool is_meta_rate_limit_code(std::int64_t code);

// Shared readers.
// The first pair named exactly `name`.
std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name);
// Digits with one optional leading "+", fitting 64 bits; nothing else.
std::optional<std::uint64_t> parse_unsigned(const std::optional<std::string_view>& text);
std::optional<std::int64_t> json_integer(const Json* value);
// For each name in order, the answer's header of that name when its value is
// visible ASCII (tabs allowed).
HttpHeaders text_headers(const HttpHeaders& answer_headers, const std::vector<std::string>& names);
// A comma-separated header value ("repo, gist"): pieces trimmed of blanks, empty ones dropped.
std::vector<std::string> comma_list(std::string_view value);
// Visible ASCII, spaces and tabs only.
bool is_visible_header_text(std::string_view value);

}  // namespace vantrel
