// The two Outlook calendar triggers against Graph's calendar on loopback:
// what each check reports, what it keeps, and how it starts over.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "pipelines/nodes/outlook_calendar/outlook_calendar.hpp"
#include "support/fake_pipeline_host.hpp"

#include "graph_calendar_fake.hpp"

namespace vantrel::nodes {
namespace {

// Drives both triggers through check() with a time taken from the fake service, so moving now_ms
// moves the service and the trigger together. A trigger reads Graph through the host and keeps its
// progress as JSON text in the host's memory: the change trigger keeps a delta link with the times
// and events it has dealt with, the starting-soon trigger a list of starts already reported. The
// first change check takes stock and reports nothing, so the tests run one before they make the
// changes they expect to see. The last test covers the sample runs, which take a RunContext
// instead of a trigger.
constexpr std::int64_t kTriggersMinute = 60'000;
constexpr std::int64_t kTriggersDay = 86'400'000;
// Both keys end in the step path and account that trigger() puts in its context, "p/step" and "m";
// change them there and the lookups here find nothing.
constexpr char kOutlookChangeKey[] = "outlook-calendar/p/step/m";
constexpr char kOutlookSoonKey[] = "outlook-soon/p/step/m";

class OutlookTriggers : public ::testing::Test {
 protected:
  OutlookTriggers() {
    host_->forward_requests();
    // The sink holds a pointer to this fixture and writes under the mutex, so a line may come from
    // another thread.
    set_diag_sink([this](std::string_view line) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    });
  }
  // Takes the sink away while lines_ and its mutex still exist: a destructor's body runs before
  // the members are destroyed.
  ~OutlookTriggers() override { set_diag_sink({}); }

  // Triggers made here share host_, and those of one kind share a memory key, so a second one
  // carries on from where the first stopped unless the memory is cleared.
  std::unique_ptr<NodeTrigger> trigger(MakeTriggerOperation make, Json settings) {
    return make(settings, TriggerContext{"p/step", std::string("m"), host_});
  }
  // A failed check is recorded as a test failure and then gives an empty list, so a caller that
  // expects nothing to be reported can't pass by accident.
  std::vector<Json> check_ok(NodeTrigger& trigger) {
    auto checked = trigger.check(static_cast<std::uint64_t>(fake_.now_ms));
    EXPECT_TRUE(checked) << (checked ? "" : checked.error().message);
    return checked ? *checked : std::vector<Json>();
  }
  // Flattens each record to "title:change", which lets a test compare what was reported, and in
  // what order, in one go.
  static std::vector<std::string> changes(const std::vector<Json>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["title"].get<std::string>() + ":" + r["change"].get<std::string>());
    return out;
  }
  Json change_memory() { return parse_json(host_->memory.at(kOutlookChangeKey)).value(); }
  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }

  testing::GraphCalendarFake fake_;
  std::shared_ptr<testing::FakePipelineHost> host_ = std::make_shared<testing::FakePipelineHost>();
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

TEST_F(OutlookTriggers, FirstCheckStocksThenReportsNewChangedAndCancelled) {
  Json old = testing::graph_event("old", "Old", fake_.now_ms + 60 * kTriggersMinute);
  // Created a day before the first check, so the later edit counts as a change and not as a new
  // event.
  old["createdDateTime"] = iso_time_from_ms(fake_.now_ms - kTriggersDay);
  fake_.put(old);
  fake_.put(testing::graph_event("gone", "Gone", fake_.now_ms + 90 * kTriggersMinute));
  auto changed = trigger(outlook_event_changed_trigger_factory, Json{{"every", "5"}});
  EXPECT_TRUE(check_ok(*changed).empty());
  const Json stored = change_memory();
  // The stock is complete after one check: the flag is off, no event is listed as seen, and the
  // delta link marks where the next check carries on.
  EXPECT_EQ(stored["stock"], false);
  EXPECT_EQ(stored["seen"], Json::array());
  EXPECT_EQ(stored["at"], fake_.now_ms);
  EXPECT_EQ(stored["window"], fake_.now_ms);
  EXPECT_TRUE(stored["link"].get<std::string>().find("$deltatoken=") != std::string::npos);
  const auto first = fake_.graph.requests()[0];
  EXPECT_EQ(first.header("prefer"), "odata.maxpagesize=50, outlook.timezone=\"UTC\"");
  // With no "days" setting the window reaches 30 days ahead.
  EXPECT_EQ(testing::graph_fake_param(first.target, "endDateTime"), iso_time_from_ms(fake_.now_ms + 30 * kTriggersDay));

  fake_.now_ms += 5 * kTriggersMinute;
  fake_.change("old", {{"subject", "Old moved"}});
  fake_.change("gone", {{"isCancelled", true}});
  fake_.put(testing::graph_event("fresh", "Fresh", fake_.now_ms + kTriggersDay));
  // Made and removed between two checks, so it isn't reported at all.
  fake_.remove("fresh");
  fake_.put(testing::graph_event("made", "Made", fake_.now_ms + kTriggersDay));
  EXPECT_EQ(changes(check_ok(*changed)), (std::vector<std::string>{"Old moved:changed", "Gone:cancelled", "Made:new"}));
  // The clock hasn't moved and the three changes are still recent; they stay unreported because
  // the memory lists them as seen.
  EXPECT_TRUE(check_ok(*changed).empty());
  EXPECT_EQ(change_memory()["seen"].size(), 3u);
}

TEST_F(OutlookTriggers, ChangeSettingsTable) {
  struct Case {
    Json settings;
    std::vector<std::string> reported;
  };
  // Only a real false switches a kind of change off: the text "no" leaves it on. Declined events
  // are left out unless skipDeclined is false. The title filter is trimmed and ignores case.
  const std::vector<Case> cases = {
      {Json::object(), {"Edited:changed", "Made:new", "Gone:cancelled"}},
      {Json{{"new", false}}, {"Edited:changed", "Gone:cancelled"}},
      {Json{{"changed", false}, {"cancelled", false}}, {"Made:new"}},
      {Json{{"new", "no"}}, {"Edited:changed", "Made:new", "Gone:cancelled"}},
      {Json{{"titleContains", " MADE "}}, {"Made:new"}},
      {Json{{"skipDeclined", false}}, {"Edited:changed", "Made:new", "Gone:cancelled", "Declined:new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    // Each case gets its own service and host, so neither changes nor memory carry over to the
    // next.
    testing::GraphCalendarFake fake;
    auto host = std::make_shared<testing::FakePipelineHost>();
    host->forward_requests();
    Json edited = testing::graph_event("e", "Edited", fake.now_ms + kTriggersDay);
    // Eleven minutes is one more than the ten-minute margin, so "Edited" is too old to count as
    // new and is reported as changed.
    edited["createdDateTime"] = iso_time_from_ms(fake.now_ms - 11 * kTriggersMinute);
    fake.put(edited);
    Json stale = testing::graph_event("s", "Stale", fake.now_ms + kTriggersDay);
    fake.put(stale);
    fake.put(testing::graph_event("g", "Gone", fake.now_ms + kTriggersDay));
    auto changed = outlook_event_changed_trigger_factory(c.settings, TriggerContext{"p/step", std::string("m"), host});
    ASSERT_TRUE(changed->check(static_cast<std::uint64_t>(fake.now_ms)));

    // Ten minutes before the last check is the threshold: "Stale" was modified before it.
    const std::int64_t checked_at = fake.now_ms;
    // The clock goes back so that the edits get chosen modification times. With the first check at
    // T, "Stale" is modified at T - 600,001 ms and stays out, while "Edited" at exactly T -
    // 600,000 ms is still reported.
    fake.now_ms = checked_at - 10 * kTriggersMinute - 1;
    fake.change("s", {{"subject", "Stale"}});
    fake.now_ms = checked_at - 10 * kTriggersMinute;
    fake.change("e", {{"location", {{"displayName", "Room 2"}}}});
    fake.now_ms = checked_at + 5 * kTriggersMinute;
    fake.put(testing::graph_event("m", "Made", fake.now_ms + kTriggersDay));
    fake.change("g", {{"isCancelled", true}});
    Json declined = testing::graph_event("d", "Declined", fake.now_ms + kTriggersDay);
    declined["responseStatus"] = {{"response", "declined"}};
    fake.put(declined);
    auto found = changed->check(static_cast<std::uint64_t>(fake.now_ms));
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(changes(*found), c.reported);
  }
}

TEST_F(OutlookTriggers, EditsBetweenChecksReportOnceAndLaterEditsAgain) {
  auto changed = trigger(outlook_event_changed_trigger_factory, Json::object());
  check_ok(*changed);
  fake_.now_ms += kTriggersMinute;
  fake_.put(testing::graph_event("a", "A", fake_.now_ms + kTriggersDay));
  // Created and edited before the next check, the event is reported once, in its latest state, and
  // as new.
  fake_.change("a", {{"subject", "A"}});
  EXPECT_EQ(changes(check_ok(*changed)), std::vector<std::string>{"A:new"});
  fake_.now_ms += kTriggersMinute;
  fake_.change("a", {{"subject", "A2"}});
  // Still "new" after a later edit: the event was created at the time of the last check, well
  // inside the ten-minute margin. The new modification time is what gets it reported a second
  // time.
  EXPECT_EQ(changes(check_ok(*changed)), std::vector<std::string>{"A2:new"});
}

TEST_F(OutlookTriggers, ThirtyChangesGoTwentyFiveThenFive) {
  auto changed = trigger(outlook_event_changed_trigger_factory, Json::object());
  check_ok(*changed);
  fake_.now_ms += kTriggersMinute;
  // Two digits in the names keep E00 to E29 in order, so the first title of each batch shows where
  // it was cut.
  for (int i = 0; i < 30; ++i) fake_.put(testing::graph_event(fmt::format("e{:02}", i), fmt::format("E{:02}", i), fake_.now_ms + kTriggersDay));
  const auto first = check_ok(*changed);
  ASSERT_EQ(first.size(), 25u);
  EXPECT_EQ(first.front()["title"], "E00");
  fake_.now_ms += kTriggersMinute;
  // One check hands on at most 25 records. The other five wait for the next check, with nothing
  // lost or repeated, and the check after that is empty.
  const auto rest = check_ok(*changed);
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest.front()["title"], "E25");
  EXPECT_TRUE(check_ok(*changed).empty());
}

TEST_F(OutlookTriggers, WindowMovesOnADayLaterAndAfterAnExpiredLink) {
  // Zero days is raised to one, as the end of the first window shows.
  auto changed = trigger(outlook_event_changed_trigger_factory, Json{{"days", 0}});
  check_ok(*changed);
  const std::int64_t started = fake_.now_ms;
  EXPECT_EQ(testing::graph_fake_param(fake_.graph.requests()[0].target, "endDateTime"),
            iso_time_from_ms(started + kTriggersDay));

  fake_.now_ms = started + kTriggersDay;
  // Starts one minute past the end of the old one-day window, so it can be found only if the
  // window moves.
  fake_.put(testing::graph_event("late", "Late", fake_.now_ms + kTriggersMinute));
  // The new window is read from its start, yet the event is reported instead of being taken as
  // stock, as on a first check.
  EXPECT_EQ(changes(check_ok(*changed)), std::vector<std::string>{"Late:new"});
  EXPECT_EQ(change_memory()["window"], fake_.now_ms);
  EXPECT_EQ(testing::graph_fake_param(fake_.graph.requests().back().target, "startDateTime"),
            iso_time_from_ms(fake_.now_ms));

  fake_.now_ms += kTriggersMinute;
  // The stored link stops working here. The check opens a new window at the current time, still
  // reports what was added, and writes no diagnostic line, as this isn't a failure.
  fake_.expire_tokens();
  fake_.put(testing::graph_event("after", "After", fake_.now_ms + kTriggersMinute));
  EXPECT_EQ(changes(check_ok(*changed)), std::vector<std::string>{"After:new"});
  EXPECT_EQ(change_memory()["window"], fake_.now_ms);
  EXPECT_TRUE(lines().empty());

  auto wide = trigger(outlook_event_changed_trigger_factory, Json{{"days", 120}});
  // Without this the wide trigger would go on from the memory of the narrow one, as both use the
  // same key. From an empty memory it asks for a new window, and 120 days is cut to 90.
  host_->memory.clear();
  check_ok(*wide);
  EXPECT_EQ(testing::graph_fake_param(fake_.graph.requests().back().target, "endDateTime"),
            iso_time_from_ms(fake_.now_ms + 90 * kTriggersDay));
}

TEST_F(OutlookTriggers, StoredLinkOffGraphCountsAsNoMemory) {
  // Apart from the host in its link this memory is complete, so the link alone makes the trigger
  // discard it and take stock afresh: no report, no request to the other host, and "at" goes from
  // 1 to the current time.
  host_->memory[kOutlookChangeKey] =
      R"({"at":1,"link":"https://graph.example.net/v1.0/me/calendarView/delta","seen":[],"stock":false,"window":1})";
  testing::FakeService elsewhere{"graph.example.net"};
  auto changed = trigger(outlook_event_changed_trigger_factory, Json::object());
  EXPECT_TRUE(check_ok(*changed).empty());
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(change_memory()["at"], fake_.now_ms);
}

TEST_F(OutlookTriggers, FailedCheckSaysSoAndKeepsTheMemory) {
  auto changed = trigger(outlook_event_changed_trigger_factory, Json::object());
  check_ok(*changed);
  // Kept as text, so the comparison below shows that a failed check leaves the memory exactly as
  // it was and the next one can start from the same link.
  const std::string kept = host_->memory.at(kOutlookChangeKey);
  fake_.graph.on("GET", "/v1.0/me/calendarView/delta",
                 testing::graph_error_reply(403, "ErrorAccessDenied", "Access is denied."));
  auto failed = changed->check(static_cast<std::uint64_t>(fake_.now_ms + kTriggersMinute));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "The service answered 403.");
  EXPECT_EQ(host_->memory.at(kOutlookChangeKey), kept);
  EXPECT_EQ(lines(), std::vector<std::string>{"pipelines: Outlook calendar check failed: The service answered 403."});

  // A trigger with no account fails too, but without a diagnostic line: the count stays at the one
  // line of the 403.
  auto alone = outlook_event_changed_trigger_factory(Json::object(), TriggerContext{"p/step", std::nullopt, host_});
  EXPECT_EQ(alone->check(1).error().message, "No Microsoft account is connected to this trigger.");
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(OutlookTriggers, StartingSoonOncePerStartAndAgainAfterAMove) {
  fake_.put(testing::graph_event("soon", "Soon", fake_.now_ms + 15 * kTriggersMinute));
  // This event and the two after it start 12 minutes from now. At the second check they are 7
  // minutes away, well within the lead of 10, so it is being all-day, cancelled or declined that
  // keeps them out.
  Json whole = testing::graph_event("day", "Day", fake_.now_ms + 12 * kTriggersMinute, 24 * 60);
  whole["isAllDay"] = true;
  fake_.put(whole);
  Json cancelled = testing::graph_event("off", "Off", fake_.now_ms + 12 * kTriggersMinute);
  cancelled["isCancelled"] = true;
  fake_.put(cancelled);
  Json declined = testing::graph_event("no", "No", fake_.now_ms + 12 * kTriggersMinute);
  declined["responseStatus"] = {{"response", "declined"}};
  fake_.put(declined);
  auto soon = trigger(outlook_starting_soon_trigger_factory, Json{{"minutes", "10"}, {"every", "1"}});

  EXPECT_TRUE(check_ok(*soon).empty());  // 15 minutes ahead: not yet
  EXPECT_EQ(host_->memory.at(kOutlookSoonKey), "[]");
  const auto asked = fake_.graph.requests().back().target;
  // The read reaches two minutes past the ten-minute lead.
  EXPECT_EQ(testing::graph_fake_param(asked, "endDateTime"), iso_time_from_ms(fake_.now_ms + 12 * kTriggersMinute));
  fake_.now_ms += 5 * kTriggersMinute;
  const auto due = check_ok(*soon);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["change"], "starting");
  EXPECT_EQ(due[0]["minutesUntil"], 10);
  fake_.now_ms += kTriggersMinute;
  // One minute later the event is 9 minutes away and still within the lead, but this start has
  // been reported already.
  EXPECT_TRUE(check_ok(*soon).empty());

  // The memory goes by event and start, so the new start, 8 minutes away, is reported again. The
  // old start hasn't passed yet and stays listed, which makes two entries.
  fake_.change("soon", {{"start", testing::graph_utc(fake_.now_ms + 8 * kTriggersMinute)},
                        {"end", testing::graph_utc(fake_.now_ms + 38 * kTriggersMinute)}});
  const auto moved = check_ok(*soon);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["minutesUntil"], 8);
  EXPECT_EQ(parse_json(host_->memory.at(kOutlookSoonKey))->size(), 2u);

  // Counted from the beginning of the test this is minute 15. The moved start was at minute 14 and
  // the first at minute 15, so an entry is dropped as soon as its start is reached.
  fake_.now_ms += 9 * kTriggersMinute;  // both starts have passed: the memory lets them go
  check_ok(*soon);
  EXPECT_EQ(host_->memory.at(kOutlookSoonKey), "[]");
}

TEST_F(OutlookTriggers, StartingSoonLeadFromMinutes) {
  struct Case {
    Json minutes;
    std::int64_t reported_at;  // minutes before the start
  };
  // The lead is read from text: "0" and "-5" are raised to 1, while "x" and the number 30, which
  // isn't text, fall back to 10.
  const std::vector<Case> cases = {{"0", 1}, {"-5", 1}, {"x", 10}, {"60", 60}, {Json(30), 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes.dump());
    testing::GraphCalendarFake fake;
    auto host = std::make_shared<testing::FakePipelineHost>();
    host->forward_requests();
    // Two hours leave room for the longest lead, 60 minutes, to be not yet due at the first check.
    const std::int64_t start = fake.now_ms + 2 * 60 * kTriggersMinute;
    fake.put(testing::graph_event("e", "E", start));
    auto soon = outlook_starting_soon_trigger_factory(Json{{"minutes", c.minutes}, {"every", "1"}},
                                                      TriggerContext{"p/step", std::string("m"), host});
    // One millisecond before the lead nothing is reported; exactly at the lead the event is. The
    // same trigger makes both checks, so the early one must not mark the event as reported.
    EXPECT_TRUE(soon->check(static_cast<std::uint64_t>(start - c.reported_at * kTriggersMinute - 1))->empty());
    EXPECT_EQ(soon->check(static_cast<std::uint64_t>(start - c.reported_at * kTriggersMinute))->size(), 1u);
  }
}

TEST_F(OutlookTriggers, TestRuns) {
  RunContext context;
  context.account = "m";
  context.host = host_;
  context.attempt_ms = static_cast<std::uint64_t>(fake_.now_ms);
  const Json input{{"title", "handed on"}};
  // Input given to a test run comes back unchanged; with none, the run looks for a sample among
  // the upcoming events.
  EXPECT_EQ(std::get<StepOutput::Output>(outlook_event_changed_test_run(context, Json::object(), input)->result).value,
            input);
  EXPECT_EQ(outlook_starting_soon_test_run(context, Json::object(), Json()).error(),
            step_problem("No upcoming event matches these settings."));

  Json whole = testing::graph_event("day", "Day", fake_.now_ms + kTriggersMinute, 24 * 60);
  whole["isAllDay"] = true;
  fake_.put(whole);
  // The all-day event comes first but is passed over. This one is 90 minutes away, far beyond the
  // default lead of 10, and still serves as the sample, because a test run doesn't wait for an
  // event to be due.
  fake_.put(testing::graph_event("sync", "Weekly sync", fake_.now_ms + 90 * kTriggersMinute));
  const auto sample = outlook_starting_soon_test_run(context, Json::object(), Json());
  ASSERT_TRUE(sample);
  const Json record = std::get<StepOutput::Output>(sample->result).value;
  EXPECT_EQ(record["title"], "Weekly sync");
  EXPECT_EQ(record["minutesUntil"], 90);
  const auto changed = outlook_event_changed_test_run(context, Json::object(), Json());
  EXPECT_EQ(std::get<StepOutput::Output>(changed->result).value["change"], "changed");

  context.account.reset();
  EXPECT_EQ(outlook_event_changed_test_run(context, Json::object(), Json()).error(),
            step_problem("Connect this trigger to a Microsoft account's Calendar."));
}

}  // namespace
}  // namespace vantrel::nodes
