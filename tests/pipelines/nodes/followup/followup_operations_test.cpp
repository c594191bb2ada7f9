// Test runs and describe texts of the follow-up kinds.
#include "pipelines/nodes/followup/followup_operations.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/followup/followup_check.hpp"
#include "pipelines/nodes/followup/followup_services.hpp"
#include "support/fake_pipeline_host.hpp"
#include "support/task_services.hpp"

namespace vantrel::nodes {
namespace {

using testing::FakePipelineHost;
using testing::ScriptedFollowupSource;

// Drives followup_test_run against a scripted task source and a fake host, then checks the
// sentences that describe_followup and followup_digest build. A test first fills source_ with
// tasks, comments, people or a failure; the fixture's run then wraps the account and host in a
// RunContext fixed at kRunNow. Successful results pass through value to become plain JSON, while
// refusals are compared as whole StepError values. Task times are mostly offsets from kRunNow in
// steps of kRunDay, so ages and overdue days come out the same on every machine.
constexpr std::int64_t kRunDay = 86'400'000;
constexpr std::int64_t kRunNow = 1'790'000'000'000;

// The title is built from the id, so "a" becomes "Task a", which the expected summary lines depend
// on. The id is copied rather than moved because the title still reads it afterwards.
FollowupItem run_task(std::string id, std::int64_t created_at, FollowupDue due = {}) {
  FollowupItem out;
  out.id = id;
  out.title = "Task " + id;
  out.created_at = created_at;
  out.due = std::move(due);
  return out;
}

// GoogleTest builds a new fixture for each test, so tasks, comments and failures set in one never
// reach another.
class FollowupTestRun : public ::testing::Test {
 protected:
  // Passing std::nullopt as the account gives a step with no account connected; leaving it out
  // uses "acct".
  std::expected<StepOutput, StepError> run(FollowupKind kind, const Json& settings, const Json& input = nullptr,
                                           std::optional<std::string> account = "acct") {
    RunContext context;
    context.account = std::move(account);
    context.host = host_;
    context.attempt_ms = kRunNow;
    // The source is handed over directly here, without the lookup by service that
    // AKindFindsItsServicesSourceWhenItRuns covers.
    return followup_test_run(source_, kind, context, settings, input);
  }
  // The streamed error text is evaluated only when the expectation fails, so a good result never
  // has its error() read. A failed one gives a null Json, which lets the test carry on and report
  // its other mismatches.
  static Json value(const std::expected<StepOutput, StepError>& out) {
    EXPECT_TRUE(out) << out.error().message;
    return out ? std::get<StepOutput::Output>(out->result).value : Json();
  }

  std::shared_ptr<FakePipelineHost> host_ = std::make_shared<FakePipelineHost>();
  ScriptedFollowupSource source_;
};

TEST_F(FollowupTestRun, AnInputIsHandedOnAndAnAccountIsNeeded) {
  // The source holds no task here, so the result can only be the input itself.
  EXPECT_EQ(value(run(FollowupKind::quiet, Json::object(), Json{{"id", "a"}})), (Json{{"id", "a"}}));
  auto out = run(FollowupKind::quiet, Json::object(), nullptr, std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), step_problem("Connect this trigger to your Todoist account."));
  // Covers both runs above: neither handing on the input nor refusing the missing account put a
  // question to the source.
  EXPECT_TRUE(source_.asked.empty());
}

TEST_F(FollowupTestRun, QuietShowsTheNewestTaskWithoutTheWindow) {
  // b and c share the same creation time, one day back, so the pick between them rests on list
  // order alone.
  source_.open = {run_task("a", kRunNow - 5 * kRunDay), run_task("b", kRunNow - kRunDay), run_task("c", kRunNow - kRunDay)};
  // This comment is half a day old at kRunNow, which makes zero whole quiet days although the task
  // itself is a full day old.
  source_.comments["c"] = {{"c1", TaskPerson{.id = "u", .name = "Ana"}, kRunNow - kRunDay / 2}};
  const Json out = value(run(FollowupKind::quiet, Json::object()));
  EXPECT_EQ(out["id"], "c");  // the later one in list order on a tie
  EXPECT_EQ(out["lastCommentBy"], "Ana");
  EXPECT_EQ(out["quietDays"], 0);
  source_.open.clear();
  EXPECT_EQ(run(FollowupKind::quiet, Json::object()).error(), step_problem(kNoOpenTask));
}

TEST_F(FollowupTestRun, PastDueShowsTheLatestOverdueOrTheList) {
  // Two days, one day and one day overdue, plus d, which is due tomorrow. The single result has to
  // settle the tie between b and c, and the list has to leave d out, giving 3.
  source_.open = {run_task("a", 0, DueMoment{kRunNow - 2 * kRunDay}), run_task("b", 0, DueMoment{kRunNow - kRunDay}),
                  run_task("c", 0, DueMoment{kRunNow - kRunDay}), run_task("d", 0, DueMoment{kRunNow + kRunDay})};
  const Json one = value(run(FollowupKind::pastDue, Json::object()));
  EXPECT_EQ(one["id"], "b");  // the first on a tie
  EXPECT_EQ(one["overdueDays"], 1);
  const Json list = value(run(FollowupKind::pastDue, {{"deliver", "list"}}));
  EXPECT_EQ(list["count"], 3);
  EXPECT_EQ(list["tasks"][0]["id"], "a");  // in list order
  source_.open = {run_task("d", 0, DueMoment{kRunNow + kRunDay})};
  EXPECT_EQ(run(FollowupKind::pastDue, Json::object()).error(), step_problem(kNothingPastDue));
}

TEST_F(FollowupTestRun, DoneShowsTheLatestOfThirtyDays) {
  // A task ends either done or cancelled here, never both, so leaveOutCancelled has a clear case
  // to drop.
  auto finished = [](std::string id, std::int64_t at, bool cancelled = false) {
    FollowupItem out = run_task(std::move(id), 0);
    out.done = !cancelled;
    out.cancelled = cancelled;
    out.done_at = at;
    return out;
  };
  // "old" lies one day outside the thirty. Of the rest, x is the newest at one day but cancelled,
  // so leaving out cancelled ones moves the pick to b at two days.
  source_.done = {finished("old", kRunNow - 31 * kRunDay), finished("a", kRunNow - 3 * kRunDay),
                  finished("x", kRunNow - kRunDay, true), finished("b", kRunNow - 2 * kRunDay)};
  EXPECT_EQ(value(run(FollowupKind::done, Json::object()))["id"], "x");
  EXPECT_EQ(value(run(FollowupKind::done, {{"leaveOutCancelled", true}}))["id"], "b");
  // Unlike the past-due list, this one runs newest first: x, b, a, whatever the order in
  // source_.done.
  EXPECT_EQ(value(run(FollowupKind::done, {{"deliver", "list"}}))["summary"],
            "3 tasks are done:\n- Task x (cancelled)\n- Task b\n- Task a");
  // Keeps just "old", so the only finished task left is past the thirty days.
  source_.done.resize(1);
  EXPECT_EQ(run(FollowupKind::done, Json::object()).error(), step_problem(kNothingDone));
  // None of the runs above may write to the host's memory, since a test run must not change what a
  // later check remembers.
  EXPECT_TRUE(host_->memory_writes.empty());
}

TEST_F(FollowupTestRun, OnlyMineAndServiceFailuresPassOn) {
  // Four days old against one day for b: without the onlyMine filter b would be the newest and
  // win.
  FollowupItem mine = run_task("a", kRunNow - 4 * kRunDay);
  mine.assignees = {{.id = "me", .name = "Me"}};
  source_.open = {mine, run_task("b", kRunNow - kRunDay)};
  source_.people = {{"peopleProperty", "p"}};
  const Json out = value(run(FollowupKind::quiet, {{"onlyMine", true}}));
  EXPECT_EQ(out["id"], "a");
  EXPECT_EQ(out["assignee"], "Me");
  EXPECT_EQ(out["peopleProperty"], "p");
  // The service's wait of 3000 and its words have to arrive unchanged, marked as retryable.
  source_.failure = testing::http_error(429, "Slow down", 3000);
  auto failed = run(FollowupKind::quiet, {{"onlyMine", true}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (StepError{3000, "Slow down", true}));
}

TEST_F(FollowupTestRun, AKindFindsItsServicesSourceWhenItRuns) {
  // Asana's own source, the last to come, answers with its own words.
  const NodeSpecs kinds = asana_followup_kinds(nullptr);
  RunContext context;
  context.account = "acct";
  context.host = host_;
  auto out = kinds[0].run(context, Json::object(), nullptr);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message, kNotAvailableYet);
  auto unset = kinds[0].make_trigger(Json::object(), {"p/n", "acct", host_});
  ASSERT_FALSE(unset->check(1));
  EXPECT_NE(unset->check(1).error().message, kNotAvailableYet);

  // The id has to match the kinds' service before the source is put in use. The kinds were made
  // earlier, so reaching source_ below shows that the lookup happens at run time and not when they
  // are built.
  source_.id = "asana";
  testing::UseFollowupSource use(source_);
  source_.open = {run_task("a", kRunNow)};
  EXPECT_EQ(value(kinds[0].run(context, Json::object(), nullptr))["id"], "a");
  EXPECT_TRUE(kinds[1].make_trigger(Json::object(), {"p/n", "acct", host_})->check(kRunNow));
}

TEST(FollowupDescribe, SaysWhenItStartsAndHowMany) {
  // Three configs for three endings: a single linked task, the defaults with one run per task, and
  // one run that lists them all.
  std::vector<Node> nodes(3);
  nodes[0].id = "one";
  nodes[0].config = {{"target", "one"}, {"task", "https://x"}};
  nodes[1].id = "each";
  nodes[1].config = Json::object();
  nodes[2].id = "list";
  nodes[2].config = {{"deliver", "list"}};
  // With a single linked task neither the cap of 25 runs nor the limit on open ones applies, so
  // 150 doesn't appear in the text.
  EXPECT_EQ(describe_followup(FollowupKind::quiet, 150, nodes, "one"),
            "starts once per quiet stretch: after a run, only a new comment that Vantrel didn't post starts a new "
            "stretch, so it doesn't repeat every check; done ones are skipped; watches the one in its link");
  // The number passed in shows up in the closing clause, here 500 where the later cases have 150.
  EXPECT_EQ(describe_followup(FollowupKind::quiet, 500, nodes, "each"),
            "starts once per quiet stretch: after a run, only a new comment that Vantrel didn't post starts a new "
            "stretch, so it doesn't repeat every check; done ones are skipped; at most 25 runs a check, the oldest "
            "first; the rest come at the next check; a project, list or sprint with more than 500 open ones fails "
            "the check and nothing starts");
  // Delivering a list replaces the sentence about 25 runs with the one naming the placeholders,
  // but the limit on open ones stays.
  EXPECT_EQ(describe_followup(FollowupKind::pastDue, 150, nodes, "list"),
            "starts once per open one and due date (a new due date counts again); a date with no time is past due "
            "from the start of the next day; Vantrel never changes due dates; one run per check lists them all "
            "({{count}}, {{tasks}}, {{summary}}); a project, list or sprint with more than 150 open ones fails the "
            "check and nothing starts");
  EXPECT_EQ(describe_followup(FollowupKind::done, 150, nodes, "each"),
            "the first check starts from now: ones done before aren't reported; at most 25 runs a check, the oldest "
            "first; the rest come at the next check; a project, list or sprint with more than 150 open ones fails "
            "the check and nothing starts");
  // A node id that isn't among the nodes gives no text at all, rather than a text for default
  // settings.
  EXPECT_EQ(describe_followup(FollowupKind::done, 150, nodes, "nowhere"), std::nullopt);
}

TEST(FollowupDigest, HeadsTheListAndNotesWhoWhenAndCancelled) {
  // Empty assignee and due add nothing, so no empty brackets appear, and a count of one takes
  // "task is".
  const std::vector<Json> one = {{{"title", "Book the venue"}, {"assignee", ""}, {"due", ""}}};
  EXPECT_EQ(followup_digest(one, "overdue")["summary"], "1 task is overdue:\n- Book the venue");
  const std::vector<Json> two = {
      {{"title", "Send the launch email"}, {"assignee", "Priya Shah"}, {"due", "2026-10-25"}},
      {{"title", "Book the venue"}, {"assignee", ""}, {"due", "2026-10-26"}, {"cancelled", true}},
  };
  EXPECT_EQ(followup_digest(two, "overdue")["summary"],
            "2 tasks are overdue:\n- Send the launch email (Priya Shah, due 2026-10-25)\n- Book the venue (due "
            "2026-10-26, cancelled)");
  // The same tasks under "done" drop their due dates, while the person and the cancelled note
  // stay.
  EXPECT_EQ(followup_digest(two, "done")["summary"],
            "2 tasks are done:\n- Send the launch email (Priya Shah)\n- Book the venue (cancelled)");
  EXPECT_EQ(followup_digest(two, "done")["count"], 2);
  // The items themselves are passed through unchanged; only the summary is worded differently.
  EXPECT_EQ(followup_digest(two, "done")["tasks"], Json(two));
}

}  // namespace
}  // namespace vantrel::nodes
