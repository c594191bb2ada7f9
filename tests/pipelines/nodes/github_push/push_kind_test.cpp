// The push kind's operations: what it takes from the steps after it, how it
// describes itself, its test run and the replay of a stored run.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../github/github_fake.hpp"
#include "pipelines/nodes/github/github_operations.hpp"
#include "pipelines/nodes/github_push/push_kind.hpp"
#include "pipelines/nodes/github_push/task_links.hpp"

namespace vantrel::nodes {
namespace {

using github_test::GitHubFake;
using github_test::github_json;
using testing::FakePipelineHost;

// Without an account argument the node's `account_ref` stays empty, which stands for a step with
// no account chosen.
Node graph_node(std::string id, std::string type_id, Json config, std::optional<std::string> account = std::nullopt) {
  Node n;
  n.id = std::move(id);
  n.type_id = std::move(type_id);
  n.config = std::move(config);
  n.account_ref = std::move(account);
  return n;
}

Edge graph_edge(std::string from, std::string to) {
  Edge e;
  // The id is joined first because the next two lines move `from` and `to` away; built after them,
  // it would read moved-from strings. An edge from t to s gets the id "t-s".
  e.id = from + "-" + to;
  e.from_node = std::move(from);
  e.to_node = std::move(to);
  return e;
}

// The trigger is always node "t" and goes in first, so edges and lookups in these tests name it
// that way. The steps follow in the order given, but only the edges decide what comes after what.
Workflow push_pipeline(Json trigger, std::vector<Node> steps, std::vector<Edge> edges) {
  Workflow w;
  w.id = "pipe-1";
  w.nodes.push_back(graph_node("t", "github.trigger.new_push", std::move(trigger)));
  for (Node& step : steps) w.nodes.push_back(std::move(step));
  w.edges = std::move(edges);
  return w;
}

TEST(PushSettingsFromGraph, TheTaskAndAccountOfTheStepsAfterIt) {
  const Json asana = {{"repo", "acme/web"}, {"taskLinks", "asana"}};
  // The comment step is two edges away, so the search has to pass through the summary step. Its
  // task is just the trigger's own `{{gid}}` with spaces around it, which doesn't count as a task
  // of its own. Although that step has the account "as-1", no `_taskAccount` is handed on for
  // Asana links.
  const Workflow gid = push_pipeline(asana, {graph_node("s", "ai.summarize", Json::object()),
                                        graph_node("c", "asana.action.add_comment", Json{{"task", " {{gid}} "}}, "as-1")},
                                {graph_edge("t", "s"), graph_edge("s", "c")});
  const Json from_gid = push_settings_from_graph(gid, "t");
  EXPECT_EQ(from_gid["_stepHasTask"], false);
  EXPECT_FALSE(from_gid.contains("_taskAccount"));
  // A fixed link typed into the step does count as a task of its own.
  const Workflow linked = push_pipeline(asana, {graph_node("c", "asana.action.add_comment",
                                                Json{{"task", "https://app.asana.com/0/1/2"}})},
                                   {graph_edge("t", "c")});
  EXPECT_EQ(push_settings_from_graph(linked, "t")["_stepHasTask"], true);
  // Connected, but not reachable from the trigger.
  const Workflow behind = push_pipeline(asana, {graph_node("c", "asana.action.add_comment", Json{{"task", "12"}})},
                                   {graph_edge("c", "t")});
  EXPECT_EQ(push_settings_from_graph(behind, "t")["_stepHasTask"], false);

  // The first step after the trigger has no account, so "lin-1" can only come from the comment
  // step behind it. An empty `issue` counts as none set.
  const Workflow linear = push_pipeline(Json{{"repo", "acme/web"}, {"taskLinks", "linear"}},
                                   {graph_node("m", "linear.action.set_status", Json::object()),
                                    graph_node("c", "linear.action.comment", Json{{"issue", ""}}, "lin-1")},
                                   {graph_edge("t", "m"), graph_edge("m", "c")});
  const Json from_linear = push_settings_from_graph(linear, "t");
  EXPECT_EQ(from_linear["_taskAccount"], "lin-1");
  EXPECT_EQ(from_linear["_stepHasTask"], false);
  // An unknown node id gives a JSON null, not settings with defaults.
  EXPECT_EQ(push_settings_from_graph(linear, "nowhere"), nullptr);
}

TEST(DescribePushTrigger, ClausesInOrder) {
  // A named branch and a `firstDays` of "0" each drop their clause, which leaves only the sentence
  // about missed pushes.
  const Workflow plain = push_pipeline(Json{{"branch", "main"}, {"firstDays", "0"}}, {}, {});
  EXPECT_EQ(describe_push_trigger(plain, "t"),
            "pushes made while the pipeline or Vantrel was off are reported at the next check after it's back on (up to "
            "30 days back), all in one run");
  // An empty branch adds the clause about the main branch in front, and one first day adds the
  // last clause, worded "1 day" in the singular. Clauses are joined with "; ".
  const Workflow one_day = push_pipeline(Json{{"branch", ""}, {"firstDays", "1"}}, {}, {});
  EXPECT_EQ(describe_push_trigger(one_day, "t"),
            "watches the repository's main branch; pushes made while the pipeline or Vantrel was off are reported at "
            "the next check after it's back on (up to 30 days back), all in one run; its very first check also "
            "reports the pushes from the last 1 day");
  const Workflow jira = push_pipeline(Json{{"branch", "main"}, {"taskLinks", "jira"}},
                                 {graph_node("c", "jira.action.comment", Json{{"issue", "PAY-1"}}, "jira-1")},
                                 {graph_edge("t", "c")});
  // Only a part of the text is looked for here. The leading "; " in it shows that the task clause
  // follows another one, and the fixed issue PAY-1 leads to the words about commits that link
  // none.
  const std::string text = *describe_push_trigger(jira, "t");
  EXPECT_NE(text.find("; makes one run per Jira issue linked in the commit messages (a full link, or a key such as "
                      "ABC-123 when the Jira account can see a project with that key (Vantrel reads the projects once a "
                      "day); a lower-case key or one like UTF-8 or CVE-2024-1234 isn't one); commits that link none go "
                      "to the issue set on the comment step; Vantrel only posts its summary"),
            std::string::npos)
      << text;
  EXPECT_FALSE(describe_push_trigger(jira, "x"));
}

// The host passes requests on to the loopback GitHub, so these tests run the real request code.
// GoogleTest makes a new fixture for each test, so replies and host memory don't carry over.
class PushRunTest : public ::testing::Test {
 protected:
  PushRunTest() { host_->forward_requests(); }
  // The context shares `host_`, which lets a test look at the host's memory after the run.
  RunContext context() {
    RunContext c;
    c.account = "acct-1";
    c.host = host_;
    c.pipeline_id = "pipe-1";
    c.node_id = "t";
    return c;
  }
  std::shared_ptr<FakePipelineHost> host_ = std::make_shared<FakePipelineHost>();
  GitHubFake fake_;
};

TEST_F(PushRunTest, ATestRunFindsNoKeptPushAmongOtherBranches) {
  // The fake answers by path and ignores the query, so an entry of another branch comes back
  // although `main` was asked for. The run has to check the `ref` of the entries itself.
  fake_.service.on("GET", "/repos/acme/web/activity",
                   github_json(Json::array({{{"id", 3}, {"ref", "refs/heads/other"}, {"activity_type", "push"}}})));
  RunContext c = context();
  // The null last argument means there is no stored run to replay, so this is a test run.
  auto out = push_trigger_run(c, Json{{"repo", "acme/web"}, {"branch", "main"}}, nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, kNoKeptPush);
  // The branch goes out as a full ref with its slashes escaped: refs/heads/main becomes
  // refs%2Fheads%2Fmain.
  EXPECT_EQ(fake_.service.requests().back().target,
            "/repos/acme/web/activity?direction=desc&per_page=30&ref=refs%2Fheads%2Fmain");
  // A test run must leave the host's memory untouched, even when it finds nothing.
  EXPECT_TRUE(host_->memory.empty());
}

TEST_F(PushRunTest, AReplayRebuildsTheRecordAndWordsTheNoticeAgain) {
  fake_.service.on("GET", "/repos/acme/web/compare/a1...b2", github_json({{"commits", Json::array()}}));
  // Two values here are meant to change in the replay: `runAgain` starts as false, and `text` is
  // "old" so that a copied notice would show.
  const Json stored = {{"runAgain", false},
                       {"repo", "acme/web"},
                       {"branch", "main"},
                       {"pushes", {{{"before", "a1"}, {"after", "b2"}, {"pusher", "ana"}, {"kind", "push"}}}},
                       {"more", {{"unread", true}, {"since", "2026-10-01T08:00:00Z"}, {"text", "old"}}}};
  RunContext c = context();
  // The settings name no branch; the pushes, a1 to b2, come from the stored run. The comparison is
  // asked for again, not taken from history.
  auto out = push_trigger_run(c, Json{{"repo", "acme/web"}}, stored);
  ASSERT_TRUE(out) << out.error().message;
  const Json value = std::get<StepOutput::Output>(out->result).value;
  EXPECT_EQ(value["runAgain"], true);
  // The notice is worded from `unread` and `since`, and only the date part of the time is shown.
  EXPECT_EQ(value["more"]["text"], "\u2026and older pushes since 2026-10-01 weren't read.");
  // With a count in place of `unread`, the notice gives the number: 3 becomes "and 3 more pushes".
  Json counted = stored;
  counted["more"] = {{"pushes", 3}, {"since", "2026-10-01T08:00:00Z"}};
  out = push_trigger_run(c, Json{{"repo", "acme/web"}}, counted);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<StepOutput::Output>(out->result).value["more"]["text"], "\u2026and 3 more pushes since 2026-10-01");
  // A stored record with an empty push list is refused, since there is nothing to compare again.
  Json empty = stored;
  empty["pushes"] = Json::array();
  EXPECT_EQ(push_trigger_run(c, Json{{"repo", "acme/web"}}, empty).error().message,
            "Run history doesn't say which pushes this run had.");
  // A stored value that holds only a repo is handed back as it is: no request is needed, and no
  // `runAgain` is added.
  const Json other = {{"repo", "x"}};
  EXPECT_EQ(std::get<StepOutput::Output>(push_trigger_run(c, Json::object(), other)->result).value, other);
}

}  // namespace
}  // namespace vantrel::nodes
