/*
 * Checks the helpers that build HTTP requests, send them through the pipeline host and turn
 * failures into step errors. Builders take a request, add to it and hand it back; request_json
 * then sends it for an account and returns either the answer or the HttpError as it came.
 * http_error_to_step_error decides whether the step may be tried again, and encode_path_segment
 * guards text placed in a URL path. The host is a fake with queued replies and a record of what
 * was sent, so nothing reaches the network.
 */
#include "pipelines/kinds/requests.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_pipeline_host.hpp"

namespace vantrel::nodes {
namespace {

TEST(FormPostRequest, LeavesOutEmptyValuesAndKeepsOrder) {
  // A pair with an empty value is dropped before the body is made, so the optional thread_ts can
  // be passed without a check by the caller. The remaining pairs keep their order.
  const HttpRequest r = form_post_request("https://slack.com/api/chat.postMessage",
                                          {{"channel", "C1"}, {"thread_ts", ""}, {"text", "hi"}});
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://slack.com/api/chat.postMessage");
  EXPECT_TRUE(r.query.empty());
  EXPECT_TRUE(r.headers.empty());
  EXPECT_FALSE(r.as_user);
  EXPECT_EQ(r.body, RequestBody(FormBody{{{"channel", "C1"}, {"text", "hi"}}}));

  // With no pairs, or with empty values alone, the body is still a form, just one without fields.
  // It does not fall back to the no-body state that a fresh request has.
  EXPECT_EQ(form_post_request("u", {}).body, RequestBody(FormBody{}));
  EXPECT_EQ(form_post_request("u", {{"a", ""}, {"b", ""}}).body, RequestBody(FormBody{}));
}

TEST(RequestBuilders, AppendPairsKeepingDuplicates) {
  HttpRequest r;
  // The request is moved in and the result assigned back, so a call whose result is ignored would
  // lose the added pair.
  r = with_query(std::move(r), "a", "1");
  r = with_query(std::move(r), "a", "2");
  r = with_header(std::move(r), "x-vantrel-tenant", "t1");
  // Adding the same name again does not replace the earlier value: both a=1 and a=2 are sent, in
  // the order they were added.
  EXPECT_EQ(r.query, (TextPairs{{"a", "1"}, {"a", "2"}}));
  EXPECT_EQ(r.headers, (TextPairs{{"x-vantrel-tenant", "t1"}}));
  EXPECT_EQ(r.method, "GET");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.body));
}

TEST(HttpErrorToStepError, RetriesOnlyWhatAnotherTryMayFix) {
  // The retryable statuses are 0, 408, 429 and 500 to 599. The others sit mostly right beside
  // those, such as 407 and 409, 428 and 430, 499 and 600, to catch a range that is one off.
  const std::vector<std::pair<std::uint16_t, bool>> statuses = {
      {0, true},    {408, true},  {429, true},  {500, true},  {503, true},  {599, true},
      {100, false}, {200, false}, {304, false}, {400, false}, {401, false}, {404, false},
      {407, false}, {409, false}, {428, false}, {430, false}, {499, false}, {600, false},
  };
  for (const auto& [status, retryable] : statuses) {
    // The wait is carried over whatever the verdict: a 404 with a wait of 5000 gives a step error
    // that has the 5000 and is still not retryable.
    for (const auto wait : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{5000}}) {
      HttpError error;
      error.status = status;
      error.wait = wait;
      error.message = "Slack answered HTTP " + std::to_string(status);
      error.body = Json{{"error", "x"}};
      EXPECT_EQ(http_error_to_step_error(error), (StepError{wait, error.message, retryable})) << status;
    }
  }
}

TEST(HttpErrorToStepError, LocalRefusalsAreNeverRetried) {
  for (const char* message : {kAccountsNotReady, kShuttingDown}) {
    // A refusal made on this side keeps its message word for word, has no wait and is not
    // retryable.
    const StepError e = http_error_to_step_error(local_refusal(message));
    EXPECT_EQ(e, (StepError{std::nullopt, message, false}));
  }
}

TEST(RequestJson, SendsOnceAndPassesAnswersThrough) {
  testing::FakePipelineHost host;
  HttpResponse ok;
  ok.json = Json{{"ok", true}};
  ok.text = "{\"ok\":true}";
  // Replies are used up in the order they are queued, so the first call gets the success and the
  // second the 404.
  host.replies.push_back(ok);
  HttpError missing;
  missing.status = 404;
  missing.message = "Trello answered HTTP 404";
  missing.body = Json{{"message", "not found"}};
  host.replies.push_back(std::unexpected(missing));

  HttpRequest request;
  request.url = "https://api.trello.com/1/cards/c1";
  request = with_query(std::move(request), "fields", "name");
  auto first = request_json(host, "acct-1", request);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (Json{{"ok", true}}));
  auto second = request_json(host, "acct-2", request);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().status, 404);
  EXPECT_EQ(second.error().message, "Trello answered HTTP 404");
  EXPECT_EQ(second.error().body, (Json{{"message", "not found"}}));

  // Two calls, two sends: the 404 was not tried again inside request_json. Retrying is left to
  // whoever reads the step error.
  ASSERT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.sent[0].account, "acct-1");
  EXPECT_EQ(host.sent[0].request.url, "https://api.trello.com/1/cards/c1");
  EXPECT_EQ(host.sent[0].request.query, (TextPairs{{"fields", "name"}}));
  EXPECT_EQ(host.sent[1].account, "acct-2");
}

TEST(EncodePathSegment, EncodesAndRefusesSegmentsThatMoveTheAddress) {
  EXPECT_EQ(encode_path_segment("a b/c?d#e"), "a%20b%2Fc%3Fd%23e");
  EXPECT_EQ(encode_path_segment("..."), "...");
  // The percent sign is itself encoded, so text that is already encoded cannot turn into dots: one
  // decoding of %252e%252e gives %2e%2e, not "..".
  EXPECT_EQ(encode_path_segment("%2e%2e"), "%252e%252e");
  EXPECT_EQ(encode_path_segment("../admin"), "..%2Fadmin");
  // These three have no character that encoding would change, yet in a path they vanish or move it
  // up a level, so they are refused with an error that is not retried. Three dots have no such
  // meaning and pass.
  for (const char* bad : {"", ".", ".."}) {
    auto r = encode_path_segment(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), (StepError{std::nullopt, kUnsafePathSegment, false}));
  }
}

}  // namespace
}  // namespace vantrel::nodes
