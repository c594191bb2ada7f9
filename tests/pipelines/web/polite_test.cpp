/*
 * Checks the rules by which web pages are fetched considerately: how typed addresses are read,
 * which headers go out and how answers turn into waits or sentences. The first tests take one
 * reading function each, mostly as tables of input and expected result, and pass a fixed time
 * where dates matter. The pacing test then joins them: a failure built from an answer goes into a
 * CheckPacing, and the gate is asked at later times whether to fetch, stay quiet or repeat the
 * failure. Its steps share that one state, so their order matters.
 */
#include "pipelines/web/polite.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantrel {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT

WebResponse answer(std::uint16_t status, WebHeaders headers = {}, std::string body = "") {
  WebResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

TEST(Polite, WebAddressesAsTyped) {
  struct Case {
    std::string typed;
    // The normalized address when ok is true, otherwise the sentence shown to the user.
    std::string text_or_sentence;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"  example.com ", "https://example.com/", true},
      {"http://Example.COM:8080/a?b=1", "http://example.com:8080/a?b=1", true},
      {"", "Enter a website address.", false},
      {"   ", "Enter a website address.", false},
      {"ftp://example.com/x", "\"ftp://example.com/x\" isn't an http or https address.", false},
      {"http://", "\"http://\" isn't a web address.", false},
      {"https://bob:pw@example.com/", "Leave names and passwords out of the address; add a web credential instead.",
       false},
      {"bob@example.com", "Leave names and passwords out of the address; add a web credential instead.", false},
  };
  for (const auto& c : cases) {
    auto url = parse_web_address(c.typed);
    ASSERT_EQ(url.has_value(), c.ok) << c.typed;
    // The assertion above has already ended the test if success and ok disagree, so this reads
    // only the side of the result that exists.
    EXPECT_EQ(c.ok ? url->text : url.error(), c.text_or_sentence) << c.typed;
  }
}

TEST(Polite, ConditionalHeadersAndValidators) {
  // Header names match in any case and the first match wins, so "second" is ignored although its
  // name is in lower case.
  const Validators v = validators_from_headers({{"ETag", " \"v1\" "}, {"etag", "second"}, {"Last-Modified", "Mon"}});
  EXPECT_EQ(v.etag, " \"v1\" ");  // copied untrimmed
  EXPECT_EQ(v.last_modified, "Mon");
  auto request = with_accept_header(with_conditional_headers(watch_request("https://a.example/"), v), kPageAccept);
  EXPECT_EQ(request.headers, (WebHeaders{{"If-None-Match", " \"v1\" "}, {"If-Modified-Since", "Mon"},
                                         {"Accept", kPageAccept}}));
  EXPECT_TRUE(request.polite && request.follow_redirects && !request.public_only);
  EXPECT_EQ(request.max_bytes, 5'242'880u);
  // Empty validators add no header at all, not one with an empty value.
  EXPECT_EQ(with_conditional_headers(WebRequest{}, {}).headers.size(), 0u);

  EXPECT_EQ(write_validators(v).dump(), R"({"etag":" \"v1\" ","lastModified":"Mon"})");
  // Two stored forms are read: a pair with the ETag first and the date second, and an object,
  // where unknown keys are skipped and a missing one reads as empty.
  EXPECT_EQ(read_validators(Json::parse(R"(["e","m"])")).last_modified, "m");
  EXPECT_EQ(read_validators(Json::parse(R"({"etag":"e","x":1})")).etag, "e");
  EXPECT_EQ(read_validators(Json::parse(R"({"etag":"e","x":1})")).last_modified, "");
}

TEST(Polite, CacheMaxAge) {
  struct Case {
    WebHeaders headers;
    std::uint64_t ms;
  };
  // Header names match in any case, but the directive must be in lower case, so "Max-Age=30" gives
  // 0. An unreadable number is passed over for the next max-age: "max-age=abc, max-age=60" gives
  // 60 s, or 60'000 ms. A number too large to hold stops at UINT64_MAX instead of wrapping to a
  // short time.
  const std::vector<Case> cases = {
      {{{"Cache-Control", "public, max-age=7200"}}, 7'200'000},
      {{{"cache-control", "max-age=abc, max-age=60"}}, 60'000},
      {{{"Cache-Control", "no-cache"}, {"Cache-Control", "max-age=60"}}, 0},  // only the first header counts
      {{{"Cache-Control", "max-age= +30 "}}, 30'000},
      {{{"Cache-Control", "Max-Age=30"}}, 0},
      {{{"Cache-Control", "max-age=99999999999999999999"}}, UINT64_MAX},
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_max_age_ms(c.headers), c.ms);
}

TEST(Polite, RetryAfter) {
  struct Case {
    std::uint16_t status;
    std::string value;
    std::optional<std::uint64_t> wait;
  };
  // No value means no usable Retry-After, while 0 means a wait that is already over;
  // web_status_failure words the two differently. Dates are measured from kNow: 22:13:50 less
  // 22:13:20 is 30 s.
  const std::vector<Case> cases = {
      {429, "120", 120'000},
      {503, " +5 ", 5'000},
      {503, "Tue, 14 Nov 2023 22:13:50 GMT", 30'000},
      {503, "Tue, 14 Nov 2023 22:00:00 GMT", 0},  // already past
      {503, "Tuesday, 14-Nov-23 22:13:30 GMT", 10'000},
      {429, "soon", std::nullopt},
      {429, "+", std::nullopt},
      {429, "-5", std::nullopt},
      {500, "120", std::nullopt},  // only 429 and 503
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_after(answer(c.status, {{"Retry-After", c.value}}), kNow), c.wait) << c.status << " " << c.value;
  }
}

TEST(Polite, BrowserCheckPages) {
  struct Case {
    WebResponse response;
    bool check;
  };
  // Both the status and a sign in the answer are needed: the title on a 404 or the header on a 200
  // isn't enough. Title and header value match in any case.
  const std::vector<Case> cases = {
      {answer(503, {}, "<html><head><TITLE>Just a moment...</TITLE>"), true},
      {answer(403, {}, "<title>just a moment</title>"), true},
      {answer(404, {}, "<title>just a moment</title>"), false},
      {answer(200, {{"cf-mitigated", "challenge"}}), false},
      {answer(403, {{"CF-Mitigated", " Challenge "}}), true},
      {answer(429, {{"cf-mitigated", "no"}, {"cf-mitigated", "challenge"}}), false},  // the first one decides
      {answer(503, {}, std::string(4096, ' ') + "<title>just a moment"), false},       // past the first 4096 bytes
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(is_browser_check_page(cases[i].response), cases[i].check) << i;
}

TEST(Polite, StatusSentences) {
  struct Case {
    WebResponse response;
    std::string sentence;
    std::optional<std::uint64_t> wait;
  };
  // The browser check is looked for before the status, so the first 503 gets that sentence. A 429
  // asks for a wait only if it has a readable Retry-After; without one it gets the plain sentence.
  // A wait of 0 still counts as having asked.
  const std::vector<Case> cases = {
      {answer(503, {}, "<title>Just a moment</title>"), kBrowserCheckPage, std::nullopt},
      {answer(401), "The site refused Vantrel (401).", std::nullopt},
      {answer(403), "The site refused Vantrel (403).", std::nullopt},
      {answer(404), "The address isn't there any more (the site answered 404).", std::nullopt},
      {answer(410), "The address isn't there any more (the site answered 404).", std::nullopt},
      {answer(429, {{"Retry-After", "120"}}), "The site asked Vantrel to slow down (429); waiting as asked.", 120'000},
      {answer(503, {{"Retry-After", "Tue, 14 Nov 2023 22:00:00 GMT"}}),
       "The site asked Vantrel to slow down (503); waiting as asked.", 0},
      {answer(429), "The site answered 429.", std::nullopt},
      {answer(500), "The site answered 500.", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto failure = web_status_failure(c.response, kNow);
    EXPECT_EQ(failure.sentence, c.sentence) << c.response.status;
    EXPECT_EQ(failure.wait_ms, c.wait) << c.response.status;
    // An answer with a failing status is never retryable here, not even a 500; the retryable
    // failure below is a site that couldn't be reached.
    EXPECT_FALSE(failure.retryable);
  }
  EXPECT_TRUE(fetch_failure({"x couldn't be reached.", WebErrorKind::Failed}).retryable);
  EXPECT_FALSE(fetch_failure({"robots", WebErrorKind::Robots}).retryable);
}

TEST(Polite, TextHashAndIntervals) {
  // The hash is the first 16 hex digits, taken after trimming, so a change in outer white space
  // alone doesn't count as a new page.
  EXPECT_EQ(text_hash("  hello \n"), "2cf24dba5fb0a30e");  // SHA-256("hello")
  EXPECT_EQ(text_hash(""), "e3b0c44298fc1c14");
  struct Case {
    Json settings;
    std::uint64_t ms;
  };
  // The setting must be a string of digits, with a leading plus allowed. "5" is raised to the
  // 15-minute minimum; the JSON number 90 and "1h" fall back to the default of 60 minutes.
  const std::vector<Case> cases = {
      {Json{{"every", "5"}}, 15 * 60'000},  {Json{{"every", "+90"}}, 90 * 60'000}, {Json::object(), 60 * 60'000},
      {Json{{"every", 90}}, 60 * 60'000},   {Json{{"every", "1h"}}, 60 * 60'000},  {Json{{"every", ""}}, 60 * 60'000},
  };
  for (const auto& c : cases) EXPECT_EQ(web_check_interval(c.settings, 60), c.ms) << c.settings.dump();
  EXPECT_EQ(web_check_interval(Json::object(), 30), 30 * 60'000u);
}

TEST(Polite, PacingAfterAnswersAndFailures) {
  constexpr std::uint64_t kInterval = 15 * 60'000;
  constexpr std::uint16_t kMiddle = 32768;  // what a failing entropy source gives
  // The random value moves the time by up to a tenth either way: 900'000 ms becomes 810'000 at 0
  // and 990'000 at 65535.
  EXPECT_EQ(spread(kNow, kInterval, 0), kNow + kInterval * 9 / 10);
  EXPECT_EQ(spread(kNow, kInterval, 65535), kNow + kInterval * 11 / 10);
  // Multiplied before dividing, or the whole-number division would give 0. The middle value adds
  // 90'001 to 810'000, so the check comes 900'001 ms after kNow.
  EXPECT_EQ(spread(kNow, kInterval, kMiddle), kNow + kInterval * 9 / 10 + 32768 * (kInterval / 5) / 65535);

  CheckPacing pacing;
  EXPECT_TRUE(std::holds_alternative<GateFetch>(web_check_gate(pacing, kNow)));  // new: due at once

  // A site that says its page stays fresh for two hours is read every two hours.
  paced_after_content(pacing, kNow, kInterval, 7'200'000, kMiddle);
  // The longer of the interval and the page's own freshness is used, here two hours over 15
  // minutes; the next call shows the limit of a day.
  EXPECT_EQ(pacing.next_due, spread(kNow, 7'200'000, kMiddle));
  EXPECT_TRUE(std::holds_alternative<GateNothing>(web_check_gate(pacing, kNow + 1)));
  paced_after_content(pacing, kNow, kInterval, UINT64_MAX, kMiddle);
  EXPECT_EQ(pacing.next_due, spread(kNow, kDayMs, kMiddle));

  // A 429 with Retry-After 120: held sentence, no fetch before the wait ends.
  const auto slow = web_status_failure(answer(429, {{"Retry-After", "120"}}), kNow);
  paced_after_failure(pacing, kNow, kInterval, slow, kMiddle);
  EXPECT_EQ(pacing.failures, 1u);
  EXPECT_EQ(pacing.wait_until, kNow + 120'000);
  EXPECT_GE(pacing.next_due, kNow + 120'000);
  // One failure doubles the interval to 30 minutes. That is longer than the two minutes asked for,
  // so the back-off sets the next check.
  EXPECT_EQ(pacing.next_due, spread(kNow, 2 * kInterval, kMiddle));
  auto gate = web_check_gate(pacing, kNow + 60'000);
  ASSERT_TRUE(std::holds_alternative<GateFail>(gate));
  EXPECT_EQ(std::get<GateFail>(gate).sentence, "The site asked Vantrel to slow down (429); waiting as asked.");
  // After the wait, before next due: the held sentence again.
  gate = web_check_gate(pacing, kNow + 130'000);
  ASSERT_TRUE(std::holds_alternative<GateFail>(gate));

  // A wait far beyond a day is cut to a day.
  CheckPacing long_wait;
  paced_after_failure(long_wait, kNow, kInterval, {"wait", 10 * kDayMs, false}, kMiddle);
  EXPECT_EQ(long_wait.wait_until, kNow + kDayMs);
  // A wait is running but no failure is held, so the gate has to fall back to a general sentence.
  EXPECT_TRUE(std::holds_alternative<GateFail>(web_check_gate(CheckPacing{kNow + 5, std::nullopt, 0, 0}, kNow)));
  EXPECT_EQ(std::get<GateFail>(web_check_gate(CheckPacing{kNow + 5, std::nullopt, 0, 0}, kNow)).sentence,
            "The site asked Vantrel to wait.");

  // From the seventh failure in a row the back-off is a day (15 min × 128 > 1 day).
  CheckPacing failing;
  const WebFetchFailure down{"x couldn't be reached.", std::nullopt, true};
  // Each failure doubles the interval: the sixth gives 15 × 64 = 960 minutes, still under a day,
  // and the seventh 1920, which is cut to 1440.
  for (int i = 1; i <= 7; ++i) paced_after_failure(failing, kNow, kInterval, down, kMiddle);
  EXPECT_EQ(failing.next_due, spread(kNow, kDayMs, kMiddle));
  EXPECT_EQ(failing.wait_until, std::nullopt);
  // The count stays at its maximum; wrapping to 0 would make a long-failing site look healthy.
  failing.failures = UINT32_MAX;
  paced_after_failure(failing, kNow, kInterval, down, kMiddle);
  EXPECT_EQ(failing.failures, UINT32_MAX);

  // An unchanged page is a success: it clears the count and the held failure, and the plain
  // interval applies again.
  paced_after_not_modified(failing, kNow, kInterval, kMiddle);
  EXPECT_EQ(failing.failures, 0u);
  EXPECT_EQ(failing.held_failure, std::nullopt);
  EXPECT_EQ(failing.next_due, spread(kNow, kInterval, kMiddle));
}

}  // namespace
}  // namespace vantrel
