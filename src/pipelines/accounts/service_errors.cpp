/*
 * Reads the failure answers of Slack, Discord, Telegram, Jira, Google and Meta, and turns them
 * into sentences for the user or into facts a caller can act on, such as a status, a wait or a yes
 * or no. The functions keep no state, so each result depends on the arguments alone and no call
 * has to come before another. Discord has the longest path: one function takes the raw HTTP
 * answer, parses header and body, and hands the pieces to the wording and wait functions. The
 * small JSON readers treat a missing member and one of the wrong type alike, as absent, so odd
 * answers fall through to more general wording. The last functions pick and clean header values.
 */
#include "pipelines/accounts/service_errors.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/kinds/text_helpers.hpp"

namespace vantrel {
namespace {
namespace wording_detail {

bool one_of(std::string_view code, std::initializer_list<std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The pointer points into `value`, so it is good only while that document lives and isn't changed.
// A `value` that isn't an object gives null, which lets callers pass any parsed answer.
const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& value, std::string_view name) {
  const Json* m = member(value, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// A decimal number of seconds as Retry-After or retry_after give it.
std::optional<double> seconds_from_text(std::string_view text) {
  // from_chars takes a minus sign but no plus, so one leading plus is dropped by hand.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "1.5" gives 1.5, while "5s" or a Retry-After written as a
  // date gives none. "inf" and "nan" do parse, and whole_ms_up deals with them.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Rounds up so that the wait is never shorter than asked: 0.0004 s is 0.4 ms and becomes 1. NaN,
// zero and negative seconds become 0.
std::uint64_t whole_ms_up(double seconds) {
  if (std::isnan(seconds) || seconds <= 0) return 0;
  const double ms = std::ceil(seconds * 1000);
  // As a double this literal is 2^64. Casting that or anything larger, infinity included, to
  // uint64 is undefined, so such values stop at the maximum.
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The path of an address the URL parser accepts, or none.
std::optional<std::string> address_path(std::string_view address) {
  auto url = nodes::parse_url(address);
  if (!url) return std::nullopt;
  std::string_view text = url->text;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  // The 3 steps over "://", whose own slashes would otherwise be taken for the start of the path.
  // A text ending in "host/gmail/v1?alt=json" gives "/gmail/v1".
  const auto slash = text.find('/', scheme_end + 3);
  if (slash == std::string_view::npos) return std::string("/");
  const auto end = text.find_first_of("?#", slash);
  return std::string(text.substr(slash, end == std::string_view::npos ? text.npos : end - slash));
}

std::optional<std::string> parsed_host(std::string_view address) {
  auto url = nodes::parse_url(address);
  if (!url) return std::nullopt;
  return url->host;
}

}  // namespace wording_detail
}  // namespace

// Both the status and the sentence for a Slack code ask this list, so a code added here becomes a
// 401 and gets the "paste new ones" wording together.
bool is_slack_auth_error(std::string_view code) {
  return wording_detail::one_of(code,
                                {"not_authed", "invalid_auth", "token_revoked", "token_expired", "account_inactive"});
}

// Slack commonly reports a failure inside an HTTP 200 answer, so the status is derived from the
// error code instead. A code in none of the lists counts as 400.
std::uint16_t slack_error_status(std::string_view code) {
  using wording_detail::one_of;
  if (is_slack_auth_error(code)) return 401;
  if (one_of(code, {"missing_scope", "no_permission", "not_in_channel", "is_archived", "restricted_action",
                    "cant_invite_self", "not_allowed_token_type"})) {
    return 403;
  }
  if (one_of(code, {"channel_not_found", "message_not_found", "user_not_found", "thread_not_found", "file_not_found",
                    "no_item_specified"})) {
    return 404;
  }
  if (code == "ratelimited") return 429;
  if (one_of(code, {"fatal_error", "internal_error", "request_timeout", "service_unavailable"})) return 503;
  return 400;
}

// `answer` is read only for missing_scope, `account` only for the sign-in codes, and
// `used_user_token` only chooses who can't see the channel. A code without a sentence of its own
// is quoted as it is.
std::string slack_error_text(std::string_view code, const Json& answer, const Account& account, bool used_user_token) {
  if (code == "no_text") return "There's nothing to post.";
  if (code == "too_long") return "That status is over Slack's 100 characters.";
  if (code == "is_archived") return "That channel is archived.";
  if (code == "invalid_name") return "Slack doesn't know that emoji name.";
  if (code == "msg_too_long") return "That message is too long for Slack.";
  if (code == "missing_scope") {
    auto needed = wording_detail::text_member(answer, "needed");
    // With "needed" set to "chat:write" the sentence gets " (chat:write)". When it is absent,
    // empty or not text, nothing is inserted and the sentence still reads well.
    const std::string scope = needed && !needed->empty() ? fmt::format(" ({})", *needed) : "";
    return fmt::format("Your Slack app hasn't allowed this{}. Click \"Allow in Slack\" on the pipeline.", scope);
  }
  if (code == "not_in_channel") return "The Vantrel app isn't in that channel. In Slack, type /invite @vantrel there.";
  if (code == "user_not_found" || code == "users_not_found") return "Slack can't find that person.";
  if (code == "already_reacted") return "That reaction is already there.";
  if (code == "thread_not_found" || code == "message_not_found") return "Slack can't find that message.";
  if (code == "channel_not_found") {
    return fmt::format("Slack can't find that channel, or {} can't see it.", used_user_token ? "you" : "the Vantrel app");
  }
  if (code == "profile_set_failed") return "Slack wouldn't change the status.";
  if (is_slack_auth_error(code)) {
    return fmt::format("Slack didn't accept {}'s tokens. Paste new ones in Pipelines → Accounts.", account.display_name);
  }
  return fmt::format("Slack said: {}", code);
}

std::string discord_error_text(std::uint16_t status, std::int64_t code, std::string_view message) {
  // The code is tried before the status because it says more: a 403 with 50013 gets the permission
  // sentence, not "HTTP 403". Code 0 stands for no code, matches no case and leaves the choice to
  // the status and message.
  switch (code) {
    case 10003: return "Discord can't find that channel.";
    case 10008: return "Discord can't find that message.";
    case 10015:
      return "That webhook was deleted in Discord. Make a new one and paste its URL in Pipelines → Accounts.";
    case 50001: return "The bot can't see that channel. Add it to the server, and let it view the channel.";
    case 50007:
      return "Discord won't let the bot message you. You need to share a server with it, and allow direct messages "
             "from that server's members.";
    case 50013: return "The bot isn't allowed to do that in this channel (check its role's permissions).";
    case 50035: return fmt::format("Discord refused the message: {}", message);
    default: break;
  }
  if (code == 40001 || status == 401) {
    return "Discord didn't accept the bot's token (it was reset). Paste the new one in Pipelines → Accounts.";
  }
  if (status == 429) return "Discord asked Vantrel to slow down";
  if (!message.empty()) return fmt::format("Discord said: {}", message);
  return fmt::format("Discord answered HTTP {}", status);
}

// A numeric retry_after in the body wins over the header, which is used when the member is missing
// or isn't a number. None means no usable wait was given, which differs from a wait of 0. A body
// value of 1.5 gives 1500.
std::optional<std::uint64_t> discord_retry_after_ms(const Json& answer, const std::optional<std::string>& header) {
  std::optional<double> seconds;
  if (const Json* retry = wording_detail::member(answer, "retry_after"); retry && retry->is_number()) {
    seconds = retry->get<double>();
  } else if (header) {
    seconds = wording_detail::seconds_from_text(wording_detail::trim_ascii(*header));
  }
  if (!seconds) return std::nullopt;
  return wording_detail::whole_ms_up(*seconds);
}

DiscordAnswer discord_error(const HttpResponse& answer) {
  std::optional<std::string> retry_after;
  for (const auto& [name, value] : answer.headers) {
    if (ascii_lower(name) == "retry-after") {
      if (is_visible_header_text(value)) retry_after = value;
      // The first header of that name decides, even if its value was refused, so a later duplicate
      // is not looked at.
      break;
    }
  }
  // A body that doesn't parse becomes JSON null instead of an error. A 2xx answer with such a body
  // therefore still succeeds, holding null.
  Json body = parse_json(answer.body).value_or(Json());
  if (answer.status >= 200 && answer.status <= 299) return body;
  std::int64_t code = 0;
  // A missing, unreadable or negative code stays 0, which discord_error_text takes as no code.
  if (auto c = json_integer(wording_detail::member(body, "code")); c && *c >= 0) code = *c;
  const std::string message = wording_detail::text_member(body, "message").value_or("");
  const auto status = static_cast<std::uint16_t>(answer.status);
  DiscordFailure failure;
  failure.sentence = discord_error_text(status, code, message);
  failure.wait_ms = discord_retry_after_ms(body, retry_after);
  // The body is moved out last, since the wait above is still read from it. `message` is a copy
  // and isn't affected.
  failure.body = std::move(body);
  failure.status = status;
  return std::unexpected(std::move(failure));
}

std::string telegram_error_text(std::uint16_t status, std::string_view description) {
  const std::string lower = unicode_lower(description);
  // The search runs on the lower-cased description, so every text passed here must be lower case
  // to match. The fallback at the end quotes the description in its own spelling.
  auto contains = [&](std::string_view text) { return lower.find(text) != std::string::npos; };
  if (status == 401 || contains("unauthorized")) {
    return "Telegram didn't accept the bot's token (it was changed or revoked in @BotFather). Paste the new one in "
           "Pipelines → Accounts.";
  }
  if (contains("chat not found")) {
    return "Telegram can't find that chat. Bots can't write first: the person must open the bot and press Start (or "
           "add it to the group).";
  }
  if (contains("bot was blocked")) return "That person blocked the bot in Telegram.";
  if (contains("not enough rights") || contains("have no rights")) {
    return "The bot isn't allowed to post there. Make it an admin of the channel, or allow it to send messages.";
  }
  if (contains("message is too long")) return "That message is too long for Telegram.";
  if (contains("message text is empty")) return "There's nothing to send.";
  if (status == 409 || contains("terminated by other getupdates")) {
    return "Another program (or another Vantrel) is reading this bot's messages. Only one can at a time: stop the "
           "other one, or make a separate bot for it.";
  }
  if (contains("webhook is active")) {
    return "This bot sends its messages to a webhook (another program set one up), so Vantrel can't read them. "
           "Remove the webhook, or make a new bot for Vantrel.";
  }
  if (status == 429) return "Telegram asked Vantrel to slow down";
  if (!description.empty()) return fmt::format("Telegram said: {}", description);
  return fmt::format("Telegram answered HTTP {}", status);
}

std::string jira_auth_error_text(const std::optional<std::string>& login_reason) {
  // Looks for the marker anywhere in the value, so text around it does no harm. No reason at all
  // leads to the general sentence below.
  if (login_reason && login_reason->find("AUTHENTICATION_DENIED") != std::string::npos) {
    return "Jira wants you to sign in in your browser once (after several failed tries it asks for a CAPTCHA), then "
           "paste the token again.";
  }
  return "Jira no longer accepts this email and API token (the token expired, was revoked, or the email doesn't "
         "match). Make a new token and paste it.";
}

bool is_scope_mismatch(const Json& answer) {
  auto message = wording_detail::text_member(answer, "message");
  return message && !message->empty() && ascii_lower(*message).find("scope does not match") != std::string::npos;
}

std::optional<std::string> service_error_message(const Json& answer, std::string_view body) {
  // The nested places are tried in this order, and the first one present settles it:
  // {"error":{"message":5},"message":"x"} gives none, because the number isn't text and the search
  // stops there. Testing with contains first keeps at() from throwing.
  for (const char* pointer : {"/error/message", "/errors/0/message"}) {
    const Json::json_pointer at(pointer);
    if (!answer.contains(at)) continue;
    const Json& found = answer.at(at);
    if (found.is_string()) return found.get<std::string>();
    return std::nullopt;
  }
  if (answer.is_object()) {
    if (const Json* message = wording_detail::member(answer, "message")) {
      if (message->is_string()) return message->get<std::string>();
      return std::nullopt;
    }
    // Reached only without a "message" member, for answers such as {"error":"invalid_grant"},
    // which gives "invalid_grant".
    return wording_detail::text_member(answer, "error");
  }
  // Only a null answer lets the raw body speak; other JSON that isn't an object, such as a number,
  // has no message to offer.
  if (!answer.is_null()) return std::nullopt;
  const std::string text = to_valid_utf8(body);
  const std::string_view trimmed = trim_unicode_space(text);
  // Keeps out what can't serve as a sentence: blank text, markup pages starting with '<', and
  // anything over 300 bytes. The limit counts bytes, so text outside ASCII reaches it with fewer
  // characters.
  if (trimmed.empty() || trimmed.size() > 300 || trimmed.starts_with('<')) return std::nullopt;
  return std::string(trimmed);
}

// Collects error.<list_name>[].reason. Items without a text reason are skipped, so positions in
// the result needn't match those in the answer.
std::vector<std::string> error_reasons(const Json& answer, std::string_view list_name) {
  std::vector<std::string> reasons;
  const Json* error = wording_detail::member(answer, "error");
  const Json* list = error ? wording_detail::member(*error, list_name) : nullptr;
  if (!list || !list->is_array()) return reasons;
  for (const Json& item : *list) {
    if (auto reason = wording_detail::text_member(item, "reason")) reasons.push_back(std::move(*reason));
  }
  return reasons;
}

bool is_gmail_api_disabled(const Json& answer, std::string_view request_address) {
  auto has = [](const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
  };
  // Google names the same condition differently in its two error lists, so either one is enough.
  const bool disabled =
      has(error_reasons(answer, "details"), "SERVICE_DISABLED") || has(error_reasons(answer, "errors"), "accessNotConfigured");
  if (!disabled) return false;
  // The reasons above don't say which Google API is switched off, so the request's own address has
  // to show that it was Gmail. An address that doesn't parse gives false.
  auto host = wording_detail::parsed_host(request_address);
  auto path = wording_detail::address_path(request_address);
  if (!host || !path) return false;
  return *host == "gmail.googleapis.com" || path->starts_with("/gmail/");
}

bool is_meta_rate_limit_code(std::int64_t code) {
  switch (code) {
    case 4:
    case 17:
    case 32:
    case 613:
    case 80002:
    case 130429:
    case 131056: return true;
    default: return false;
  }
}

// Compares names exactly, unlike text_headers, so `name` must be spelled as in the list. Headers
// from text_headers carry the spelling that was asked for there. The first of several duplicates
// is returned.
std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_unsigned(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return parse_decimal_u64(*text);
}

// Takes null so that the result of a member lookup can be passed straight in.
std::optional<std::int64_t> json_integer(const Json* value) {
  if (!value) return std::nullopt;
  return json_i64(*value);
}

// Allows tab and the bytes 32 to 126, so control characters and every non-ASCII byte fail the
// value. An empty value passes.
bool is_visible_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

// The result follows the order and spelling of `names`, not those of the answer: asking for
// "Retry-After" finds "retry-after" and returns it as "Retry-After". Only the first match is
// considered, and if its value isn't visible text the name is left out.
HttpHeaders text_headers(const HttpHeaders& answer_headers, const std::vector<std::string>& names) {
  HttpHeaders out;
  for (const auto& name : names) {
    const std::string wanted = ascii_lower(name);
    for (const auto& [key, value] : answer_headers) {
      if (ascii_lower(key) != wanted) continue;
      if (is_visible_header_text(value)) out.emplace_back(name, value);
      break;
    }
  }
  return out;
}

// Empty pieces are dropped, so "a, ,b," gives "a" and "b", and an empty value gives an empty list.
// Quotes have no meaning here: a comma inside them splits too.
std::vector<std::string> comma_list(std::string_view value) {
  std::vector<std::string> pieces;
  for (;;) {
    const auto comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) pieces.emplace_back(piece);
    // Without a comma, substr above has already taken the whole rest, so this must end the loop
    // before npos + 1 is used as a length.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return pieces;
}

}  // namespace vantrel
