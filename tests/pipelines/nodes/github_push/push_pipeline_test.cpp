// A push pipeline on the real engine: the push trigger over the loopback
// GitHub, then Add comment (Linear) over Linear's GraphQL peer. Commits that
// name two issues make two runs, and each issue hears of its own commits only.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "../github/github_fake.hpp"
#include "../linear/linear_fake.hpp"
#include "pipelines/engine/polling.hpp"
#include "pipelines/engine/scheduler.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "support/engine_fixture.hpp"

namespace vantrel {
namespace {

using nodes::github_test::ActivityList;
using nodes::github_test::GitHubFake;
using nodes::github_test::github_json;
using nodes::linear_test::LinearFake;
using nodes::linear_test::linear_data;

// Each commit has a single parent, so it isn't taken for a merge, which push records leave out.
// The login "ana" is what the posted text shows, not the name "Ana".
Json commit_of(const std::string& sha, const std::string& message) {
  return Json{{"sha", sha},
              {"commit", {{"message", message}, {"author", {{"name", "Ana"}, {"date", "2026-10-27T11:30:00Z"}}}}},
              {"author", {{"login", "ana"}}},
              {"parents", {{{"sha", "p"}}}},
              {"html_url", "https://github.com/acme/web/commit/" + sha}};
}

class PushPipeline : public testing::EngineFixture {
 protected:
  PushPipeline() {
    github_host_->forward_requests();
    // The engine and the GitHub host have separate clocks. Both start at `now_` and must be moved
    // together, or the check and the host would disagree about the time.
    clock_->set_wall_ms(now_);
    github_host_->fake_clock().set_wall_ms(now_);
    // ENG is the only team key, and that is what lets ENG-12 and ENG-13 count as issue keys.
    // `hasNextPage` is false, so one page ends the reading.
    linear_.on("teams", Json{{"organization", {{"urlKey", "acme"}}},
                             {"teams", {{"nodes", {{{"key", "ENG"}}}}, {"pageInfo", {{"hasNextPage", false}, {"endCursor", nullptr}}}}}});
    // The id is made from the key that was asked for, so ENG-12 becomes "uuid-ENG-12". The comment
    // is posted under that id, which lets the test tell the issues apart.
    linear_.on("readIssue", [](const Json& variables) {
      const std::string key = variables.value("id", "");
      return linear_data({{"issue",
                           {{"id", "uuid-" + key},
                            {"identifier", key},
                            {"title", "Issue " + key},
                            {"url", "https://linear.app/acme/issue/" + key}}},
                          {"organization", {{"urlKey", "acme"}}}});
    });
    linear_.on("commentCreate", [](const Json& variables) {
      const std::string issue = variables["input"].value("issueId", "");
      return linear_data({{"commentCreate",
                           {{"success", true},
                            {"comment", {{"id", "cm-" + issue}, {"url", "https://linear.app/acme/comment/" + issue}}}}}});
    });
  }
  // Each call bundles the same fixture objects, so the scheduler and the direct polls work on one
  // store and one clock.
  EngineHandles engine() {
    return EngineHandles{github_host_, store_, nodes::node_catalogue(), turns_, loop_guard_, clock_, console_, health_};
  }
  // The comment bodies posted, by issue id.
  std::map<std::string, std::string> posted() const {
    std::map<std::string, std::string> out;
    for (const auto& call : linear_.calls()) {
      if (call.document != "commentCreate") continue;
      // The map keeps one body per issue, and a later comment on the same issue replaces the
      // earlier one. Its size therefore counts issues, not calls.
      out[call.variables["input"]["issueId"].get<std::string>()] = call.variables["input"]["body"].get<std::string>();
    }
    return out;
  }

  // Wall time in milliseconds, which is 07:33:20 UTC on 26 October 2026.
  std::uint64_t now_ = 1'793'000'000'000;
  std::shared_ptr<testing::FakePipelineHost> github_host_ = std::make_shared<testing::FakePipelineHost>();
  GitHubFake github_;
  // Must stay declared after `github_`, because members are initialised in declaration order and
  // this one is built on it.
  ActivityList activity_{github_};
  LinearFake linear_;
};

TEST_F(PushPipeline, CommitsNamingTwoIssuesCommentOnEachWithOnlyItsCommits) {
  // The comment step's `issue` is empty, so each run has to take its issue from the commit
  // messages. `{{text}}` is filled from the run's own record, which is how a mix-up between issues
  // would show.
  const Workflow workflow = testing::GraphBuilder("p", "Tell Linear about pushes")
                                .node("t", "github.trigger.new_push",
                                      {{"repo", "acme/web"}, {"taskLinks", "linear"}, {"every", "5"}}, NodeKind::trigger)
                                .node("c", "linear.action.comment",
                                      {{"issue", ""}, {"text", "{{text}}"}, {"mention", "none"}, {"confirm", false}},
                                      NodeKind::action)
                                .edge("t", "c")
                                .account("t", "gh-1")
                                .account("c", "lin-1")
                                .build();
  Scheduler scheduler(engine());
  // The reload puts the trigger in the timetable. `check` looks up the entry of pipeline "p" and
  // node "t", so it can't run before this.
  scheduler.handle(SchedulerMessage{SchedulerMessage::Reload{{workflow}}}, clock_->now_ms());
  // Polls directly instead of waiting for the schedule. The entry is looked up anew on each call,
  // so the second check works with what the timetable holds by then.
  auto check = [&] {
    const ScheduledTrigger& entry = scheduler.timetable().at({"p", "t"});
    poll_trigger(PollJob{workflow, "t", entry.trigger, clock_->now_ms(), entry.due, engine()});
  };
  check();  // stands at the newest entry
  EXPECT_TRUE(store_->finished().empty());

  // This push comes after the first check, so the second one finds it as new. Its comparison runs
  // from b1 to a1, as the path below shows.
  activity_.push(now_, 1);
  github_.service.on("GET", "/repos/acme/web/compare/b1...a1",
                     github_json({{"status", "ahead"},
                                  {"commits", {commit_of("c1", "Fix the login form ENG-12"),
                                               commit_of("c2", "Stop the crash on start, ENG-13"),
                                               commit_of("c3", "Tidy the login code for ENG-12")}}}));
  // Each commit has its own reply with one file named after it, such as c1.ts, so that files can
  // be read commit by commit.
  for (const char* sha : {"c1", "c2", "c3"}) {
    github_.service.on("GET", std::string("/repos/acme/web/commits/") + sha,
                       github_json({{"sha", sha}, {"files", {{{"filename", std::string(sha) + ".ts"}, {"status", "modified"}}}}}));
  }
  // Both clocks move by the same minute.
  clock_->advance(std::chrono::minutes(1));
  github_host_->fake_clock().advance(std::chrono::minutes(1));
  check();
  // One push gives two runs, one for each issue. The assertion stops the test here if they don't
  // both finish, before their results are read.
  ASSERT_TRUE(store_->wait_finished(2));

  for (const RunRecord& run : store_->finished()) {
    // On failure this prints the error of the second step; the size check covers a run that ended
    // before reaching it.
    EXPECT_EQ(run.status, RunStatus::succeeded) << (run.steps.size() > 1 ? run.steps[1].error.value_or("") : "");
  }
  const auto bodies = posted();
  ASSERT_EQ(bodies.size(), 2u);
  // Commits c1 and c3 both name ENG-12 and share one comment, in commit order. The commit between
  // them, c2, goes to ENG-13 alone.
  EXPECT_EQ(bodies.at("uuid-ENG-12"), "- Fix the login form ENG-12 (ana)\n- Tidy the login code for ENG-12 (ana)");
  EXPECT_EQ(bodies.at("uuid-ENG-13"), "- Stop the crash on start, ENG-13 (ana)");
  // The keys came from the comment step's Linear account, read once.
  EXPECT_EQ(linear_.count("teams"), 1u);
}

}  // namespace
}  // namespace vantrel
