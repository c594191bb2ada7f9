// The follow-up checks against a scripted source on the fake host: what each
// kind reports, what it remembers, and how it fails.
#include "pipelines/nodes/followup/followup_check.hpp"

#include <date/tz.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "support/fake_pipeline_host.hpp"
#include "support/task_services.hpp"

namespace vantrel::nodes {
namespace {

using testing::FakePipelineHost;
using testing::ScriptedFollowupSource;

constexpr std::int64_t kCheckHour = 3'600'000;
constexpr std::int64_t kCheckDay = 86'400'000;
// A fixed "now" for the whole file. The checks take their time as an argument, so a test moves the
// clock by adding days or hours to this value and the results don't depend on when the test runs.
constexpr std::int64_t kCheckT0 = 1'790'000'000'000;  // 2026-09-21T14:13:20Z
constexpr char kCheckKey[] = "p1/n1";

// Open, with no assignee and no due date. Created at kCheckT0 unless told otherwise, so for an
// item without comments the offset passed to a check is also the length of its quiet stretch.
FollowupItem check_item(std::string id, std::int64_t created_at = kCheckT0) {
  FollowupItem out;
  out.id = std::move(id);
  out.title = "Task " + out.id;
  out.link = "https://app.todoist.com/app/task/" + out.id;
  out.project = "Launch";
  out.status = "In progress";
  out.created_at = created_at;
  return out;
}

// Each test fills source_, builds a trigger on it and calls check with times it picks itself. The
// trigger goes on reading the same source_, so changing open, done or comments between two checks
// plays the part of a change at the service. What a trigger remembers lies in host_, under a key
// made of the kind, the trigger's key and the account; two triggers of one kind in the same test
// therefore share memory unless the test clears it.
class FollowupCheckTest : public ::testing::Test {
 protected:
  std::unique_ptr<NodeTrigger> trigger(FollowupKind kind, Json settings = Json::object(),
                                       std::optional<std::string> account = "acct") {
    return make_followup_trigger(kind, source_, settings, TriggerContext{kCheckKey, std::move(account), host_});
  }
  // For checks that should succeed. A failure is recorded with its message and gives an empty
  // list, so the test goes on; tests that expect an error call the trigger's own check instead.
  std::vector<Json> check(NodeTrigger& trigger, std::int64_t at) {
    auto outputs = trigger.check(static_cast<std::uint64_t>(at));
    EXPECT_TRUE(outputs) << outputs.error().message;
    return outputs ? *outputs : std::vector<Json>();
  }
  std::string memory_of(FollowupKind kind) {
    // Has to match the key the trigger builds for itself, with "acct" as the account that
    // trigger() passes by default. A trigger made with another account would keep its memory
    // elsewhere.
    return host_->memory[fmt::format("followup/{}/{}/acct", kind_word(kind), kCheckKey)];
  }

  std::shared_ptr<FakePipelineHost> host_ = std::make_shared<FakePipelineHost>();
  ScriptedFollowupSource source_;
};

std::vector<std::string> output_ids(const std::vector<Json>& outputs) {
  std::vector<std::string> ids;
  for (const auto& out : outputs) ids.push_back(out["id"].get<std::string>());
  return ids;
}

TEST_F(FollowupCheckTest, AQuietStretchCountsFromCreationAndStartsAgainAfterANewComment) {
  source_.open = {check_item("a")};
  auto quiet = trigger(FollowupKind::quiet, {{"quietFor", "72"}});
  // Two days are 48 of the 72 hours. The check at exactly three days then fires, so the window's
  // end counts as reached.
  EXPECT_TRUE(check(*quiet, kCheckT0 + 2 * kCheckDay).empty());

  auto first = check(*quiet, kCheckT0 + 3 * kCheckDay);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["quietDays"], 3);
  EXPECT_EQ(first[0]["lastCommentAt"], "");
  EXPECT_EQ(first[0]["lastCommentBy"], "");
  EXPECT_EQ(first[0]["change"], "quiet");
  // Another day of silence belongs to the same stretch, which has already been reported.
  EXPECT_TRUE(check(*quiet, kCheckT0 + 4 * kCheckDay).empty());

  // The comment on day 4 begins a new stretch: day 6 is 48 hours after it and stays silent, day 7
  // is 72 hours after it and fires. quietDays is 3 again because it counts from the comment, not
  // the 7 days since creation.
  source_.comments["a"] = {{"c1", TaskPerson{.id = "u2", .name = "Bo"}, kCheckT0 + 4 * kCheckDay}};
  EXPECT_TRUE(check(*quiet, kCheckT0 + 6 * kCheckDay).empty());
  auto again = check(*quiet, kCheckT0 + 7 * kCheckDay);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["lastCommentAt"], iso_time_from_ms(kCheckT0 + 4 * kCheckDay));
  EXPECT_EQ(again[0]["lastCommentBy"], "Bo");
  EXPECT_EQ(again[0]["quietDays"], 3);
  EXPECT_TRUE(check(*quiet, kCheckT0 + 8 * kCheckDay).empty());
}

TEST_F(FollowupCheckTest, TheProgramsOwnCommentDoesNotEndAStretch) {
  source_.open = {check_item("a")};
  source_.comments["a"] = {{"mine", TaskPerson{.id = "me", .name = "Me"}, kCheckT0 + kCheckDay}};
  // The ids of comments the program wrote itself, as a JSON list under the service and the
  // account. The trigger's own key isn't part of this one. The check hands these ids to the source
  // as comments to leave out.
  host_->memory["followup-own/todoist/acct"] = R"(["mine"])";
  // Counted from the comment on day 1, only two days would have passed and nothing would come out.
  // An output on day 3 shows that the stretch still runs from creation.
  auto out = check(*trigger(FollowupKind::quiet), kCheckT0 + 3 * kCheckDay);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["lastCommentAt"], "");
  EXPECT_EQ(source_.comment_leave_outs.at(0), (std::set<std::string>{"mine"}));
}

TEST_F(FollowupCheckTest, OnlyAssigneeCommentsCountAndTenQuestionsAreTheMost) {
  FollowupItem watched = check_item("a");
  watched.assignees = {{.id = "ana", .name = "Ana"}};
  source_.open = {watched};
  for (int i = 0; i < 11; ++i) {
    // c0 is the newest, at day 2, and each further comment is an hour older. With eleven of them
    // by someone else, the search is stopped by its limit of ten questions and not by running out
    // of comments.
    source_.comments["a"].push_back({fmt::format("c{}", i), TaskPerson{.id = "other"}, kCheckT0 + 2 * kCheckDay - i * kCheckHour});
  }
  auto out = check(*trigger(FollowupKind::quiet, {{"onlyAssignee", true}}), kCheckT0 + 3 * kCheckDay);
  // Had another person's comment counted, the newest would be only 24 hours old, short of the
  // default 72. Giving up after ten questions falls back to the creation time, three full days
  // ago, so the item is reported.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["lastCommentAt"], "");  // counted from creation
  EXPECT_EQ(std::count(source_.asked.begin(), source_.asked.end(), "last_comment"), 10);

  // The assignee's comment, fourth newest, is the one that counts.
  source_.comments["a"][3].author = TaskPerson{.id = "ana", .name = "Ana"};
  // Drops what the first half reported, so the second trigger, which has the same memory key,
  // starts with nothing remembered.
  host_->memory.clear();
  // Ana's comment lies three hours before day 2, which makes it 27 hours old on day 3. That passes
  // a 24 hour window but not the default one, hence the shorter setting.
  out = check(*trigger(FollowupKind::quiet, {{"onlyAssignee", true}, {"quietFor", "24"}}), kCheckT0 + 3 * kCheckDay);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["lastCommentAt"], iso_time_from_ms(kCheckT0 + 2 * kCheckDay - 3 * kCheckHour));
  EXPECT_EQ(out[0]["lastCommentBy"], "Ana");
}

TEST(FollowupQuietWindow, UnusableValuesMeanThreeDays) {
  const std::vector<std::pair<Json, std::int64_t>> cases = {
      {"24", 24}, {" 48 ", 48}, {"336", 336}, {"0", 72}, {"-5", 72}, {"abc", 72},
      {"1.5", 72}, {72, 72},    {nullptr, 72}, {"", 72},
  };
  for (const auto& [value, hours] : cases) {
    // The setting is text in hours and the result is milliseconds: "24" gives 86,400,000. Spaces
    // around the number are accepted, while zero, a sign, a fraction, letters or an empty text
    // fall back to 72 hours.
    EXPECT_EQ(quiet_window_ms({{"quietFor", value}}), hours * kCheckHour) << value;
  }
  // A missing setting gets the same fallback as an unusable one, so settings without quietFor
  // still have a window.
  EXPECT_EQ(quiet_window_ms(Json::object()), 72 * kCheckHour);
}

TEST_F(FollowupCheckTest, TwentySixOverdueGoOutAsTwentyFiveThenOne) {
  for (int i = 0; i < 26; ++i) {
    // Ids run against the due times: t25 is due first, at kCheckT0, and t00 last, 25 hours later.
    // Sorting by id instead of by due time would therefore show up. By the check at 48 hours all
    // 26 are overdue.
    FollowupItem overdue = check_item(fmt::format("t{:02}", 25 - i));
    overdue.due = DueMoment{kCheckT0 + i * kCheckHour};
    source_.open.push_back(overdue);
  }
  auto past_due = trigger(FollowupKind::pastDue);
  auto first = check(*past_due, kCheckT0 + 2 * kCheckDay);
  ASSERT_EQ(first.size(), 25u);
  EXPECT_EQ(first.front()["id"], "t25");  // the earliest due first
  EXPECT_EQ(first.front()["due"], iso_time_from_ms(kCheckT0));
  EXPECT_EQ(first.front()["overdueDays"], 2);
  // The item over the limit of 25 isn't marked as reported, so the next check sends it without
  // repeating the others. After that nothing is left to send.
  EXPECT_EQ(output_ids(check(*past_due, kCheckT0 + 2 * kCheckDay + kCheckHour)), (std::vector<std::string>{"t00"}));
  EXPECT_TRUE(check(*past_due, kCheckT0 + 3 * kCheckDay).empty());
}

TEST_F(FollowupCheckTest, AMovedDueDateIsReportedAgainOnceItHasPassed) {
  FollowupItem task = check_item("a");
  task.due = DueDay{"2026-09-25"};
  source_.open = {task};
  auto past_due = trigger(FollowupKind::pastDue);
  // Berlin: the 25th ends at 22:00 UTC.
  const std::int64_t end_of_25th = 1'790'373'600'000;
  // One millisecond before the local midnight the day still runs. At midnight itself the task is
  // overdue and overdueDays is already 1, not 0.
  EXPECT_TRUE(check(*past_due, end_of_25th - 1).empty());
  auto first = check(*past_due, end_of_25th);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["due"], "2026-09-25");
  EXPECT_EQ(first[0]["overdueDays"], 1);
  EXPECT_TRUE(check(*past_due, end_of_25th + kCheckDay / 2).empty());

  // The new day ends two days after the old one. The check one day later stays silent because the
  // 27th isn't over, and the one after it has to report, although the same id went out for the
  // 25th.
  source_.open[0].due = DueDay{"2026-09-27"};
  EXPECT_TRUE(check(*past_due, end_of_25th + kCheckDay).empty());
  auto again = check(*past_due, end_of_25th + 2 * kCheckDay);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["due"], "2026-09-27");
}

TEST_F(FollowupCheckTest, AListIsRepeatedWhileOverdueButDoneItemsGoOutOnce) {
  FollowupItem a = check_item("a");
  a.due = DueDay{"2026-09-01"};
  a.assignees = {{.id = "u1", .name = "Ana"}};
  FollowupItem b = check_item("b");
  b.due = DueMoment{kCheckT0};
  // Given as b, a, yet the list puts a first because its day, 1 September, ended long before b's
  // moment. b has no assignee, so its brackets hold only the due time.
  source_.open = {b, a};
  auto past_due = trigger(FollowupKind::pastDue, {{"deliver", "list"}});
  // Both rounds check at the same moment with the same memory. An item sent one by one would be
  // held back the second time; the overdue list has to come out whole again.
  for (int round = 0; round < 2; ++round) {
    auto out = check(*past_due, kCheckT0 + kCheckDay);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["count"], 2);
    EXPECT_EQ(out[0]["summary"], fmt::format("2 tasks are overdue:\n- Task a (Ana, due 2026-09-01)\n- Task b (due {})",
                                             iso_time_from_ms(kCheckT0)));
    EXPECT_EQ(out[0]["tasks"][0]["change"], "pastDue");
  }

  auto done = trigger(FollowupKind::done, {{"deliver", "list"}});
  // The first check of a done trigger only sets the start time. Without it the item finished an
  // hour later would meet an empty memory and be taken into the baseline instead of being listed.
  EXPECT_TRUE(check(*done, kCheckT0).empty());
  FollowupItem finished = check_item("c");
  finished.done = true;
  finished.cancelled = true;
  finished.done_at = kCheckT0 + kCheckHour;
  source_.done = {finished};
  auto out = check(*done, kCheckT0 + 2 * kCheckHour);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["summary"], "1 task is done:\n- Task c (cancelled)");
  // Unlike the overdue list, a done list doesn't repeat: the item is still in the source, but it
  // has been reported.
  EXPECT_TRUE(check(*done, kCheckT0 + 3 * kCheckHour).empty());
}

TEST_F(FollowupCheckTest, DoneStartsFromTheFirstCheckAndCarriesTheCapOver) {
  auto done_item = [](int i, std::int64_t at) {
    FollowupItem out = check_item(fmt::format("d{:02}", i));
    out.done = true;
    out.done_at = at;
    return out;
  };
  // Finished an hour before the trigger's first check. It must not come out, neither now nor among
  // the later outputs.
  source_.done = {done_item(99, kCheckT0 - kCheckHour)};
  auto done = trigger(FollowupKind::done);
  EXPECT_TRUE(check(*done, kCheckT0).empty());  // the baseline, however recent
  // With no start time stored there is nothing to look back to, so the first check notes the time
  // and makes no request at all.
  EXPECT_EQ(source_.asked, (std::vector<std::string>{}));
  EXPECT_EQ(parse_json(memory_of(FollowupKind::done)).value()["doneSince"], kCheckT0);

  // Thirty items finish one second apart, d00 at one second after the baseline and d29 at thirty.
  // That is five more than one check sends, and they go out in the order they were finished.
  for (int i = 0; i < 30; ++i) source_.done.push_back(done_item(i, kCheckT0 + (i + 1) * 1000));
  auto first = check(*done, kCheckT0 + kCheckHour);
  ASSERT_EQ(first.size(), 25u);
  EXPECT_EQ(first.front()["id"], "d00");
  EXPECT_EQ(first.front()["doneAt"], iso_time_from_ms(kCheckT0 + 1000));
  EXPECT_EQ(first.front()["cancelled"], false);
  EXPECT_EQ(parse_json(memory_of(FollowupKind::done)).value()["doneSince"], kCheckT0);  // held back: same start
  // Since the start time stayed put, all thirty are still within reach; the remembered ids keep
  // d00 to d24 from going out twice, and the remaining five follow.
  EXPECT_EQ(output_ids(check(*done, kCheckT0 + 2 * kCheckHour)), (std::vector<std::string>{"d25", "d26", "d27", "d28", "d29"}));
  // With nothing held back the start moves up to the check's time less two minutes. The windows of
  // two checks therefore overlap a little, and the remembered ids stop repeats within the overlap.
  EXPECT_EQ(parse_json(memory_of(FollowupKind::done)).value()["doneSince"], kCheckT0 + 2 * kCheckHour - 120'000);
  EXPECT_TRUE(check(*done, kCheckT0 + 3 * kCheckHour).empty());
}

TEST(FollowupSeen, FiredKeepsTwoThousandAndForgetsWhatWasAwayThirtyDays) {
  FollowupMemory state;
  const std::int64_t now = kCheckT0;
  for (int i = 0; i < 2005; ++i) {
    const std::string id = fmt::format("i{:04}", i);
    state.fired[id] = 1;
    // The step of one millisecond per item gives a strict order of age, so it is certain which ids
    // the limit removes.
    state.seen[id] = now - kCheckDay - i;  // higher numbers were seen longer ago
  }
  state.fired["gone"] = 1;
  state.seen["gone"] = now - kFiredAbsenceMs - 1;
  state.fired["edge"] = 1;
  // Exactly at the absence limit, so age alone doesn't remove it, while "gone" is a millisecond
  // past it. That leaves 2006 fired ids, six over the limit, and "edge" is the oldest of them.
  state.seen["edge"] = now - kFiredAbsenceMs;
  state.seen["stray"] = now;  // not fired
  // The ids are those present in this check. "i2004" would have been among the oldest, but being
  // present renews it. "new" hasn't fired, so it gets no entry in seen; with one, seen would hold
  // 2001 and not match the size of fired.
  update_seen(state, {"i2004", "new"}, now);

  EXPECT_EQ(state.fired.size(), 2000u);
  EXPECT_FALSE(state.fired.contains("gone"));
  EXPECT_FALSE(state.seen.contains("stray"));
  EXPECT_EQ(state.seen["i2004"], now);  // current again
  EXPECT_TRUE(state.fired.contains("i0000"));
  // The six seen longest ago go: "edge", then i2003 down to i1999.
  EXPECT_FALSE(state.fired.contains("edge"));
  EXPECT_FALSE(state.fired.contains("i1999"));
  EXPECT_TRUE(state.fired.contains("i1998"));
  EXPECT_EQ(state.seen.size(), 2000u);
}

TEST_F(FollowupCheckTest, MemoryThatIsNotJsonIsAnEmptyState) {
  // Broken text is treated like no memory: the check sets a new baseline and overwrites it. The
  // stored text is compared whole, so a change in the written members shows up here.
  host_->memory[fmt::format("followup/done/{}/acct", kCheckKey)] = "{not json";
  auto done = trigger(FollowupKind::done);
  EXPECT_TRUE(check(*done, kCheckT0).empty());
  EXPECT_EQ(memory_of(FollowupKind::done), fmt::format(R"({{"doneSince":{},"fired":{{}}}})", kCheckT0));
  // Valid JSON of the wrong shape is put up with too: a list in place of the object has no start
  // time, and a list in place of the fired map gives an empty map.
  EXPECT_EQ(read_followup_memory(std::string("[1]")).done_since, std::nullopt);
  EXPECT_TRUE(read_followup_memory(std::string(R"({"fired":[],"doneSince":1.5})")).fired.empty());
}

TEST_F(FollowupCheckTest, AFailedCheckLeavesMemoryAndWritesItsLine) {
  std::vector<std::string> lines;
  // The sink writes into a local vector by reference. It is taken off again right after the
  // failing check and before the first ASSERT, since an ASSERT leaves the test at once and would
  // leave the sink pointing at a vector that is gone.
  set_diag_sink([&](std::string_view line) { lines.emplace_back(line); });
  source_.open = {check_item("a")};
  auto quiet = trigger(FollowupKind::quiet);
  check(*quiet, kCheckT0 + 3 * kCheckDay);
  const std::string before = memory_of(FollowupKind::quiet);

  source_.open = {check_item("a"), check_item("b")};
  // A 503 that names no wait is an ordinary failure that may be retried, not a slow-down. On day 7
  // "b" would be ripe for reporting, so memory that stays equal shows that a failed check stores
  // nothing of what it was about to do.
  source_.failure = testing::http_error(503, "Todoist is down");
  auto failed = quiet->check(kCheckT0 + 7 * kCheckDay);
  set_diag_sink({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Todoist is down");
  EXPECT_TRUE(failed.error().retryable);
  EXPECT_EQ(memory_of(FollowupKind::quiet), before);
  EXPECT_EQ(lines, (std::vector<std::string>{"pipelines: Todoist follow-up check failed: Todoist is down"}));
}

TEST_F(FollowupCheckTest, ASlowDownMakesNoRequestsUntilItEnds) {
  struct Case {
    HttpError failure;
    std::int64_t wait;
  };
  const std::vector<Case> cases = {
      {testing::http_error(429, "Too many requests", 5'000), 5'000},
      {testing::http_error(429, "Too many requests"), 60'000},  // no wait named: a minute
      {testing::http_error(503, "Busy", 200), 1'000},           // a named wait, held to a second at least
  };
  for (const auto& c : cases) {
    // A new source for each row keeps its request count apart from the others.
    ScriptedFollowupSource source;
    source.failure = c.failure;
    auto quiet = make_followup_trigger(FollowupKind::quiet, source, Json::object(), {kCheckKey, "acct", host_});
    const std::string message = "Todoist asked Vantrel to slow down: " + c.failure.message;
    auto first = quiet->check(kCheckT0);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, message);
    EXPECT_EQ(quiet->wait_until(), static_cast<std::uint64_t>(kCheckT0 + c.wait));
    const std::size_t asked = source.asked.size();
    // One millisecond before the wait ends the check repeats the first error from what it kept,
    // and the number of requests doesn't grow. At the exact end it asks again, and a success
    // clears wait_until.
    auto held = quiet->check(kCheckT0 + c.wait - 1);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message, message);
    EXPECT_EQ(source.asked.size(), asked);

    source.failure.reset();
    EXPECT_TRUE(quiet->check(kCheckT0 + c.wait));
    EXPECT_GT(source.asked.size(), asked);
    EXPECT_EQ(quiet->wait_until(), std::nullopt);
  }
}

TEST_F(FollowupCheckTest, TooManyOpenItemsNamesTheScope) {
  source_.display = "Jira";
  // One more than the limit. The scope's word comes from the settings: a chosen sprint is named as
  // such, while "none" falls back to the project. Retrying can't help, so the error isn't
  // retryable. With one item taken away, exactly 150 pass.
  for (int i = 0; i < 151; ++i) source_.open.push_back(check_item(std::to_string(i)));
  auto with_sprint = trigger(FollowupKind::pastDue, {{"sprint", "17"}})->check(kCheckT0);
  ASSERT_FALSE(with_sprint);
  EXPECT_EQ(with_sprint.error().message,
            "This sprint has more than 150 open tasks. Pick a smaller project, list or sprint.");
  EXPECT_FALSE(with_sprint.error().retryable);
  auto whole = trigger(FollowupKind::quiet, {{"sprint", "none"}})->check(kCheckT0);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message, "This project has more than 150 open tasks. Pick a smaller project, list or sprint.");
  source_.open.pop_back();
  EXPECT_TRUE(trigger(FollowupKind::quiet)->check(kCheckT0));
}

TEST_F(FollowupCheckTest, WithoutAnAccountEveryCheckFailsAndNothingIsAsked) {
  auto quiet = make_followup_trigger(FollowupKind::quiet, source_, Json::object(), {kCheckKey, std::nullopt, host_});
  // The key still ends in a slash with an empty account after it. The cast relies on
  // make_followup_trigger returning a FollowupTrigger.
  EXPECT_EQ(static_cast<FollowupTrigger&>(*quiet).memory_key(), "followup/quiet/p1/n1/");
  auto out = quiet->check(kCheckT0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "No Todoist account is connected to this trigger.");
  EXPECT_TRUE(source_.asked.empty());
}

TEST_F(FollowupCheckTest, OneTaskIsLookedUpByItsLink) {
  FollowupItem one = check_item("a");
  one.key = "KAN-1";
  source_.by_ref["KAN-1"] = one;
  // source_.open stays empty, so the output can only come from the lookup, which gets the text
  // without its spaces. The item has no assignee; if onlyMine applied to a single task, it would
  // be dropped.
  auto out = check(*trigger(FollowupKind::quiet, {{"target", "one"}, {"task", " KAN-1 "}, {"onlyMine", true}}),
                   kCheckT0 + 3 * kCheckDay);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["key"], "KAN-1");
  EXPECT_EQ(out[0]["assignee"], "");
  EXPECT_EQ(out[0]["assignees"], Json::array());
  EXPECT_EQ(std::count(source_.asked.begin(), source_.asked.end(), "current_user"), 0);  // onlyMine ignored

  auto empty = trigger(FollowupKind::quiet, {{"target", "one"}, {"task", "  "}})->check(kCheckT0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, kPasteTaskLink);
  auto gone = trigger(FollowupKind::quiet, {{"target", "one"}, {"task", "KAN-2"}})->check(kCheckT0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, kTaskNotFound);
  EXPECT_FALSE(gone.error().retryable);
}

TEST_F(FollowupCheckTest, OnlyMineAsksForTheOwnUserOnceAndKeepsTheirItems) {
  FollowupItem mine = check_item("a");
  // The own user comes second on purpose: being any of the assignees is enough, not just the
  // first. "b" has none and is left out.
  mine.assignees = {{.id = "other", .name = "Bo"}, {.id = "me", .name = "Me"}};
  source_.open = {mine, check_item("b")};
  auto quiet = trigger(FollowupKind::quiet, {{"onlyMine", true}});
  EXPECT_EQ(output_ids(check(*quiet, kCheckT0 + 3 * kCheckDay)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(check(*quiet, kCheckT0 + 4 * kCheckDay).size(), 0u);
  // Two checks by the same trigger and one question: the answer is kept between checks.
  EXPECT_EQ(std::count(source_.asked.begin(), source_.asked.end(), "current_user"), 1);
}

TEST_F(FollowupCheckTest, ExtraMembersOfTheSourceGoOnEveryItemButNotTheList) {
  // Members the source adds to its outputs. They are copied unchanged to an item sent on its own,
  // but neither to a list output nor to the tasks inside it.
  source_.people = {{"peopleProperty", "%3AUPp"}};
  FollowupItem a = check_item("a");
  a.due = DueMoment{kCheckT0};
  source_.open = {a};
  auto each = check(*trigger(FollowupKind::pastDue), kCheckT0 + kCheckHour);
  ASSERT_EQ(each.size(), 1u);
  EXPECT_EQ(each[0]["peopleProperty"], "%3AUPp");
  host_->memory.clear();
  auto list = check(*trigger(FollowupKind::pastDue, {{"deliver", "list"}}), kCheckT0 + kCheckHour);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].contains("peopleProperty"));
  EXPECT_FALSE(list[0]["tasks"][0].contains("peopleProperty"));
}

// A day is due at the local midnight that ends it, across the weekends the
// clocks go back in Berlin (25 October 2026) and New York (1 November 2026).
TEST(FollowupDue, ADayIsDueAtTheLocalMidnightThatEndsIt) {
  struct Case {
    const char* zone;
    const char* day;
    const char* due_utc;
  };
  // The days of the clock changes aren't 24 hours long. In Berlin 25 October runs from 22:00 UTC
  // to 23:00 UTC the next day, 25 hours, and 29 March has only 23. Adding a fixed day to the local
  // start would miss the due time by an hour on those rows, so the end must be worked out as the
  // next local midnight.
  const std::vector<Case> cases = {
      {"Europe/Berlin", "2026-10-24", "2026-10-24T22:00:00.000Z"},
      {"Europe/Berlin", "2026-10-25", "2026-10-25T23:00:00.000Z"},
      {"Europe/Berlin", "2026-10-26", "2026-10-26T23:00:00.000Z"},
      {"Europe/Berlin", "2026-03-29", "2026-03-29T22:00:00.000Z"},
      {"America/New_York", "2026-10-31", "2026-11-01T04:00:00.000Z"},
      {"America/New_York", "2026-11-01", "2026-11-02T05:00:00.000Z"},
      {"America/New_York", "2026-03-08", "2026-03-09T04:00:00.000Z"},
  };
  for (const auto& c : cases) {
    const auto due = due_moment(DueDay{c.day}, date::locate_zone(c.zone));
    ASSERT_TRUE(due) << c.day;
    EXPECT_EQ(iso_time_from_ms(*due), c.due_utc) << c.zone << " " << c.day;
  }
  const auto* berlin = date::locate_zone("Europe/Berlin");
  // "2026-02-30" has the right form but is no real day, and a day followed by a time is refused
  // instead of being cut short. Each gives no due moment, not an error.
  for (const char* malformed : {"2026-02-30", "2026-10-25T10:00", "26-10-25", "soon", ""}) {
    EXPECT_EQ(due_moment(DueDay{malformed}, berlin), std::nullopt) << malformed;
  }
  // An exact moment passes through unchanged whatever the zone, and a due that was left at its
  // default has no moment.
  EXPECT_EQ(due_moment(DueMoment{42}, berlin), 42);
  EXPECT_EQ(due_moment(FollowupDue{}, berlin), std::nullopt);
}

}  // namespace
}  // namespace vantrel::nodes
