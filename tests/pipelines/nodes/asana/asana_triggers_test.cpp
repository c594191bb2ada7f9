// The Asana triggers against the loopback Asana: where a first check stands,
// how a burst is handed on 25 at a time, what leaves a change out, and how a
// check recovers when Asana refuses events, forgets its position or asks it
// to slow down.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "asana_fake.hpp"
#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/nodes/asana/asana_client.hpp"
#include "pipelines/nodes/asana/asana_operations.hpp"
#include "support/fake_pipeline_host.hpp"

namespace vantrel::nodes {
namespace {

using asana_test::AsanaFake;
using asana_test::asana_error;
using asana_test::query_value;
using testing::ServerReply;
using testing::FakePipelineHost;

// Puts the Asana triggers in front of a fake Asana, through a host that keeps their memory and
// owns the clock. A test makes a trigger, checks it once to set its starting point, changes the
// fake, then checks again to see what comes out. The host's clock and the fake's clock have to
// show the same time throughout, since a trigger is handed the one and reads times stamped by the
// other.
class AsanaTriggerTest : public ::testing::Test {
 protected:
  AsanaTriggerTest() {
    host_->forward_requests();
    host_->fake_clock().set_wall_ms(static_cast<std::uint64_t>(fake_.now_ms));
    project_ = fake_.add_project("Web");
    fake_.add_section(project_, "To do");
  }
  // The project is filled in only when the settings lack one. The context is the same on each
  // call, so two event triggers in one test share the memory entry asana/pipe-1/node-1/acct-1.
  std::unique_ptr<NodeTrigger> event_trigger(AsanaEventKind kind, Json settings = Json::object()) {
    if (!settings.contains("project")) settings["project"] = project_;
    return make_asana_event_trigger(kind, settings, TriggerContext{"pipe-1/node-1", "acct-1", host_});
  }
  // No project is filled in here: these triggers follow the account's own tasks. The node id
  // differs from the event triggers' one, which keeps their memories apart.
  std::unique_ptr<NodeTrigger> due_trigger(AsanaDueKind kind, Json settings = Json::object()) {
    return make_asana_due_trigger(kind, settings, TriggerContext{"pipe-1/node-2", "acct-1", host_});
  }
  // Moves both clocks on a minute and checks.
  std::vector<Json> check(NodeTrigger& trigger) {
    // Time moves before the read, so whatever a test has just changed is already a minute old when
    // the trigger looks.
    tick();
    auto items = trigger.check(host_->fake_clock().now_ms());
    // A failed check is recorded and then counts as no items, so the test runs on. Tests that want
    // a failure call the trigger's own check instead.
    EXPECT_TRUE(items) << (items ? "" : items.error().message);
    return items ? *items : std::vector<Json>();
  }
  // The fake's time is copied from the host's clock rather than advanced by itself, so the two
  // can't drift apart. It is written under the fake's mutex.
  void tick(std::int64_t ms = 60'000) {
    host_->fake_clock().advance(std::chrono::milliseconds(ms));
    std::lock_guard lock(fake_.mutex);
    fake_.now_ms = static_cast<std::int64_t>(host_->fake_clock().now_ms());
  }
  // Numbering starts at 0 on each call, so a task added later in a test is "Task 0" again. The
  // gids come back in the same order: gids[3] belongs to "Task 3".
  std::vector<std::string> add_tasks(int n, Json extra = Json::object()) {
    std::vector<std::string> gids;
    for (int i = 0; i < n; ++i) gids.push_back(fake_.add_task(project_, fmt::format("Task {}", i), extra));
    return gids;
  }
  static std::vector<std::string> names(const std::vector<Json>& items) {
    std::vector<std::string> out;
    for (const Json& item : items) out.push_back(item["name"]);
    return out;
  }
  // The end is left out: task_names(25, 30) gives the five names "Task 25" to "Task 29".
  static std::vector<std::string> task_names(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(fmt::format("Task {}", i));
    return out;
  }
  Json mine() const { return {{"assignee", {{"gid", fake_.me}, {"name", fake_.me_name}}}}; }

  std::shared_ptr<FakePipelineHost> host_ = std::make_shared<FakePipelineHost>();
  AsanaFake fake_;
  std::string project_;
};

// The two tasks that exist before the first check are not news. Of the 30 added after it, 25 come
// out at one check, the other 5 at the next, and then nothing.
TEST_F(AsanaTriggerTest, NewTasksStartFromAsanasFirstTokenAndComeOutTwentyFiveAtATime) {
  add_tasks(2);
  auto added = event_trigger(AsanaEventKind::new_task);
  // Asana answers the first events read with 412 and a token to start from.
  EXPECT_TRUE(check(*added).empty());
  // The first check stops once it has the token; it doesn't read events a second time.
  ASSERT_EQ(fake_.requests_to("GET", "/events").size(), 1u);

  add_tasks(30);
  const std::vector<Json> first = check(*added);
  EXPECT_EQ(names(first), task_names(0, 25));
  EXPECT_EQ(first[0]["change"], "new");
  EXPECT_EQ(first[0]["project"], "Web");
  EXPECT_EQ(first[0]["section"], "To do");
  EXPECT_EQ(first[0]["projectGid"], project_);
  EXPECT_EQ(names(check(*added)), task_names(25, 30));
  EXPECT_TRUE(check(*added).empty());

  // The memory is read strictly: a damaged one starts afresh, quietly.
  host_->memory["asana/pipe-1/node-1/acct-1"] = R"({"at":"soon","sync":"sync-0"})";
  // This task is added before the check that starts afresh, so it is passed over like any task
  // from before a first check. Only the one added after that check is reported.
  add_tasks(1);
  EXPECT_TRUE(check(*added).empty());
  add_tasks(1);
  EXPECT_EQ(names(check(*added)), task_names(0, 1));
}

TEST_F(AsanaTriggerTest, CompletionsCountOncePerCompletionAndNotWhenReopened) {
  const auto gids = add_tasks(3);
  auto done = event_trigger(AsanaEventKind::completed);
  EXPECT_TRUE(check(*done).empty());

  fake_.complete(gids[0]);
  fake_.complete(gids[1]);
  // Puts the completion and the reopening a minute apart, both still ahead of the next check. Task
  // 1 is open again by then, so only Task 0 is given.
  tick();
  fake_.complete(gids[1], false);
  const std::vector<Json> items = check(*done);
  EXPECT_EQ(names(items), task_names(0, 1));
  EXPECT_EQ(items[0]["change"], "completed");
  EXPECT_EQ(items[0]["completed"], true);

  // Completed again later: a new completion.
  tick();
  fake_.complete(gids[1]);
  EXPECT_EQ(names(check(*done)), (std::vector<std::string>{"Task 1"}));
  EXPECT_TRUE(check(*done).empty());
}

TEST_F(AsanaTriggerTest, OwnCommentsNeverComeBackWhateverIgnoreMineSays) {
  const std::string task = add_tasks(1)[0];
  for (bool ignore_mine : {true, false}) {
    // Both rounds use the same memory entry. Without this, the second would carry on from the
    // first one's position instead of making a first check of its own.
    host_->memory.clear();
    auto comments = event_trigger(AsanaEventKind::comment, {{"task", task}, {"ignoreMine", ignore_mine}});
    EXPECT_TRUE(check(*comments).empty());
    // Posted by this program's comment step.
    RunContext context;
    context.account = "acct-1";
    context.host = host_;
    ASSERT_TRUE(asana_add_comment_run(context, {{"text", "On it"}, {"confirm", false}, {"task", task}}, Json::object()));
    fake_.comment(task, "By me in Asana", fake_.me);
    fake_.comment(task, "Looks good", "1100000000000002");
    const std::vector<Json> items = check(*comments);
    std::vector<std::string> texts;
    for (const Json& item : items) texts.push_back(item["text"]);
    // "On it" is missing from both lists. With ignoreMine off the user's own comments do come
    // through, so the step's comment has to be left out by something other than that setting.
    const std::vector<std::string> expected =
        ignore_mine ? std::vector<std::string>{"Looks good"} : std::vector<std::string>{"By me in Asana", "Looks good"};
    EXPECT_EQ(texts, expected) << ignore_mine;
    // Has to stop the test here, as back() on an empty vector is undefined.
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back()["change"], "comment");
    EXPECT_EQ(items.back()["author"], "Bo Berg");
    EXPECT_EQ(items.back()["gid"], task);
  }
}

TEST_F(AsanaTriggerTest, RefusedEventsFallBackToTheTaskListExceptForComments) {
  add_tasks(1);
  // Puts the existing task ten minutes before the first check, well clear of the time from which
  // the task list is then read.
  tick(600'000);
  fake_.fail_next("GET", "/events", asana_error(403, "Forbidden"));
  auto added = event_trigger(AsanaEventKind::new_task);
  EXPECT_TRUE(check(*added).empty());
  add_tasks(2);
  EXPECT_EQ(names(check(*added)), task_names(0, 2));
  // Only the one read was set to fail, so a second would have worked. The count shows that the
  // trigger stays with the task list and doesn't try events at each check.
  EXPECT_EQ(fake_.requests_to("GET", "/events").size(), 1u);
  EXPECT_TRUE(check(*added).empty());

  // The task list holds no comments to fall back to, so the refusal comes out as a failure that
  // isn't worth retrying.
  fake_.fail_next("GET", "/events", asana_error(403, "Forbidden"));
  auto comments = event_trigger(AsanaEventKind::comment);
  tick();
  auto refused = comments->check(host_->fake_clock().now_ms());
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().retryable);
}

TEST_F(AsanaTriggerTest, AnExpiredPositionCatchesUpFromTheTaskList) {
  auto added = event_trigger(AsanaEventKind::new_task);
  EXPECT_TRUE(check(*added).empty());
  add_tasks(2);
  fake_.expire_tokens();
  EXPECT_EQ(names(check(*added)), task_names(0, 2));
  // From the fresh token on, events again, and nothing twice.
  add_tasks(1);
  EXPECT_EQ(names(check(*added)), task_names(0, 1));
  // One list read covers the gap, bounded by modified_since instead of going through the whole
  // project. The last check added none, so it went by events again.
  const auto lists = fake_.requests_to("GET", "/tasks");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_FALSE(query_value(lists[0], "modified_since").empty());
}

TEST_F(AsanaTriggerTest, TooManyRequestsWaitsAsLongAsAsanaSays) {
  auto added = event_trigger(AsanaEventKind::new_task);
  EXPECT_TRUE(check(*added).empty());
  ServerReply slow = asana_error(429, "You have made too many requests recently.");
  // Retry-After counts in seconds, the trigger's wait in milliseconds: 30 becomes at + 30'000.
  slow.headers.emplace_back("Retry-After", "30");
  fake_.fail_next("GET", "/events", slow);
  tick();
  const std::uint64_t at = host_->fake_clock().now_ms();
  auto failed = added->check(at);
  ASSERT_FALSE(failed);
  EXPECT_EQ(added->wait_until(), at + 30'000);
  // Asked again before then, it doesn't call Asana.
  const std::size_t asked = fake_.requests_to("GET", "/events").size();
  // One second into the thirty, the check fails without a request, so the count of event reads
  // stays as it was.
  EXPECT_FALSE(added->check(at + 1000));
  EXPECT_EQ(fake_.requests_to("GET", "/events").size(), asked);
  add_tasks(1);
  // With the minute that check() adds, this is 100 seconds after the refusal, past the wait. The
  // position was kept, so the task added meanwhile still turns up.
  tick(40'000);
  EXPECT_EQ(names(check(*added)), task_names(0, 1));
}

TEST_F(AsanaTriggerTest, AssignedReadsAThousandTasksAndTheRestAtTheNextCheck) {
  add_tasks(1050, mine());
  tick(600'000);
  auto assigned = due_trigger(AsanaDueKind::assigned);
  EXPECT_TRUE(check(*assigned).empty());
  // Ten requests for a thousand tasks, so 100 a page. The other 50 wait behind the offset that the
  // next check sends.
  EXPECT_EQ(fake_.requests_to("GET", "/tasks").size(), 10u);
  // The last 50 of the first listing are no news either.
  EXPECT_TRUE(check(*assigned).empty());
  const auto lists = fake_.requests_to("GET", "/tasks");
  ASSERT_EQ(lists.size(), 11u);
  EXPECT_EQ(query_value(lists.back(), "offset"), "eyJ-1000");
  EXPECT_EQ(query_value(lists.back(), "workspace"), fake_.workspace);

  const std::string later = fake_.add_task(project_, "Call Bo", mine());
  const std::vector<Json> items = check(*assigned);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["gid"], later);
  EXPECT_EQ(items[0]["change"], "assigned");
  // Once the first listing is finished, a check asks only for what changed since, not for all 1050
  // tasks again.
  EXPECT_FALSE(query_value(fake_.requests_to("GET", "/tasks").back(), "modified_since").empty());
}

TEST_F(AsanaTriggerTest, DueSoonGivesTwentyFiveThenTheRestOncePerDueTime) {
  Json due = mine();
  // 2026-10-20T20:00:00Z, twelve hours after the fake's start.
  due["due_at"] = "2026-10-20T20:00:00.000Z";
  const auto gids = add_tasks(30, due);
  fake_.add_task(project_, "Far off", [&] {
    Json far = mine();
    far["due_on"] = "2026-12-01";
    return far;
  }());
  auto soon = due_trigger(AsanaDueKind::due_soon, {{"within", "1440"}});
  // Unlike the assigned trigger, a first check here gives items at once: a task that is already
  // close to its due time is news.
  const std::vector<Json> first = check(*soon);
  EXPECT_EQ(names(first), task_names(0, 25));
  EXPECT_EQ(first[0]["change"], "dueSoon");
  // check() has moved the clock on a minute, so 11 hours 59 minutes are left, and whole hours are
  // counted downwards.
  EXPECT_EQ(first[0]["hoursUntilDue"], 11);
  EXPECT_EQ(names(check(*soon)), task_names(25, 30));
  EXPECT_TRUE(check(*soon).empty());

  // A new due time is news again.
  {
    std::lock_guard lock(fake_.mutex);
    // Task 3 was already given for 20:00. It comes out again because what was given is remembered
    // with its due time, not by the task alone.
    fake_.tasks[gids[3]]["due_at"] = "2026-10-20T21:00:00.000Z";
  }
  EXPECT_EQ(names(check(*soon)), (std::vector<std::string>{"Task 3"}));
}

}  // namespace
}  // namespace vantrel::nodes
