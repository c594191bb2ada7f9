// The Todoist follow-up source against the loopback Todoist, alone and under
// the shared quiet, past-due and done checks.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/followup/followup_check.hpp"
#include "pipelines/nodes/todoist/todoist_client.hpp"
#include "pipelines/nodes/todoist/todoist_operations.hpp"
#include "todoist_fake.hpp"

namespace vantrel::nodes {
namespace {

using testing::FakePipelineHost;
using todoist_test::todoist_due;
using todoist_test::todoist_task;
using todoist_test::TodoistFake;

// Calls the follow-up source directly to pin its requests, item fields and error texts, then wraps
// it in triggers built per kind to pin what starts a run. The fixture seeds one project, section
// and collaborator in the fake service; a test adds tasks or comments, calls the source or a
// trigger's check, and reads the logged requests back. Two clocks are in play: triggers are handed
// the host's fake time, while the lookup by link is tested with ages counted from the system
// clock.
constexpr std::int64_t kTodoistHour = 3'600'000;
constexpr std::int64_t kTodoistDay = 24 * kTodoistHour;

// Milliseconds since the Unix epoch on the system clock. item_by_ref is handed no time, so its
// test dates tasks from here and not from now_, which comes from the host's fake clock.
std::int64_t todoist_wall_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class TodoistFollowupTest : public ::testing::Test {
 protected:
  TodoistFollowupTest() {
    host_->forward_requests();
    // A snapshot that stays put when a test advances the fake clock, so a test that does so has to
    // ask the clock again, as the done test does.
    now_ = static_cast<std::int64_t>(host_->fake_clock().now_ms());
    fake_.add_project("P1", "Launch");
    fake_.add_section("s1", "P1", "Doing");
    fake_.add_collaborator("P1", "u1", "Mia Torres");
  }
  const FollowupSource& source() const { return *todoist_followup_source(); }
  // Covers the whole of P1 unless extra says otherwise. The update replaces or adds top-level
  // keys, so passing a section of s1 narrows the scope and leaves target and project as they are.
  static Json settings(Json extra = Json::object()) {
    Json s = {{"target", "scope"}, {"project", "P1"}, {"section", ""}};
    s.update(extra);
    return s;
  }
  // Builds a new trigger per call. A test about repeats must keep the returned object and check it
  // twice.
  std::unique_ptr<NodeTrigger> trigger(FollowupKind kind, Json extra = Json::object()) {
    return make_followup_trigger(kind, source(), settings(std::move(extra)),
                                 TriggerContext{"pipe-1/node-1", "acct-1", host_});
  }
  // Ids restart at t0 on each call, so a second batch needs the earlier tasks cleared first or the
  // ids would clash. The tasks belong to u1, whose name is known from the seeded collaborator.
  void add_open(int n, std::int64_t added) {
    for (int i = 0; i < n; ++i) {
      fake_.add_task(todoist_task("t" + std::to_string(i), "Task " + std::to_string(i), "P1",
                                  {{"added_at", iso_time_from_ms(added)}, {"responsible_uid", "u1"}}));
    }
  }
  // Adds up the reads that supply project, section and person names. Comparing the sum before and
  // after a call shows whether the source spent requests on names.
  std::size_t context_reads() const {
    return fake_.requests_to("GET", "/api/v1/projects/P1").size() +
           fake_.requests_to("GET", "/api/v1/sections").size() +
           fake_.requests_to("GET", "/api/v1/projects/P1/collaborators").size();
  }

  std::shared_ptr<FakePipelineHost> host_ = std::make_shared<FakePipelineHost>();
  TodoistFake fake_;
  std::int64_t now_ = 0;
};

// Blank, a star and a padded star mean the whole project, so no section_id is sent; a real section
// is trimmed first, turning " s1 " into s1. A project has no such wildcard: a star there counts as
// nothing chosen.
TEST_F(TodoistFollowupTest, TheScopeIsTheProjectAndMaybeASection) {
  for (const char* all : {"", "*", " * "}) {
    ASSERT_TRUE(source().open_items(*host_, "acct-1", settings({{"section", all}}))) << all;
    EXPECT_EQ(fake_.requests_to("GET", "/api/v1/tasks").back().target, "/api/v1/tasks?limit=200&project_id=P1") << all;
  }
  ASSERT_TRUE(source().open_items(*host_, "acct-1", settings({{"section", " s1 "}})));
  EXPECT_EQ(fake_.requests_to("GET", "/api/v1/tasks").back().target,
            "/api/v1/tasks?limit=200&project_id=P1&section_id=s1");
  EXPECT_EQ(source().scope_noun(settings()), "project");
  EXPECT_EQ(source().min_poll_minutes(), 60u);
  EXPECT_EQ(source().max_open_items(), 150u);

  // Counted before the refused call, so the equal count at the end proves that the 400 came from
  // the settings check and not from the service.
  const std::size_t asked = fake_.service.requests().size();
  auto none = source().open_items(*host_, "acct-1", settings({{"project", " * "}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Choose a project in this trigger's settings.");
  EXPECT_EQ(none.error().status, 400);
  EXPECT_EQ(fake_.service.requests().size(), asked);
}

// The cap is 150 open tasks: 149 come back with names filled in, while 151 come back without
// names, because the caller is going to refuse them.
TEST_F(TodoistFollowupTest, OpenTasksComeWithNamesUnlessThereAreTooMany) {
  add_open(149, now_ - 200 * kTodoistHour);
  // Already checked, so it must not count as open: 150 tasks are stored but 149 are expected.
  fake_.add_task(todoist_task("ticked", "Ticked", "P1", {{"checked", true}}));
  auto full = source().open_items(*host_, "acct-1", settings({{"projectName", "Launch (picked)"}}));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->size(), 149u);
  EXPECT_EQ(full->front().project, "Launch (picked)");
  EXPECT_EQ(full->front().assignees.at(0).name, "Mia Torres");
  // The picked name stands in for the project's own.
  EXPECT_TRUE(fake_.requests_to("GET", "/api/v1/projects/P1").empty());

  {
    // The list is replaced directly and not through one of the fake's own calls, so the test takes
    // the fake's mutex itself.
    std::lock_guard lock(fake_.mutex);
    fake_.tasks = Json::array();
  }
  add_open(151, now_ - 200 * kTodoistHour);
  // The first call has already read some names, so the test compares against this baseline and not
  // against zero.
  const std::size_t reads = context_reads();
  auto many = source().open_items(*host_, "acct-1", settings());
  ASSERT_TRUE(many) << many.error().message;
  EXPECT_EQ(many->size(), 151u);
  EXPECT_EQ(many->front().project, "");
  EXPECT_EQ(many->front().assignees.at(0).name, "");
  EXPECT_EQ(context_reads(), reads);
  // The source returned the 151 tasks without an error; it is the shared check that turns the
  // excess into a message for the user.
  auto check = trigger(FollowupKind::quiet)->check(host_->fake_clock().now_ms());
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message,
            "This project has more than 150 open tasks. Pick a smaller project, list or sprint.");
}

TEST_F(TodoistFollowupTest, TheLastCommentLeavesOutDeletedAndIgnoredOnesAndKeepsTheFirstOfATie) {
  add_open(1, now_ - 200 * kTodoistHour);
  // Run for its side effect: it reads the collaborators, which lets last_comment put a name to u1
  // further down. Without it the author would have an id and no name, as on the other host.
  ASSERT_TRUE(source().open_items(*host_, "acct-1", settings()));
  const FollowupItem item{.id = "t0"};
  fake_.add_comment("t0", "c1", "2026-10-20T10:00:00.000000Z", "u1");
  fake_.add_comment("t0", "c2", "2026-10-21T10:00:00.000000Z", "u1");
  fake_.add_comment("t0", "c3", "2026-10-21T10:00:00.000000Z", "u2");
  fake_.add_comment("t0", "c4", "2026-10-22T10:00:00.000000Z", "u1", true);
  fake_.add_comment("t0", "c5", "2026-10-23T10:00:00.000000Z", "u1");
  fake_.add_comment("t0", "c6", "soon", "u1");
  // With c5 ignored, c4 deleted and the time of c6 unreadable, c1, c2 and c3 remain. The last two
  // share 2026-10-21T10:00:00Z, and c2 wins because it was listed first.
  auto last = source().last_comment(*host_, "acct-1", item, {"c5"});
  ASSERT_TRUE(last && *last) << (last ? "none" : last.error().message);
  EXPECT_EQ((*last)->id, "c2");
  EXPECT_EQ((*last)->author, (TaskPerson{.id = "u1", .name = "Mia Torres"}));
  EXPECT_EQ((*last)->at, 1'792'576'800'000);
  // Another host never reads this one's names.
  FakePipelineHost other;
  other.forward_requests();
  auto elsewhere = source().last_comment(other, "acct-1", item, {"c5"});
  ASSERT_TRUE(elsewhere && *elsewhere);
  EXPECT_EQ((*elsewhere)->author->name, "");
  // With the readable, undeleted comments ignored, the call still succeeds and holds an empty
  // value. Callers must tell that apart from an error.
  auto nothing = source().last_comment(*host_, "acct-1", item, {"c1", "c2", "c3", "c5"});
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(fake_.requests_to("GET", "/api/v1/comments").back().target, "/api/v1/comments?limit=200&task_id=t0");
}

// The window's end is derived from its start: 2026-10-20T09:12Z plus 89 days is 2027-01-17T09:12Z,
// with the colons percent-encoded in the query.
TEST_F(TodoistFollowupTest, DoneSinceReadsEightyNineDaysOfCompletedTasks) {
  const std::int64_t since = 1'792'487'520'000;  // 2026-10-20T09:12:00Z
  auto nothing = source().done_since(*host_, "acct-1", settings(), since);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  // An empty answer has nothing to name, so the name reads are skipped altogether.
  EXPECT_EQ(context_reads(), 0u);
  EXPECT_EQ(fake_.requests_to("GET", "/api/v1/tasks/completed/by_completion_date").at(0).target,
            "/api/v1/tasks/completed/by_completion_date?limit=200&project_id=P1&since=2026-10-20T09%3A12%3A00Z&until="
            "2027-01-17T09%3A12%3A00Z");

  fake_.add_completed(
      todoist_task("d1", "Done", "P1", {{"completed_at", "2026-10-21T09:00:00.000000Z"}, {"section_id", "s1"}}));
  fake_.add_completed(todoist_task("d2", "Unreadable", "P1", {{"completed_at", "yesterday"}}));
  fake_.add_completed(todoist_task("d3", "Earlier", "P1", {{"completed_at", "2026-10-20T09:11:59.000000Z"}}));
  // Of the three, d2 has no readable time and d3 finished one second before the start, so d1 alone
  // is left. The since key in the settings has no effect; the argument decides.
  auto done = source().done_since(*host_, "acct-1", settings({{"since", "ignored"}}), since);
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ(done->front().id, "d1");
  EXPECT_EQ(done->front().status, "Doing");
  EXPECT_TRUE(done->front().done);
  EXPECT_EQ(done->front().done_at, 1'792'573'200'000);
}

TEST_F(TodoistFollowupTest, OneTaskByItsLinkOpenOrRecentlyCompleted) {
  fake_.add_task(todoist_task("open1", "Open", "P1"));
  // The id is what follows the last dash of the link's final part, here open1; the words before it
  // are a readable title.
  auto open = source().item_by_ref(*host_, "acct-1", "https://app.todoist.com/app/task/an-open-one-open1");
  ASSERT_TRUE(open) << open.error().message;
  EXPECT_EQ(open->project, "Launch");
  EXPECT_FALSE(open->done);

  // Ten days back is inside the completed-task window and a hundred is outside it, so the older
  // task is reported as 404, just like one that doesn't exist.
  const std::int64_t now = todoist_wall_now_ms();
  fake_.add_completed(
      todoist_task("ten", "Ten days", "P1", {{"completed_at", iso_time_from_ms(now - 10 * kTodoistDay)}}));
  fake_.add_completed(
      todoist_task("hundred", "A hundred", "P1", {{"completed_at", iso_time_from_ms(now - 100 * kTodoistDay)}}));
  auto recent = source().item_by_ref(*host_, "acct-1", "ten");
  ASSERT_TRUE(recent) << recent.error().message;
  EXPECT_TRUE(recent->done);
  // An exact match to the millisecond, so the ISO text must carry the fraction there and back.
  EXPECT_EQ(recent->done_at, now - 10 * kTodoistDay);
  auto old = source().item_by_ref(*host_, "acct-1", "hundred");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().status, 404);
  // Text that can't be an id gets 400, which keeps a mistyped setting apart from a task that is
  // gone.
  auto unreadable = source().item_by_ref(*host_, "acct-1", "not/a task");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "That isn't a Todoist task link or ID.");
  EXPECT_EQ(unreadable.error().status, 400);
}

// Both tasks were added 200 hours ago, well over the 72 set here. The comment from one hour ago
// resets the wait for lively, which leaves t0.
TEST_F(TodoistFollowupTest, AQuietTaskStartsARunOnce) {
  add_open(1, now_ - 200 * kTodoistHour);
  fake_.add_task(todoist_task("lively", "Lively", "P1", {{"added_at", iso_time_from_ms(now_ - 200 * kTodoistHour)}}));
  fake_.add_comment("lively", "c1", iso_time_from_ms(now_ - kTodoistHour), "u1");
  auto watch = trigger(FollowupKind::quiet, {{"quietFor", "72"}});
  auto first = watch->check(host_->fake_clock().now_ms());
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0]["id"], "t0");
  EXPECT_EQ((*first)[0]["project"], "Launch");
  EXPECT_EQ((*first)[0]["assignee"], "Mia Torres");
  EXPECT_EQ((*first)[0]["link"], "https://app.todoist.com/app/task/t0");
  // The key is internal to the check and must not leak into the data that a run receives.
  EXPECT_FALSE((*first)[0].contains("key"));
  // A minute later t0 is still quiet, so the empty result shows that the trigger remembers it and
  // doesn't start a second run.
  auto again = watch->check(host_->fake_clock().now_ms() + 60'000);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(TodoistFollowupTest, APastDueTaskStartsARun) {
  // The due dates lie centuries apart, so the outcome doesn't hinge on the exact time of the
  // clock. One is a plain date and the other carries a time, which covers both forms.
  fake_.add_task(todoist_task("late", "Late", "P1", {{"due", todoist_due("2020-01-02")}}));
  fake_.add_task(todoist_task("later", "Later", "P1", {{"due", todoist_due("2999-01-02T10:00:00")}}));
  auto check = trigger(FollowupKind::pastDue)->check(host_->fake_clock().now_ms());
  ASSERT_TRUE(check) << check.error().message;
  ASSERT_EQ(check->size(), 1u);
  EXPECT_EQ((*check)[0]["id"], "late");
  EXPECT_EQ((*check)[0]["due"], "2020-01-02");
}

TEST_F(TodoistFollowupTest, TheDoneTriggerReportsACompletedTaskOnce) {
  auto done = trigger(FollowupKind::done);
  // The first check marks the starting point and sends nothing, so tasks completed before the
  // trigger was switched on don't start runs.
  auto first = done->check(host_->fake_clock().now_ms());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->empty());
  EXPECT_TRUE(fake_.service.requests().empty());
  host_->fake_clock().advance(std::chrono::hours(1));
  // One minute before the new time, and so 59 minutes after the first check: inside the span that
  // the second check has to cover.
  const std::int64_t finished = static_cast<std::int64_t>(host_->fake_clock().now_ms()) - 60'000;
  fake_.add_completed(todoist_task("d1", "Finished", "P1", {{"completed_at", iso_time_from_ms(finished)}}));
  auto second = done->check(host_->fake_clock().now_ms());
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0]["id"], "d1");
  host_->fake_clock().advance(std::chrono::hours(1));
  // The fake still holds d1, so an empty result means the finished task was not reported twice.
  auto third = done->check(host_->fake_clock().now_ms());
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_TRUE(third->empty());
}

// Validation looks at presence alone: a blank task or a starred project is a problem, while a task
// that isn't a proper link passes here and is refused when it is looked up.
TEST(TodoistFollowupValidate, TargetsAndScopes) {
  const struct {
    Json settings;
    std::vector<std::string> problems;
  } cases[] = {
      {{{"target", "one"}, {"task", "  "}}, {"Paste the link of the one to watch, or set Watch to every open one"}},
      {{{"target", "one"}, {"task", "not checked here"}}, {}},
      {{{"target", "scope"}, {"project", ""}}, {"Choose a project"}},
      {{{"target", "scope"}, {"project", " * "}}, {"Choose a project"}},
      {{{"target", "scope"}, {"project", "P1"}, {"section", "*"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(todoist_followup_validate(c.settings), c.problems) << c.settings;
}

}  // namespace
}  // namespace vantrel::nodes
