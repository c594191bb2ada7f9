/*
 * Checks the three web kinds as the catalogue publishes them: their order, defaults and labels,
 * what their validators say, how often they poll, and what the two watchers hand on when run. Each
 * test gets its spec through web_kind, so the kinds are reached by id and not by calling a node's
 * functions directly. The run tests queue canned responses on a fake host and pass that host in
 * the context. A watcher run with an item passes it on without a request, while one run with null
 * fetches the address and builds a sample, so its reply has to be queued first.
 */
#include "pipelines/nodes/web/web_nodes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/kinds/catalogue.hpp"
#include "support/fake_pipeline_host.hpp"

namespace vantrel::nodes {
namespace {

using testing::FakePipelineHost;

const NodeSpec& web_kind(std::string_view type_id) {
  const NodeSpec* kind = node_catalogue()->find(type_id);
  EXPECT_NE(kind, nullptr) << type_id;
  return *kind;
}

TEST(WebKinds, InTheCatalogueInOrder) {
  std::vector<std::string> ids;
  for (const NodeSpec& kind : node_catalogue()->types) {
    // Ids are collected in catalogue order, so the comparison below fails on a moved kind as well
    // as on a missing or extra one.
    if (kind.type_id.starts_with("web.")) ids.push_back(kind.type_id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"web.http.request", "web.feed.new_item", "web.page.changed"}));
  const NodeSpec& request = web_kind("web.http.request");
  EXPECT_EQ(request.default_config["retries"], 2);
  EXPECT_EQ(request.default_config["confirm"], true);
  // Only the opening words are pinned; the rest of the description can be reworded without
  // breaking this test.
  EXPECT_TRUE(request.config_schema["properties"]["confirm"]["description"].get<std::string>().starts_with(
      "For POST, PUT, PATCH and DELETE"));
  EXPECT_NE(request.description.find("kept in the keyring"), std::string::npos);
  for (const char* id : {"web.feed.new_item", "web.page.changed"}) {
    const NodeSpec& watcher = web_kind(id);
    // The watchers are polled and don't listen, yet they still need a trigger factory to do the
    // polling.
    EXPECT_EQ(watcher.listens, false) << id;
    EXPECT_NE(watcher.make_trigger, nullptr) << id;
    EXPECT_EQ(watcher.testable.mode, Testable::Mode::live) << id;
  }
}

TEST(WebKinds, CheckEveryLabels) {
  const Json feed = web_kind("web.feed.new_item").config_schema["properties"]["every"];
  EXPECT_EQ(feed["enumLabels"],
            (Json{"15 minutes", "30 minutes", "1 hour", "2 hours", "6 hours", "12 hours", "1 day"}));
  const Json page = web_kind("web.page.changed").config_schema["properties"]["every"];
  // The choices are minutes kept as strings, and labels pair with them by position: "180" is shown
  // as 3 hours and "1440" as 1 day.
  EXPECT_EQ(page["enum"], (Json{"15", "30", "60", "180", "720", "1440"}));
  EXPECT_EQ(page["enumLabels"], (Json{"15 minutes", "30 minutes", "1 hour", "3 hours", "12 hours", "1 day"}));
}

TEST(WebKinds, ValidateAndPoll) {
  const struct {
    const char* type_id;
    Json settings;
    std::vector<std::string> problems;
    bool polled;
  } cases[] = {
      {"web.feed.new_item", {{"url", "   "}}, {"Feed address is required"}, false},
      {"web.feed.new_item", Json::object(), {"Feed address is required"}, false},
      {"web.feed.new_item", {{"url", 7}}, {"Feed address is required"}, false},
      {"web.feed.new_item", {{"url", "blog.example.com/feed"}}, {}, true},
      {"web.feed.new_item", {{"url", "ftp://example.com/feed"}}, {"Feed address isn't a web address"}, true},
      {"web.page.changed", {{"url", "http://"}}, {"Page address isn't a web address"}, true},
      {"web.page.changed", {{"url", "example.com"}, {"selector", "#"}}, {"\"#\" isn't a CSS selector Vantrel can read."},
       true},
      {"web.page.changed", {{"url", "example.com"}, {"selector", " "}}, {}, true},
      {"web.page.changed", {{"url", ""}, {"selector", "#price"}}, {"Page address is required"}, false},
  };
  for (const auto& c : cases) {
    const NodeSpec& kind = web_kind(c.type_id);
    EXPECT_EQ(kind.validate(c.settings), c.problems) << c.settings.dump();
    // No case sets "every", and both kinds then give 60,000 ms, one minute. Without an address the
    // result must be nullopt, not zero.
    EXPECT_EQ(kind.poll_interval(c.settings), c.polled ? std::optional<std::uint64_t>(60'000) : std::nullopt)
        << c.settings.dump();
  }
}

// The context and the test share one host, so a reply queued after context() was called still
// reaches the run.
class WebTriggerRuns : public ::testing::Test {
 protected:
  std::shared_ptr<FakePipelineHost> host = std::make_shared<FakePipelineHost>();
  RunContext context() {
    RunContext ctx;
    ctx.host = host;
    // A fixed time, so that the page sample's checkedAt can be compared exactly.
    ctx.attempt_ms = 1'790'000'000'000;
    ctx.dry_run = true;
    return ctx;
  }
  void reply(std::uint16_t status, std::string body) {
    WebResponse answer;
    answer.status = status;
    answer.final_url = "https://site.example/x";
    answer.body = std::move(body);
    host->web_replies.push_back(std::move(answer));
  }
};

TEST_F(WebTriggerRuns, HandOnTheirInput) {
  RunContext ctx = context();
  const Json item = {{"title", "kept"}};
  // With an item as input the run returns it unchanged, which is why no reply is queued here and
  // no request may be recorded.
  for (const char* id : {"web.feed.new_item", "web.page.changed"}) {
    auto out = web_kind(id).run(ctx, Json{{"url", "example.com"}}, item);
    ASSERT_TRUE(out.has_value()) << id;
    EXPECT_EQ(std::get<StepOutput::Output>(out->result).value, item);
  }
  EXPECT_TRUE(host->web_requests.empty());
}

TEST_F(WebTriggerRuns, FeedSampleItem) {
  RunContext ctx = context();
  const std::string rss =
      "<rss version=\"2.0\"><channel><title>Blog</title><link>https://site.example/</link>"
      "<item><title>First</title><guid>a</guid></item><item><title>Release two</title><guid>b</guid></item>"
      "</channel></rss>";
  reply(200, rss);
  // The filter ignores case: RELEASE passes over "First" and picks "Release two", the second item.
  auto out = web_kind("web.feed.new_item").run(ctx, Json{{"url", "site.example/feed"}, {"contains", "RELEASE"}}, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(std::get<StepOutput::Output>(out->result).value["title"], "Release two");
  reply(200, rss);
  // The feed is the same as before, so the filter alone causes this error.
  auto none = web_kind("web.feed.new_item").run(ctx, Json{{"url", "site.example/feed"}, {"contains", "zzz"}}, nullptr);
  EXPECT_EQ(none.error(), step_problem("The feed has no items with these settings."));
  // A 304 brings no body to take a sample from, and it has a sentence of its own, apart from the
  // one for a feed without matches.
  reply(304, "");
  EXPECT_EQ(web_kind("web.feed.new_item").run(ctx, Json{{"url", "site.example/feed"}}, nullptr).error(),
            step_problem("The feed didn't change."));
}

TEST_F(WebTriggerRuns, PageSample) {
  RunContext ctx = context();
  reply(200, "<html><body><p>Pro: $12</p><p></p><p>Team: $30</p></body></html>");
  auto out = web_kind("web.page.changed").run(ctx, Json{{"url", "site.example/pricing"}}, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  const Json& item = std::get<StepOutput::Output>(out->result).value;
  // A sample has no earlier version to compare with, so previous is empty and each line of text
  // counts as added. The empty paragraph between the two prices gives no entry.
  EXPECT_EQ(item["previous"], "");
  EXPECT_EQ(item["added"], (Json{"Pro: $12", "Team: $30"}));
  EXPECT_EQ(item["checkedAt"], 1'790'000'000'000u);
  reply(304, "");
  EXPECT_EQ(web_kind("web.page.changed").run(ctx, Json{{"url", "site.example/pricing"}}, nullptr).error(),
            step_problem("The page didn't change."));
}

}  // namespace
}  // namespace vantrel::nodes
