/*
 * Tests the task that fetches one web address and lists the fields found in its JSON answer, each
 * with a name, a kind and a short example. The FindFields tests queue an answer on the fake host,
 * call find_fields_task, then check the fields, the error sentence or the JSON written by
 * found_fields_json. An answer has to be queued before the call that fetches it. The
 * ListJsonFields tests need no host: they give parsed JSON straight to list_json_fields, which
 * decides names, kinds, depth and which fields stay when there are too many.
 */
#include "pipelines/nodes/web/find_fields.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fake_pipeline_host.hpp"

namespace vantrel {
namespace {

using testing::FakePipelineHost;

std::vector<std::string> names_of(const std::vector<FoundField>& fields) {
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.name);
  return names;
}

// The method is in lower case, so tests using these settings also rely on the task accepting "get"
// and sending it as GET.
Json get_settings(std::string url = "https://api.example.com/users") {
  return Json{{"method", "get"}, {"url", std::move(url)}, {"query", ""}, {"headers", ""}};
}

class FindFields : public ::testing::Test {
 protected:
  FakePipelineHost host;
  // Queues one answer for a later fetch. An empty type leaves the content-type header out
  // altogether instead of sending it blank.
  void reply(std::uint16_t status, std::string type, std::string body) {
    WebResponse answer;
    answer.status = status;
    answer.final_url = "https://api.example.com/users";
    if (!type.empty()) answer.headers.emplace_back("content-type", std::move(type));
    answer.body = std::move(body);
    host.web_replies.push_back(std::move(answer));
  }
};

// The method must be GET as a whole word, so "GETS" and a missing method are both refused. A blank
// or non-text address counts as no address. A placeholder is refused in the address, the query or
// the headers alike, since this task has no input to fill it from.
TEST_F(FindFields, SettingsRefusedBeforeAnyFetch) {
  const struct {
    Json settings;
    std::string sentence;
  } cases[] = {
      {Json::array(), kFindFieldsGetOnly},
      {{{"url", "https://a.example/"}}, kFindFieldsGetOnly},
      {{{"method", "POST"}, {"url", "https://a.example/"}}, kFindFieldsGetOnly},
      {{{"method", "GETS"}, {"url", "https://a.example/"}}, kFindFieldsGetOnly},
      {{{"method", "GET"}, {"url", "   "}}, kFindFieldsNoAddress},
      {{{"method", "GET"}, {"url", 5}}, kFindFieldsNoAddress},
      {{{"method", "GET"}, {"url", "https://a.example/{{id}}"}}, kFindFieldsPlaceholders},
      {{{"method", "GET"}, {"url", "https://a.example/"}, {"query", "q={{q}}"}}, kFindFieldsPlaceholders},
      {{{"method", "GET"}, {"url", "https://a.example/"}, {"headers", "X: {{x}}"}}, kFindFieldsPlaceholders},
      {{{"method", "GET"}, {"url", "https://ann@a.example/"}},
       "Leave names and passwords out of the address; use a web credential."},
  };
  for (const auto& c : cases) {
    auto found = find_fields_task(c.settings, host);
    ASSERT_FALSE(found.has_value()) << c.settings.dump();
    EXPECT_EQ(found.error(), c.sentence) << c.settings.dump();
  }
  // Checked once after the loop: the recorded requests pile up over the cases, so one early fetch
  // in any of them would show here.
  EXPECT_TRUE(host.web_requests.empty());
}

// No fields doesn't always mean a note. A list without objects is still usable JSON and gets none,
// while a lone text or number, such as 42 with no content type, is described as one text.
TEST_F(FindFields, AnswersThatGiveNoFields) {
  const struct {
    std::string type;
    std::string body;
    bool note;
  } cases[] = {
      {"application/json", "[]", false},
      {"application/json", "[1, 2, 3]", false},
      {"application/json", "\"just a text\"", true},
      {"text/html", "<html><body>Hi</body></html>", true},
      {"", "42", true},
  };
  for (const auto& c : cases) {
    reply(200, c.type, c.body);
    auto found = find_fields_task(get_settings(), host);
    ASSERT_TRUE(found.has_value()) << c.body;
    EXPECT_TRUE(found->fields.empty()) << c.body;
    EXPECT_EQ(found->note.has_value(), c.note) << c.body;
    const OrderedJson written = found_fields_json(*found);
    EXPECT_EQ(written.dump(), c.note ? R"({"status":200,"fields":[],"note":"The answer isn't JSON, so it comes as one text: {{body}}."})"
                                     : R"({"status":200,"fields":[]})");
  }
  ASSERT_EQ(host.web_requests.size(), std::size(cases));
  EXPECT_EQ(host.web_requests[0].method, "GET");
  EXPECT_EQ(host.web_requests[0].max_bytes, 10'485'760u);
}

// With an empty body the sentence stops after the status; otherwise the body's text follows with
// its tags removed. A fetch that fails outright passes its own message on unchanged.
TEST_F(FindFields, FailedAnswers) {
  reply(500, "", "");
  EXPECT_EQ(find_fields_task(get_settings(), host).error(), "The site answered 500.");
  reply(404, "text/html", "<h1>Gone</h1>");
  EXPECT_EQ(find_fields_task(get_settings(), host).error(), "The site answered 404: Gone");
  host.web_replies.push_back(std::unexpected(WebFetchError{"api.example.com took too long to answer."}));
  EXPECT_EQ(find_fields_task(get_settings(), host).error(), "api.example.com took too long to answer.");
}

// Fields come out sorted by key, not in the order the site sent them: tags is first in the answer
// and last in the list. A null value is still listed, as text with an empty example.
TEST_F(FindFields, UserObjectInOrder) {
  reply(200, "application/json",
        R"({"user":{"tags":["x"],"site":"https://ann.example.com","seen":"2026-10-27T14:30:00Z","joined":"2024-03-01",)"
        R"("email":"ann@example.com","bio":null}})");
  auto found = find_fields_task(get_settings(), host);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found_fields_json(*found).dump(),
            R"({"status":200,"fields":[{"name":"body.user","kind":"object","example":""},)"
            R"({"name":"body.user.bio","kind":"text","example":""},)"
            R"({"name":"body.user.email","kind":"email","example":"ann@example.com"},)"
            R"({"name":"body.user.joined","kind":"date","example":"2024-03-01"},)"
            R"({"name":"body.user.seen","kind":"time","example":"2026-10-27T14:30:00Z"},)"
            R"({"name":"body.user.site","kind":"link","example":"https://ann.example.com"},)"
            R"({"name":"body.user.tags","kind":"list","example":"1 item"}]})");
}

// A line break alone makes a text longText, and so does length: 121 characters is long, 50 is not.
// Examples are cut separately, to 40 characters plus an ellipsis, so "cut" keeps the kind text yet
// has a shortened example.
TEST(ListJsonFields, KindsAndExamples) {
  const Json body = Json::parse(R"({
    "n": 1.5, "yes": false, "none": [], "long": "line one\nline two", "many": ")" + std::string(121, 'w') + R"(",
    "words": "not an email @ all.x", "at": "@x.y", "mail": "a@b", "dated": "2024-03-01x", "word": "plain",
    "cut": ")" + std::string(50, 'c') + R"("})");
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& f : list_json_fields(body)) got.emplace_back(f.name, std::string(nodes::field_kind_name(f.kind)), f.example);
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"body.at", "text", "@x.y"},
      {"body.cut", "text", std::string(40, 'c') + "…"},
      {"body.dated", "text", "2024-03-01x"},
      {"body.long", "longText", "line one\nline two"},
      {"body.mail", "text", "a@b"},
      {"body.many", "longText", std::string(40, 'w') + "…"},
      {"body.n", "number", "1.5"},
      {"body.none", "list", "0 items"},
      {"body.word", "text", "plain"},
      {"body.words", "text", "not an email @ all.x"},
      {"body.yes", "yesNo", "false"},
  };
  EXPECT_EQ(got, expected);
}

// A key with a hyphen, a space or non-ASCII letters, or an empty key, is left out together with
// everything below it. Lists are described by their first item only, so "other" never appears, and
// a list of plain numbers gives just the list itself. Nesting stops after l4, which is listed
// while its child l5 is not.
TEST(ListJsonFields, UnusableKeysAndDepth) {
  const Json body = Json::parse(R"({
    "a-b": {"inner": 1}, "a b": 1, "ünï": {"x": 1}, "": 2, "ok": {"l2": {"l3": {"l4": {"l5": 1}}}},
    "items": [{"id": 1, "sub": {"z": true}}, {"other": 2}], "nums": [1, 2]})");
  EXPECT_EQ(names_of(list_json_fields(body)),
            (std::vector<std::string>{"body.items", "body.items.0.id", "body.items.0.sub", "body.items.0.sub.z",
                                      "body.nums", "body.ok", "body.ok.l2", "body.ok.l2.l3", "body.ok.l2.l3.l4"}));
  const Json list = Json::parse(R"([{"id": 1, "name": "x"}, {"ignored": true}])");
  EXPECT_EQ(names_of(list_json_fields(list)), (std::vector<std::string>{"body.0.id", "body.0.name"}));
  Json deep_name = Json::object();
  deep_name[std::string(116, 'k')] = 1;  // "body." and 116 bytes: 121
  // One byte shorter makes 120 in all, the longest name that is kept.
  deep_name[std::string(115, 'k')] = 1;
  EXPECT_EQ(names_of(list_json_fields(deep_name)), (std::vector<std::string>{"body." + std::string(115, 'k')}));
}

// Shallow fields first, links one level deeper, links with "{" last; kept in walk order.
TEST(ListJsonFields, RanksOverAHundred) {
  Json body = Json::object();
  std::vector<std::string> expected;
  // The two-digit numbers make the sorted key order match the counting order, which the expected
  // list depends on.
  for (int i = 0; i < 29; ++i) {
    body[fmt::format("k{:02}", i)] = "https://a.example/" + std::to_string(i);
    expected.push_back(fmt::format("body.k{:02}", i));
  }
  // The 29 k links, body.o and its 60 children take 90 of the 100 places, so just the first 10 of
  // these 60 links fit.
  for (int i = 0; i < 60; ++i) {
    body[fmt::format("l{:02}", i)] = "https://a.example/{id}";
    if (i < 10) expected.push_back(fmt::format("body.l{:02}", i));
  }
  expected.push_back("body.o");
  for (int i = 0; i < 60; ++i) {
    body["o"][fmt::format("a{:02}", i)] = i;
    expected.push_back(fmt::format("body.o.a{:02}", i));
  }
  std::vector<FoundField> all;
  walk_json_fields("body", body, 0, all);
  // The walk itself has no limit of a hundred: 29 + 60 + 1 + 60 = 150 fields. The cut to 100
  // happens in list_json_fields.
  ASSERT_EQ(all.size(), 150u);
  EXPECT_EQ(names_of(list_json_fields(body)), expected);
}

}  // namespace
}  // namespace vantrel
