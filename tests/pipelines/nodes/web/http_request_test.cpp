/*
 * Tests the web request step from its settings to its output. http_request_validate looks at
 * settings alone; build_http_request fills placeholders from the input and gives either a finished
 * request or a step error; http_request_preview and http_response_output turn requests and answers
 * into JSON with secrets masked. The HttpRequestRun tests drive the whole path through
 * http_request_run on a fake host, which records approvals and requests and hands out queued
 * answers. Those answers must be queued before the run that needs them.
 */
#include "pipelines/nodes/web/http_request.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/engine/masking.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "support/fake_pipeline_host.hpp"

namespace vantrel::nodes {
namespace {

using testing::FakePipelineHost;

// Lays the changes over a complete set of defaults. Passing {} gives a null value, and update
// throws on anything but an object, hence the check.
Json http_settings(Json changes) {
  Json settings = {{"method", "GET"}, {"url", "https://api.example.com/v1"}, {"query", ""}, {"headers", ""},
                   {"bodyKind", "none"}, {"body", ""}, {"credential", ""}, {"failOnError", true}};
  if (changes.is_object()) settings.update(changes);
  return settings;
}

WebResponse answer_of(std::uint16_t status, std::string type, std::string body, WebHeaders more = {}) {
  WebResponse answer;
  answer.status = status;
  answer.final_url = "https://api.example.com/v1";
  if (!type.empty()) answer.headers.emplace_back("content-type", std::move(type));
  for (auto& header : more) answer.headers.push_back(std::move(header));
  answer.body = std::move(body);
  return answer;
}

// Problems are collected, not cut off at the first, with the address before the body. An address
// may begin with a placeholder, but otherwise needs its scheme written out. A JSON body holding
// placeholders isn't judged here, because {"a": {{n}}} can only be parsed once n is filled in.
TEST(HttpRequestValidate, Problems) {
  const struct {
    Json settings;
    std::vector<std::string> problems;
  } cases[] = {
      {Json::object(), {"Address is required"}},
      {{{"url", "   "}}, {"Address is required"}},
      {{{"url", " {{link}} "}}, {}},
      {{{"url", "example.com/orders"}}, {"Address must start with https:// (or http://)"}},
      {{{"url", "ftp://example.com/"}}, {"Address must start with https:// (or http://)"}},
      {{{"url", "https://example.com/search/{{q}}?x={{y}}"}}, {}},
      {{{"url", "http://{{host}}:8080/x"}}, {}},
      {{{"url", "example.com/{{q}}"}}, {"Address must start with https:// (or http://)"}},
      {{{"url", "https://example.com/"}, {"bodyKind", "json"}, {"body", "{\"a\": "}}, {"Body text isn't valid JSON"}},
      {{{"url", "https://example.com/"}, {"bodyKind", "json"}, {"body", "{\"a\": {{n}}}"}}, {}},
      {{{"url", "https://example.com/"}, {"bodyKind", "text"}, {"body", "{"}}, {}},
      {{{"bodyKind", "json"}, {"body", "["}}, {"Address is required", "Body text isn't valid JSON"}},
  };
  for (const auto& c : cases) EXPECT_EQ(http_request_validate(c.settings), c.problems) << c.settings.dump();
}

// A value filled into part of an address is percent-encoded, so the slash in "a b/c" becomes %2F
// and can't add a path segment; a placeholder that is the whole address is used as it stands.
// Query lines are trimmed, and comments, lines without "=" and lines without a name are dropped.
// The query joins an existing one with "&" and goes before the fragment, where a server would
// never receive it.
TEST(HttpRequestBuild, AddressesMethodsAndQueries) {
  const struct {
    Json changes;
    Json input;
    std::string method;
    std::string url;
  } cases[] = {
      {{{"method", "get"}}, nullptr, "GET", "https://api.example.com/v1"},
      {{{"method", "Delete"}}, nullptr, "DELETE", "https://api.example.com/v1"},
      {{{"url", "https://api.example.com/search/{{q}}"}}, {{"q", "a b/c"}}, "GET",
       "https://api.example.com/search/a%20b%2Fc"},
      {{{"url", "https://api.example.com/search/{{q}}"}}, {{"q", 5}}, "GET", "https://api.example.com/search/5"},
      {{{"url", "https://api.example.com/search/{{q}}"}}, Json::object(), "GET", "https://api.example.com/search/"},
      {{{"url", "{{link}}"}}, {{"link", "https://news.example.org/a/b?id=7"}}, "GET",
       "https://news.example.org/a/b?id=7"},
      {{{"query", "q=hello world\n# a comment\nno separator\n =nameless\r\nlang = en "}}, nullptr, "GET",
       "https://api.example.com/v1?q=hello+world&lang=en"},
      {{{"url", "https://api.example.com/v1?page=2#top"}, {"query", "q={{q}}"}}, {{"q", "a&b=c"}}, "GET",
       "https://api.example.com/v1?page=2&q=a%26b%3Dc#top"},
  };
  for (const auto& c : cases) {
    auto request = build_http_request(http_settings(c.changes), c.input);
    ASSERT_TRUE(request.has_value()) << c.changes.dump() << ": " << request.error().message;
    EXPECT_EQ(request->method, c.method) << c.changes.dump();
    EXPECT_EQ(request->url, c.url) << c.changes.dump();
    EXPECT_EQ(request->max_bytes, 10'485'760u);
    EXPECT_EQ(request->timeout_ms, 30'000u);
    EXPECT_TRUE(request->follow_redirects);
    EXPECT_FALSE(request->polite);
    EXPECT_FALSE(request->credential_to_related_host);
  }
}

// The address is judged after filling in, so the messages quote the filled text, as with
// ann%40example.com. Header, query and form settings hold one entry per line, and a filled-in
// value with a line break is refused instead of being allowed to look like a further entry. A lone
// carriage return counts as a break too.
TEST(HttpRequestBuild, Refusals) {
  const struct {
    Json changes;
    Json input;
    std::string sentence;
  } cases[] = {
      {{{"method", "options"}}, nullptr, "OPTIONS isn't a method Vantrel sends."},
      {{{"method", 3}}, nullptr, " isn't a method Vantrel sends."},
      {{{"url", "https://ann:pw@api.example.com/"}}, nullptr,
       "Leave names and passwords out of the address; use a web credential."},
      {{{"url", "{{link}}"}}, {{"link", "not an address"}}, "\"not an address\" isn't a web address."},
      {{{"url", "mailto:{{who}}"}}, {{"who", "ann@example.com"}}, "\"mailto:ann%40example.com\" isn't a web address."},
      {{{"headers", "X-Subject: {{subject}}"}}, {{"subject", "hi\nX-Evil: 1"}},
       "The X-Subject header has a line break in it."},
      {{{"headers", "X-Subject: {{subject}}"}}, {{"subject", "hi\r"}}, "The X-Subject header has a line break in it."},
      {{{"headers", "X Bad: 1"}}, nullptr, "The X Bad header has a line break in it."},
      {{{"query", "q={{q}}"}}, {{"q", "a\nb=c"}}, "The q query value has a line break in it."},
      {{{"method", "POST"}, {"bodyKind", "form"}, {"body", "a={{a}}"}}, {{"a", "x\r\ny=z"}},
       "The a form value has a line break in it."},
  };
  for (const auto& c : cases) {
    auto request = build_http_request(http_settings(c.changes), c.input);
    ASSERT_FALSE(request.has_value()) << c.changes.dump();
    EXPECT_EQ(request.error(), step_problem(c.sentence)) << c.changes.dump();
  }
}

TEST(HttpRequestBuild, HeadersAndBodies) {
  // The summary has quotes, a backslash and a line break, so it only fits inside a JSON string if
  // it is escaped while being filled in.
  const Json input = {{"summary", "He said \"hi\"\\ \n"}, {"count", 3}, {"name", "Ann Lee"}};
  auto request = build_http_request(
      http_settings({{"method", "post"},
                     {"headers", "Host: evil.example\ncontent-length: 5\nX-Trace-Id: {{count}}\nAuthorization: Bearer t"},
                     {"bodyKind", "json"},
                     {"body", "{\"text\": \"{{summary}}\", \"n\": {{count}}, \"b\": 1, \"a\": {{nothing}}null}"},
                     {"credential", " cred-1 "}}),
      input);
  ASSERT_TRUE(request.has_value()) << request.error().message;
  // Host and Content-Length from the settings are dropped, in any letter case.
  EXPECT_EQ(request->headers, (WebHeaders{{"X-Trace-Id", "3"}, {"Authorization", "Bearer t"}}));
  ASSERT_TRUE(request->body.has_value());
  EXPECT_EQ(request->body->content_type, "application/json");
  // The filled body is parsed and written again, which sorts the keys and removes spaces. The
  // missing value becomes empty text, so {{nothing}}null leaves a plain null.
  EXPECT_EQ(request->body->bytes, R"({"a":null,"b":1,"n":3,"text":"He said \"hi\"\\ \n"})");
  EXPECT_EQ(request->credential, "cred-1");

  // GET and HEAD drop the body whatever its kind. A blank JSON body is sent as {}, and form lines
  // follow the same rules as query lines. The kind is matched exactly, so "JSON" sends nothing,
  // although methods are accepted in any letter case.
  const struct {
    std::string method;
    std::string kind;
    std::string body;
    std::optional<WebBody> sent;
  } bodies[] = {
      {"GET", "json", "{\"a\": 1}", std::nullopt},
      {"HEAD", "text", "x", std::nullopt},
      {"PUT", "json", "  ", WebBody{"application/json", "{}"}},
      {"PATCH", "form", "name={{name}}\n# no\nn={{count}}", WebBody{"application/x-www-form-urlencoded", "name=Ann+Lee&n=3"}},
      {"DELETE", "text", "Hello {{name}}", WebBody{"text/plain; charset=utf-8", "Hello Ann Lee"}},
      {"POST", "none", "ignored", std::nullopt},
      {"POST", "JSON", "{}", std::nullopt},
  };
  for (const auto& b : bodies) {
    auto built = build_http_request(http_settings({{"method", b.method}, {"bodyKind", b.kind}, {"body", b.body}}), input);
    ASSERT_TRUE(built.has_value()) << b.method << " " << b.kind;
    EXPECT_EQ(built->body.has_value(), b.sent.has_value()) << b.method << " " << b.kind;
    if (built->body && b.sent) {
      EXPECT_EQ(built->body->content_type, b.sent->content_type);
      EXPECT_EQ(built->body->bytes, b.sent->bytes);
    }
  }

  // The user's Content-Type names the body and isn't sent a second time.
  auto typed = build_http_request(http_settings({{"method", "POST"},
                                                 {"headers", "content-type: application/vnd.api+json\nAccept: */*"},
                                                 {"bodyKind", "json"},
                                                 {"body", "{}"}}),
                                  input);
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->headers, (WebHeaders{{"Accept", "*/*"}}));
  ASSERT_TRUE(typed->body.has_value());
  EXPECT_EQ(typed->body->content_type, "application/vnd.api+json");

  // Without count the text becomes {"n": }, which can only be noticed after filling in. The
  // parser's own detail stands in the brackets, so just the start and end are compared.
  auto missing = build_http_request(
      http_settings({{"method", "POST"}, {"bodyKind", "json"}, {"body", "{\"n\": {{count}}}"}}), Json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("The body isn't valid JSON after filling in values ("))
      << missing.error().message;
  EXPECT_TRUE(missing.error().message.ends_with(").")) << missing.error().message;
  EXPECT_FALSE(missing.error().retryable);
}

// Where the address itself comes from data, the request may only go to public addresses.
TEST(HttpRequestBuild, AddressFromDataIsPublicOnly) {
  const Json input = {{"link", "https://127.0.0.1/x"}, {"host", "10.0.0.1"}, {"port", 8080}, {"path", "a"}};
  const struct {
    std::string url;
    bool public_only;
  } cases[] = {
      {"{{link}}", true},
      {"https://{{host}}/x", true},
      {"http://{{host}}:8080/", true},
      {"https://example.com:{{port}}/", true},
      {"{{host}}", true},
      {"https://127.0.0.1:8080/{{path}}", false},
      {"https://example.com/a?x={{path}}", false},
      {"http://127.0.0.1:9/", false},
  };
  for (const auto& c : cases) {
    auto request = build_http_request(http_settings({{"url", c.url}}), input);
    if (c.url == "{{host}}") {
      EXPECT_FALSE(request.has_value());
      continue;
    }
    ASSERT_TRUE(request.has_value()) << c.url << ": " << request.error().message;
    EXPECT_EQ(request->public_only, c.public_only) << c.url;
  }
}

TEST(HttpRequestSecrets, NamesAndMasks) {
  for (const char* name : {"Authorization", "proxy-authorization", "Cookie", "X-Api-Key", "X-Auth-Token",
                           "Client-Secret", "api_key", "access_token"}) {
    EXPECT_TRUE(is_secret_header_name(name)) << name;
  }
  for (const char* name : {"X-Trace-Id", "Accept", "Set-Cookie2", "q"}) EXPECT_FALSE(is_secret_header_name(name)) << name;
  // Masking replaces the value up to the next "&" or "#" and keeps the name as written. Names are
  // decoded before the comparison, so api%5Fkey is recognised as api_key.
  EXPECT_EQ(mask_secret_query("https://a.example/x?q=1&api_key=abc%20d&Token=t#f"),
            "https://a.example/x?q=1&api_key=•••&Token=•••#f");
  EXPECT_EQ(mask_secret_query("https://a.example/x?api%5Fkey=abc&flag"), "https://a.example/x?api%5Fkey=•••&flag");
  EXPECT_EQ(mask_secret_query("https://a.example/x"), "https://a.example/x");
}

TEST(HttpRequestPreview, ShowsWhatWouldBeSentWithoutSecrets) {
  auto request = build_http_request(
      http_settings({{"method", "POST"},
                     {"query", "api_key={{k}}\nq=1"},
                     {"headers", "Authorization: Bearer abc\nX-Trace-Id: t1"},
                     {"bodyKind", "text"},
                     {"body", std::string(5000, 'b')},
                     {"credential", "c"}}),
      Json{{"k", "s3cr3t value"}});
  ASSERT_TRUE(request.has_value());
  // The request keeps the real value because it is what gets sent; only the preview made from it
  // is masked.
  EXPECT_EQ(request->url, "https://api.example.com/v1?api_key=s3cr3t+value&q=1");
  const Json preview = http_request_preview(*request);
  EXPECT_EQ(preview["method"], "POST");
  EXPECT_EQ(preview["url"], "https://api.example.com/v1?api_key=•••&q=1");
  EXPECT_EQ(preview["headers"], (Json{"Authorization: •••", "X-Trace-Id: t1"}));
  EXPECT_EQ(preview["body"], std::string(4000, 'b') + "…");
  // The preview says that a credential is used, not which one.
  EXPECT_EQ(preview["credential"], true);
}

// JSON is recognised by application/json, by a +json suffix, or by trying to parse when no type is
// given; if parsing fails, the body stays text. An image is replaced by a note of its size.
// Invalid UTF-8 bytes become U+FFFD, whose three bytes are EF BF BD, and text is cut at 65,536
// characters plus an ellipsis.
TEST(HttpResponseOutput, BodiesByMediaType) {
  const struct {
    std::string type;
    std::string body;
    Json expected;
  } cases[] = {
      {"application/json; charset=utf-8", R"({"a":[1]})", Json{{"a", {1}}}},
      {"application/problem+json", R"({"title":"x"})", Json{{"title", "x"}}},
      {"application/json", "not json", "not json"},
      {"text/html; charset=utf-8", "<p>Hi</p>", "<p>Hi</p>"},
      {"application/xml", "<a/>", "<a/>"},
      {"Image/PNG", std::string(2048, '\x89'), "(2048 bytes of image/png)"},
      {"", R"([1,2])", Json{1, 2}},
      {"", "plain words", "plain words"},
      {"text/plain", "bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"text/plain", std::string(70'000, 'x'), std::string(65'536, 'x') + "…"},
  };
  for (const auto& c : cases) {
    const Json out = http_response_output(answer_of(200, c.type, c.body));
    EXPECT_EQ(out["body"], c.expected) << c.type;
  }
  // Header names come out in lower case, x-other is left out, and the first of the two location
  // values wins.
  WebResponse answer = answer_of(201, "application/json", "{}",
                                 {{"ETag", "\"v1\""}, {"x-other", "1"}, {"location", "/v1/7"}, {"location", "/v2"}});
  answer.final_url = "https://api.example.com/v1?token=abc";
  answer.truncated = true;
  EXPECT_EQ(http_response_output(answer),
            (Json{{"status", 201},
                  {"ok", true},
                  {"url", "https://api.example.com/v1?token=•••"},
                  {"headers", {{"content-type", "application/json"}, {"etag", "\"v1\""}, {"location", "/v1/7"}}},
                  {"body", Json::object()},
                  {"truncated", true}}));
  EXPECT_EQ(media_type_of(answer_of(200, " Text/HTML ; charset=x", "")), "text/html");
}

class HttpRequestRun : public ::testing::Test {
 protected:
  std::shared_ptr<FakePipelineHost> host = std::make_shared<FakePipelineHost>();
  // Every context points at this one list, so a test can read what a run added to it after the
  // run's own context is gone.
  std::vector<std::string> hidden;
  RunContext context() {
    RunContext ctx;
    ctx.host = host;
    ctx.hidden = &hidden;
    ctx.node_id = "n1";
    ctx.run_id = "r1";
    ctx.attempt_ms = 1'790'000'000'000;
    return ctx;
  }
  std::expected<StepOutput, StepError> run(const Json& settings, const Json& input = nullptr, bool dry = false) {
    RunContext ctx = context();
    ctx.dry_run = dry;
    return http_request_run(ctx, settings, input);
  }
};

TEST_F(HttpRequestRun, SendingAsksFirstAndPracticeSendsNothing) {
  Json settings = http_settings({{"method", "POST"}, {"url", "https://api.example.com:8443/v1"}});
  settings.erase("confirm");
  // No approval answer is set yet, and the fake host then declines. That is a normal Rejected
  // result, not an error.
  auto declined = run(settings);
  ASSERT_TRUE(declined.has_value());
  EXPECT_TRUE(std::holds_alternative<StepOutput::Rejected>(declined->result));
  ASSERT_EQ(host->approvals.size(), 1u);
  EXPECT_EQ(host->approvals[0].title, "Send POST to api.example.com?");
  EXPECT_EQ(host->approvals[0].message, "POST https://api.example.com:8443/v1");
  EXPECT_EQ(host->approvals[0].data["method"], "POST");
  EXPECT_TRUE(host->web_requests.empty());

  // Practice gives the preview under wouldDo in place of an answer.
  auto practice = run(http_settings({{"method", "PUT"}, {"practice", true}}));
  ASSERT_TRUE(practice.has_value());
  const Json& out = std::get<StepOutput::Output>(practice->result).value;
  EXPECT_EQ(out["practice"], true);
  EXPECT_EQ(out["wouldDo"]["url"], "https://api.example.com/v1");
  EXPECT_TRUE(host->web_requests.empty());

  // The approval comes back with another method and address, and neither may change the request.
  // The count of one below also relies on the two runs above having sent nothing.
  host->approval_answer = ApprovalApproved{Json{{"method", "GET"}, {"url", "https://elsewhere.example/"}}};
  host->web_replies.push_back(answer_of(200, "application/json", "{}"));
  auto approved = run(http_settings({{"method", "DELETE"}}));
  ASSERT_TRUE(approved.has_value());
  ASSERT_EQ(host->web_requests.size(), 1u);
  EXPECT_EQ(host->web_requests[0].method, "DELETE") << "sent as built, whatever the approval held";
  EXPECT_EQ(host->web_requests[0].url, "https://api.example.com/v1");
}

// A dry run still fetches for a GET, without asking for approval.
TEST_F(HttpRequestRun, ReadingRunsInATest) {
  host->web_replies.push_back(answer_of(200, "application/json", R"({"ok":1})"));
  auto read = run(http_settings({}), nullptr, true);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::get<StepOutput::Output>(read->result).value["body"], (Json{{"ok", 1}}));
  EXPECT_EQ(host->web_requests.size(), 1u);
  EXPECT_TRUE(host->approvals.empty());
}

TEST_F(HttpRequestRun, ErrorStatuses) {
  host->web_replies.push_back(answer_of(
      404, "text/html", "<html><body><h1>Not found</h1><p>" + std::string(400, 'z') + "</p></body></html>"));
  auto missing = run(http_settings({}));
  ASSERT_FALSE(missing.has_value());
  // The excerpt is held to 300 characters: 9 for the heading, 1 for the line break and 290 of the
  // 400 z's.
  EXPECT_EQ(missing.error().message, "The site answered 404: Not found\n" + std::string(290, 'z') + "…");
  EXPECT_FALSE(missing.error().retryable);

  host->web_replies.push_back(answer_of(503, "", "", {{"retry-after", "30"}}));
  auto busy = run(http_settings({}));
  ASSERT_FALSE(busy.has_value());
  // The retry-after header counts seconds and the error holds milliseconds, so 30 becomes 30'000.
  // Without the header, as with the 429 below, the error can be retried but names no delay.
  EXPECT_EQ(busy.error(), (StepError{30'000, "The site answered 503", true}));

  host->web_replies.push_back(answer_of(429, "", "slow down"));
  EXPECT_EQ(run(http_settings({})).error(), (StepError{std::nullopt, "The site answered 429: slow down", true}));

  host->web_replies.push_back(answer_of(404, "text/plain", "nope"));
  // With failOnError off, the same status is an ordinary output whose ok is false.
  auto kept = run(http_settings({{"failOnError", false}}));
  ASSERT_TRUE(kept.has_value());
  const Json& out = std::get<StepOutput::Output>(kept->result).value;
  EXPECT_EQ(out["status"], 404);
  EXPECT_EQ(out["ok"], false);

  host->web_replies.push_back(std::unexpected(WebFetchError{"api.example.com couldn't be reached.", WebErrorKind::Failed}));
  EXPECT_EQ(run(http_settings({})).error(), (StepError{std::nullopt, "api.example.com couldn't be reached.", true}));
}

// Secret header and query values stay out of what run history stores.
TEST_F(HttpRequestRun, SecretsAreHiddenFromHistory) {
  const Json input = {{"k", "s3cr3t value"}};
  host->web_replies.push_back(answer_of(200, "application/json", "{}"));
  // The site repeats the secret in its final address, so the output has to be masked as well as
  // the request.
  host->web_replies.back()->final_url = "https://api.example.com/v1?api_key=s3cr3t+value";
  auto out = run(http_settings({{"query", "api_key={{k}}"}, {"headers", "X-Api-Key: hdr-secret"}}), input);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(std::get<StepOutput::Output>(out->result).value["url"], "https://api.example.com/v1?api_key=•••");
  // Masking stored values works from the hidden list, so the plain form has to be in it as well as
  // the encoded one.
  const Json stored = stored_step_value(input, hidden, false);
  EXPECT_EQ(stored.dump().find("s3cr3t"), std::string::npos) << stored.dump();
  EXPECT_NE(std::find(hidden.begin(), hidden.end(), "hdr-secret"), hidden.end());
  // The value appears encoded in the address, with "+" for the space, and a search for the plain
  // form would miss that.
  EXPECT_NE(std::find(hidden.begin(), hidden.end(), "s3cr3t+value"), hidden.end());
}

}  // namespace
}  // namespace vantrel::nodes
