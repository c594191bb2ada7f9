/*
 * Checks how error answers from services become sentences for the user, HTTP-like statuses and
 * waiting times. The functions under test work only on the values passed in, so each test is a
 * table of answers beside the expected results. Slack, Telegram and Jira are given a code or
 * description already taken from the answer, while discord_error takes the whole response and
 * returns either the parsed body or an error with sentence, status, body and wait. The last test
 * covers the small readers for numbers and headers, where letter case and range decide.
 */
#include "pipelines/accounts/service_errors.hpp"

#include <gtest/gtest.h>

#include "pipelines/accounts/accounts.hpp"

namespace vantrel {
namespace {

// Throws on malformed text, so a typing mistake in a case stops its test. The text "null" gives
// the null value that stands for a body that wasn't JSON.
Json json(const char* text) { return Json::parse(text); }

TEST(ServiceWording, SlackCodes) {
  // Only the display name is filled in; it appears in the sentences about refused tokens.
  Account account;
  account.display_name = "Acme workspace";
  // Slack usually reports a failure with HTTP 200 and a code in the body, so the status is worked
  // out from the code. user_token changes who is said not to see the channel, you or the app. An
  // empty "needed" reads like a missing one. Codes match by exact case, so "Invalid_Auth" is
  // unknown: it is quoted as it came and gets 400 instead of 401.
  const struct {
    const char* code;
    const char* answer;
    bool user_token;
    const char* sentence;
    std::uint16_t status;
  } cases[] = {
      {"ratelimited", "{}", false, "Slack said: ratelimited", 429},
      {"missing_scope", R"({"needed":"chat:write"})", false,
       "Your Slack app hasn't allowed this (chat:write). Click \"Allow in Slack\" on the pipeline.", 403},
      {"missing_scope", R"({"needed":""})", false,
       "Your Slack app hasn't allowed this. Click \"Allow in Slack\" on the pipeline.", 403},
      {"missing_scope", "{}", false, "Your Slack app hasn't allowed this. Click \"Allow in Slack\" on the pipeline.",
       403},
      {"account_inactive", "{}", false,
       "Slack didn't accept Acme workspace's tokens. Paste new ones in Pipelines → Accounts.", 401},
      {"invalid_auth", "{}", true, "Slack didn't accept Acme workspace's tokens. Paste new ones in Pipelines → Accounts.",
       401},
      {"channel_not_found", "{}", true, "Slack can't find that channel, or you can't see it.", 404},
      {"channel_not_found", "{}", false, "Slack can't find that channel, or the Vantrel app can't see it.", 404},
      {"not_in_channel", "{}", false, "The Vantrel app isn't in that channel. In Slack, type /invite @vantrel there.",
       403},
      {"is_archived", "{}", false, "That channel is archived.", 403},
      {"users_not_found", "{}", false, "Slack can't find that person.", 400},
      {"thread_not_found", "{}", false, "Slack can't find that message.", 404},
      {"no_text", "{}", false, "There's nothing to post.", 400},
      {"too_long", "{}", false, "That status is over Slack's 100 characters.", 400},
      {"invalid_name", "{}", false, "Slack doesn't know that emoji name.", 400},
      {"msg_too_long", "{}", false, "That message is too long for Slack.", 400},
      {"already_reacted", "{}", false, "That reaction is already there.", 400},
      {"profile_set_failed", "{}", false, "Slack wouldn't change the status.", 400},
      {"internal_error", "{}", false, "Slack said: internal_error", 503},
      {"Invalid_Auth", "{}", false, "Slack said: Invalid_Auth", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slack_error_text(c.code, json(c.answer), account, c.user_token), c.sentence) << c.code;
    EXPECT_EQ(slack_error_status(c.code), c.status) << c.code;
  }
  // The code is compared by exact case here as well, in line with the table above.
  EXPECT_TRUE(is_slack_auth_error("token_expired"));
  EXPECT_FALSE(is_slack_auth_error("Token_expired"));
}

TEST(ServiceWording, DiscordAnswers) {
  // wait is in milliseconds, while Discord gives seconds: 0.25 in the body becomes 250 and "1.5"
  // in the header becomes 1500. Header text that isn't a clean number gives no wait, but a
  // negative number in the body gives 0. A code without a sentence of its own, such as -5, falls
  // back to Discord's message, and a body that isn't JSON falls back to the HTTP status.
  const struct {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* body;
    const char* sentence;
    std::optional<std::uint64_t> wait;
  } cases[] = {
      {401, {}, "", "Discord didn't accept the bot's token (it was reset). Paste the new one in Pipelines → Accounts.",
       std::nullopt},
      {400, {}, R"({"code":50035,"message":"Invalid Form Body"})", "Discord refused the message: Invalid Form Body",
       std::nullopt},
      {403, {}, R"({"code":50013,"message":"Missing Permissions"})",
       "The bot isn't allowed to do that in this channel (check its role's permissions).", std::nullopt},
      {404, {}, R"({"code":10015,"message":"Unknown Webhook"})",
       "That webhook was deleted in Discord. Make a new one and paste its URL in Pipelines → Accounts.", std::nullopt},
      {429, {}, R"({"message":"You are being rate limited.","retry_after":0.25})", "Discord asked Vantrel to slow down",
       250},
      {429, {{"retry-after", "1.5"}}, "", "Discord asked Vantrel to slow down", 1500},
      {429, {{"retry-after", "soon"}}, "", "Discord asked Vantrel to slow down", std::nullopt},
      {429, {{"retry-after", "2\x80"}}, "", "Discord asked Vantrel to slow down", std::nullopt},
      {429, {}, R"({"retry_after":-3})", "Discord asked Vantrel to slow down", 0},
      {400, {}, R"({"code":-5,"message":"Odd"})", "Discord said: Odd", std::nullopt},
      {502, {}, "<html>bad gateway</html>", "Discord answered HTTP 502", std::nullopt},
  };
  for (const auto& c : cases) {
    HttpResponse answer{c.status, c.headers, c.body};
    auto read = discord_error(answer);
    // Must hold before the lines below, because error() may only be read when there is no value.
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error().sentence, c.sentence) << c.body;
    EXPECT_EQ(read.error().status, c.status) << c.body;
    // The first header is added to the failure message because several 429 cases have an empty
    // body and would look the same.
    EXPECT_EQ(read.error().wait_ms, c.wait) << c.body << " " << (c.headers.empty() ? "" : c.headers[0].second);
  }
  // On success the parsed body itself is the result, so callers don't parse the answer a second
  // time.
  auto ok = discord_error(HttpResponse{200, {}, R"({"id":"1"})"});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["id"], "1");
  // The code alone is enough for the sentence, without any message. The parsed body stays in the
  // error for callers that need more than the sentence.
  auto body = discord_error(HttpResponse{404, {}, R"({"code":10003})"});
  EXPECT_EQ(body.error().sentence, "Discord can't find that channel.");
  EXPECT_EQ(body.error().body, json(R"({"code":10003})"));
}

TEST(ServiceWording, TelegramDescriptions) {
  // Both the status and the description can decide. Each 409 case gives the sentence about another
  // program, even where the description speaks of a webhook; at 400 the webhook wording gets its
  // own sentence. Descriptions match whatever their letter case, as the ones in capitals show. An
  // unknown description is quoted unchanged, including letters outside ASCII, and an empty one
  // leaves only the HTTP status.
  const struct {
    std::uint16_t status;
    const char* description;
    const char* sentence;
  } cases[] = {
      {403, "Forbidden: bot was blocked by the user", "That person blocked the bot in Telegram."},
      {409, "", "Another program (or another Vantrel) is reading this bot's messages. Only one can at a time: stop the "
                "other one, or make a separate bot for it."},
      {400, "Conflict: TERMINATED BY OTHER GETUPDATES request",
       "Another program (or another Vantrel) is reading this bot's messages. Only one can at a time: stop the other "
       "one, or make a separate bot for it."},
      {429, "Too Many Requests: retry after 5", "Telegram asked Vantrel to slow down"},
      {401, "", "Telegram didn't accept the bot's token (it was changed or revoked in @BotFather). Paste the new one in "
                "Pipelines → Accounts."},
      {400, "Bad Request: chat not found",
       "Telegram can't find that chat. Bots can't write first: the person must open the bot and press Start (or add it "
       "to the group)."},
      {400, "Bad Request: not enough rights to send text messages",
       "The bot isn't allowed to post there. Make it an admin of the channel, or allow it to send messages."},
      {400, "Bad Request: message text is empty", "There's nothing to send."},
      {409, "Conflict: can't use getUpdates method while webhook is active",
       "Another program (or another Vantrel) is reading this bot's messages. Only one can at a time: stop the other "
       "one, or make a separate bot for it."},
      {400, "Conflict: WEBHOOK IS ACTIVE",
       "This bot sends its messages to a webhook (another program set one up), so Vantrel can't read them. Remove the "
       "webhook, or make a new bot for Vantrel."},
      {400, "Bad Request: Ünknown thing", "Telegram said: Bad Request: Ünknown thing"},
      {500, "", "Telegram answered HTTP 500"},
  };
  for (const auto& c : cases) EXPECT_EQ(telegram_error_text(c.status, c.description), c.sentence) << c.description;
}

TEST(ServiceWording, JiraAndMeta) {
  // The reason may stand anywhere in a comma-separated list, but only in capitals: the lower-case
  // text below gets the ordinary sentence, as does no reason at all.
  EXPECT_EQ(jira_auth_error_text("AUTHENTICATED_FAILED, AUTHENTICATION_DENIED"),
            "Jira wants you to sign in in your browser once (after several failed tries it asks for a CAPTCHA), then "
            "paste the token again.");
  const std::string refused =
      "Jira no longer accepts this email and API token (the token expired, was revoked, or the email doesn't match). "
      "Make a new token and paste it.";
  EXPECT_EQ(jira_auth_error_text("authentication_denied"), refused);
  EXPECT_EQ(jira_auth_error_text(std::nullopt), refused);
  // Here letter case doesn't matter, but only "message" is looked at; the same words under
  // "errorMessages" don't count.
  EXPECT_TRUE(is_scope_mismatch(json(R"({"message":"Unauthorized; SCOPE DOES NOT MATCH"})")));
  EXPECT_FALSE(is_scope_mismatch(json(R"({"message":""})")));
  EXPECT_FALSE(is_scope_mismatch(json(R"({"errorMessages":["scope does not match"]})")));
  // The codes form a set, not a range: 4 and 131056 belong to it, 5 between them does not.
  EXPECT_TRUE(is_meta_rate_limit_code(4));
  EXPECT_TRUE(is_meta_rate_limit_code(131056));
  EXPECT_FALSE(is_meta_rate_limit_code(5));
}

TEST(ServiceWording, ServiceMessages) {
  // The first known member that is present decides, even when its type is wrong: an error.message
  // of 5 gives nothing although "message" holds "x". From a list of errors the first one is taken.
  // The raw body is used only when the answer wasn't JSON, which is why "short" is ignored beside
  // {"detail":"x"}. It is trimmed first, and HTML or blank text gives no message.
  const struct {
    const char* answer;  // JSON, or null for a body that was not JSON
    const char* body;
    std::optional<std::string> message;
  } cases[] = {
      {R"({"error":{"code":403,"message":"Gmail API has not been used"}})", "", "Gmail API has not been used"},
      {R"({"error":{"code":403,"message":5},"message":"x"})", "", std::nullopt},
      {R"({"errors":[{"message":"first"},{"message":"second"}]})", "", "first"},
      {R"({"message":"plain"})", "", "plain"},
      {R"({"message":7,"error":"e"})", "", std::nullopt},
      {R"({"error":"invalid_grant"})", "", "invalid_grant"},
      {R"({"detail":"x"})", "short", std::nullopt},
      {"null", "  Service Unavailable \n", "Service Unavailable"},
      {"null", "<html><body>502</body></html>", std::nullopt},
      {"null", "   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(service_error_message(json(c.answer), c.body), c.message) << c.answer;
  // A plain body of up to 300 characters is passed on whole; one character more and it is dropped,
  // not shortened. Json() is null, just like the "null" cases above.
  EXPECT_EQ(service_error_message(Json(), std::string(301, 'x')), std::nullopt);
  EXPECT_EQ(service_error_message(Json(), std::string(300, 'x')), std::string(300, 'x'));
}

TEST(ServiceWording, GmailApiSwitchedOff) {
  // The list also holds a bare 5 and an object whose reason is a number. Both must be skipped
  // without an exception, leaving just the one text reason.
  const Json disabled = json(R"({"error":{"details":[{"reason":"SERVICE_DISABLED"},5,{"reason":7}]}})");
  // The second shape of the same failure: the reason sits under "errors" instead of "details" and
  // has another name.
  const Json not_configured = json(R"({"error":{"errors":[{"reason":"accessNotConfigured"}]}})");
  EXPECT_EQ(error_reasons(disabled, "details"), (std::vector<std::string>{"SERVICE_DISABLED"}));
  EXPECT_TRUE(is_gmail_api_disabled(disabled, "https://gmail.googleapis.com/gmail/v1/users/me/messages"));
  EXPECT_TRUE(is_gmail_api_disabled(not_configured, "https://www.googleapis.com/gmail/v1/users/me"));
  EXPECT_FALSE(is_gmail_api_disabled(not_configured, "https://www.googleapis.com/drive/v3/files"));
  EXPECT_FALSE(is_gmail_api_disabled(json(R"({"error":{}})"), "https://gmail.googleapis.com/x"));
  EXPECT_FALSE(is_gmail_api_disabled(disabled, "not an address"));
}

TEST(ServiceWording, SharedReaders) {
  // One leading plus is allowed, but it needs digits after it. A minus or a leading space is
  // refused.
  EXPECT_EQ(parse_unsigned("+12"), 12u);
  EXPECT_EQ(parse_unsigned("-1"), std::nullopt);
  EXPECT_EQ(parse_unsigned(""), std::nullopt);
  EXPECT_EQ(parse_unsigned("+"), std::nullopt);
  EXPECT_EQ(parse_unsigned(" 1"), std::nullopt);
  // This is the largest 64-bit value; the next number up must give nothing instead of wrapping
  // round to 0.
  EXPECT_EQ(parse_unsigned("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_unsigned("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_unsigned(std::nullopt), std::nullopt);

  // The third number is 2^63, one more than a signed 64-bit integer can hold, so it is refused
  // rather than turned negative. 1.0 is refused as well, because JSON numbers with a decimal point
  // are read as floating point.
  const Json values = json(R"([5, -5, 9223372036854775808, 1.0, "5"])");
  EXPECT_EQ(json_integer(&values[0]), 5);
  EXPECT_EQ(json_integer(&values[1]), -5);
  EXPECT_EQ(json_integer(&values[2]), std::nullopt);
  EXPECT_EQ(json_integer(&values[3]), std::nullopt);
  EXPECT_EQ(json_integer(&values[4]), std::nullopt);
  // A null pointer is allowed, so the result of a member lookup that found nothing can be passed
  // straight in.
  EXPECT_EQ(json_integer(nullptr), std::nullopt);

  // The two names differ only in case and the second value is expected, so header_value compares
  // names exactly and passes over the first.
  const HttpHeaders request{{"x-vantrel-tenant", "t1"}, {"X-Vantrel-Tenant", "t2"}};
  EXPECT_EQ(header_value(request, "X-Vantrel-Tenant"), "t2");
  EXPECT_EQ(header_value(request, "x-other"), std::nullopt);

  // In contrast to header_value, text_headers finds names in any case and returns them spelled as
  // they were asked for, so "etag" comes back as "ETag". The link value is left out because it
  // ends in bytes outside ASCII. An empty value is kept, while a missing header adds no entry.
  const HttpHeaders answer{{"etag", "\"v1\""}, {"link", "<https://x>; rel=\"next\"\xC3\xA9"}, {"x-empty", ""}};
  EXPECT_EQ(text_headers(answer, {"ETag", "Link", "x-empty", "x-missing"}),
            (HttpHeaders{{"ETag", "\"v1\""}, {"x-empty", ""}}));
}

}  // namespace
}  // namespace vantrel
