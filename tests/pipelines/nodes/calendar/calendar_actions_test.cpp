// Create event and find free time against the stateful Calendar on loopback:
// what is asked, looked up and sent, and what each step answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/nodes/calendar/google_kinds.hpp"
#include "pipelines/nodes/calendar/rules.hpp"
#include "support/fake_pipeline_host.hpp"

#include "calendar_fake.hpp"

namespace vantrel::nodes {
namespace {

// Fixture that runs the calendar steps end to end: the steps talk to host_, which passes their
// requests on to the stateful calendar_, and the tests then read back what arrived there and what
// the user was asked. Every run goes through context_, so a test sets the account, the clock or
// dry run there before it calls a step. The request log and the approvals add up over a whole
// test, which is why later counts include earlier runs.
class CalendarActions : public ::testing::Test {
 protected:
  CalendarActions() {
    host_->forward_requests();
    context_.account = "g";
    context_.host = host_;
    // The step's clock is the fake's own now_ms, 2026-10-14T17:46:40Z, so "tomorrow" in a template
    // is 2026-10-15.
    context_.attempt_ms = static_cast<std::uint64_t>(calendar_.now_ms);  // Wed 14 Oct 2026, 19:46 in Berlin
    context_.run_id = "run";
    context_.node_id = "step";
  }

  std::expected<StepOutput, StepError> create(Json settings, Json input = Json()) {
    return create_event_run(context_, settings, input);
  }
  // Counts the GETs that ask for the timeZone field alone, the form that CalendarFake::list
  // answers without reading events.
  std::size_t zone_lookups() {
    std::size_t n = 0;
    for (const auto& r : calendar_.google.requests()) {
      if (r.method == "GET" && testing::calendar_fake_param(r.target, "fields") == "timeZone") ++n;
    }
    return n;
  }
  // Gives the first freeBusy body sent, or nothing when no such request was made; FreeTimeRefusals
  // relies on the empty case.
  std::optional<std::string> free_busy_body() {
    for (const auto& r : calendar_.google.requests()) {
      if (r.target == "/calendar/v3/freeBusy") return r.body;
    }
    return std::nullopt;
  }

  testing::CalendarFake calendar_;
  // Shared because context_ holds the same host; a test can change its approval_answer between
  // runs.
  std::shared_ptr<testing::FakePipelineHost> host_ = std::make_shared<testing::FakePipelineHost>();
  RunContext context_;
};

// A start without an offset is local to the calendar, so its zone has to be fetched once. With no
// end or duration set, 09:00 gets the default 30 minutes and ends at 09:30.
TEST_F(CalendarActions, TomorrowAtNineInTheCalendarsZone) {
  // Turning confirm off skips the approval; title and start are templates filled from the input
  // and the clock.
  const auto made = create(Json{{"title", "{{subject}}"}, {"start", "{{tomorrow.date}} 09:00"}, {"confirm", false}},
                           Json{{"subject", "Plan"}});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(zone_lookups(), 1u);
  ASSERT_EQ(calendar_.inserted().size(), 1u);
  EXPECT_EQ(calendar_.inserted()[0],
            (Json{{"summary", "Plan"},
                  {"start", {{"dateTime", "2026-10-15T09:00:00"}, {"timeZone", "Europe/Berlin"}}},
                  {"end", {{"dateTime", "2026-10-15T09:30:00"}, {"timeZone", "Europe/Berlin"}}}}));
  EXPECT_EQ(calendar_.send_updates(), std::vector<std::string>{"none"});
  const Json out = std::get<StepOutput::Output>(made->result).value;
  EXPECT_EQ(out["created"], true);
  EXPECT_EQ(out["change"], "new");
  EXPECT_EQ(out["id"], "new1");
  EXPECT_EQ(out["link"], "https://www.google.com/calendar/event?eid=new1");
}

// A start with an offset already fixes the moment and a whole-day start has no time, so neither
// depends on the calendar's zone.
TEST_F(CalendarActions, ZonedAndWholeDayStartsNeedNoLookup) {
  ASSERT_TRUE(create(Json{{"title", "A"}, {"start", "2026-10-20T14:30:00+02:00"}, {"confirm", false}}));
  // The duration of 30 minutes has no effect on a whole-day event: it ends on the next date,
  // because the end date is exclusive.
  ASSERT_TRUE(create(Json{{"title", "B"}, {"start", "2026-10-20"}, {"duration", 30}, {"confirm", false}}));
  EXPECT_EQ(zone_lookups(), 0u);
  EXPECT_EQ(calendar_.inserted()[0]["start"], (Json{{"dateTime", "2026-10-20T14:30:00+02:00"}}));
  // The end keeps the offset of the start: 14:30+02:00 plus 30 minutes is 15:00+02:00.
  EXPECT_EQ(calendar_.inserted()[0]["end"], (Json{{"dateTime", "2026-10-20T15:00:00+02:00"}}));
  EXPECT_EQ(calendar_.inserted()[1]["start"], (Json{{"date", "2026-10-20"}}));
  EXPECT_EQ(calendar_.inserted()[1]["end"], (Json{{"date", "2026-10-21"}}));
}

// The wording of the question follows the settings, while the sendUpdates value follows the data
// that comes back with the approval.
TEST_F(CalendarActions, QuestionsAndInvitations) {
  struct Case {
    Json settings;
    ApprovalAnswer answer;
    std::string question;
    std::optional<std::string> send_updates;  // none: nothing sent
  };
  const Json guests{{"title", "Sync"}, {"start", "2026-10-20T10:00:00Z"}, {"guests", "ann@example.com"}};
  auto with = [&](Json extra) {
    Json s = guests;
    s.update(extra);
    return s;
  };
  // The user's edited form switches invite off, so the question still speaks of inviting guests
  // but the event goes out with "none".
  Json edited{{"calendar", "primary"}, {"title", "Sync"}, {"start", "2026-10-20T10:00:00+00:00"},
              {"end", "2026-10-20T10:30:00+00:00"}, {"location", ""}, {"description", ""},
              {"guests", "ann@example.com"}, {"invite", false}};
  const std::vector<Case> cases = {
      {guests, ApprovalApproved{}, "Add this event and invite the guests?", "all"},
      {with(Json{{"invite", false}}), ApprovalApproved{}, "Add this event?", "none"},
      {guests, ApprovalApproved{edited}, "Add this event and invite the guests?", "none"},
      {guests, ApprovalDeclined{}, "Add this event and invite the guests?", std::nullopt},
      {Json{{"title", "Alone"}, {"start", "2026-10-20T10:00:00Z"}}, ApprovalApproved{}, "Add this event?", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    // Each case gets its own calendar and host, so the checks for one approval and one insert
    // start from nothing.
    testing::CalendarFake calendar;
    auto host = std::make_shared<testing::FakePipelineHost>();
    host->forward_requests();
    host->approval_answer = c.answer;
    // A plain ApprovalApproved{} has null data. It is filled with the preview of the unchanged
    // plan, written in place through the pointer; the edited case keeps its own data.
    if (auto* approved = std::get_if<ApprovalApproved>(&host->approval_answer); approved && approved->data.is_null()) {
      approved->data = event_preview(*plan_event(Json{{"title", c.settings["title"]},
                                                      {"start", c.settings["start"]},
                                                      {"guests", c.settings.value("guests", "")}},
                                                 30),
                                     "primary", c.settings.value("invite", true));
    }
    RunContext context = context_;
    context.host = host;
    const auto result = create_event_run(context, c.settings, Json());
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(host->approvals.size(), 1u);
    EXPECT_EQ(host->approvals[0].title, c.question);
    // The message shows the start in normalised form: the setting ends in Z, the text in +00:00.
    EXPECT_EQ(host->approvals[0].message, c.settings["title"].get<std::string>() + " \u00b7 2026-10-20T10:00:00+00:00");
    if (c.send_updates) {
      EXPECT_EQ(calendar.send_updates(), std::vector<std::string>{*c.send_updates});
    } else {
      EXPECT_TRUE(calendar.inserted().empty());
      // Declining is a normal result of kind Rejected, not a StepError, which is why the
      // ASSERT_TRUE above holds here too.
      EXPECT_TRUE(std::holds_alternative<StepOutput::Rejected>(result->result));
    }
  }
}

// The start 14:30 has no offset and the end is 13:00 UTC, so they can only be compared once the
// zone is known. In Berlin the start is 12:30 UTC and the event lasts 30 minutes.
TEST_F(CalendarActions, LocalStartWithAZonedEndIsComparedInTheCalendarsZone) {
  host_->approval_answer = ApprovalDeclined{};
  const Json settings{{"title", "Review"}, {"start", "2026-10-20 14:30"}, {"end", "2026-10-20T13:00:00Z"}};
  const auto asked = create(settings);
  ASSERT_TRUE(asked) << asked.error().message;
  // The zone was looked up once, before the user was asked.
  EXPECT_EQ(zone_lookups(), 1u);
  EXPECT_EQ(host_->approvals.size(), 1u);

  host_->approval_answer = ApprovalApproved{event_preview(*plan_event(settings, 30), "primary", true)};
  ASSERT_TRUE(create(settings));
  // The second run looks the zone up again; nothing is kept from the declined run.
  EXPECT_EQ(zone_lookups(), 2u);
  EXPECT_EQ(calendar_.inserted()[0]["end"], (Json{{"dateTime", "2026-10-20T13:00:00+00:00"}}));

  // In a UTC calendar the same start is 14:30 UTC, after the end at 13:00 UTC.
  calendar_.time_zone = "UTC";
  const auto wrong = create(settings);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), step_problem("The event ends before it starts."));
  // Still two approvals: the wrong order is found before the user is asked.
  EXPECT_EQ(host_->approvals.size(), 2u);
}

TEST_F(CalendarActions, DryRunPracticeAndFailuresSendNothing) {
  context_.dry_run = true;
  // The dry run answers with the same fields a user would be shown, and invite is true by default
  // even without guests.
  const auto dry = create(Json{{"title", "T"}, {"start", "2026-10-20"}, {"end", "2026-10-22"}});
  ASSERT_TRUE(dry);
  EXPECT_EQ(std::get<StepOutput::Output>(dry->result).value,
            (Json{{"dryRun", true},
                  {"wouldDo",
                   {{"calendar", "primary"}, {"title", "T"}, {"start", "2026-10-20"}, {"end", "2026-10-22"},
                    {"location", ""}, {"description", ""}, {"guests", ""}, {"invite", true}}}}));
  context_.dry_run = false;
  const auto practice = create(Json{{"title", "T"}, {"start", "2026-10-20"}, {"practice", true}});
  EXPECT_EQ(std::get<StepOutput::Output>(practice->result).value["practice"], true);
  EXPECT_TRUE(create(Json{{"title", "T"}, {"start", "someday"}}).error().message.starts_with("\u201csomeday\u201d"));
  EXPECT_TRUE(calendar_.inserted().empty());
  // None of these runs turned confirm off, so an empty list shows that they stopped before the
  // question.
  EXPECT_TRUE(host_->approvals.empty());

  context_.account.reset();
  EXPECT_EQ(create(Json{{"title", "T"}, {"start", "2026-10-20"}}).error(),
            step_problem("Choose an account in this step's settings, or put it after a Calendar trigger."));
}

// At 10:07 the search begins at 10:15. The busy half hour from 10:30 leaves 10:15 to 10:30, and
// the next 15 minutes free start at 11:00.
TEST_F(CalendarActions, FreeTimeFromTheNextQuarterHour) {
  // Tuesday 20 October 2026, 10:07 in Berlin.
  const std::int64_t at = local_parts_to_ms({2026, 10, 20, 10, 7, 0}, host_->zone);
  context_.attempt_ms = static_cast<std::uint64_t>(at);
  calendar_.put(Json{{"id", "busy"},
                     {"start", {{"dateTime", "2026-10-20T10:30:00+02:00"}}},
                     {"end", {{"dateTime", "2026-10-20T11:00:00+02:00"}}}});
  // "24:00" is accepted as the end of a day, and days of 0 still searches one day: timeMax below
  // is 24 hours after timeMin.
  const Json settings{{"duration", 15}, {"days", 0}, {"from", "09:00"}, {"to", "24:00"}, {"count", 2}};
  const auto found = find_free_time_run(context_, settings, Json{{"keep", 1}});
  ASSERT_TRUE(found) << found.error().message;
  const Json out = std::get<StepOutput::Output>(found->result).value;
  // Fields of the input are carried through to the output.
  EXPECT_EQ(out["keep"], 1);
  EXPECT_EQ(out["text"], "Tue 20 Oct, 10:15\u201310:30\nTue 20 Oct, 11:00\u201311:15");
  EXPECT_EQ(parse_json(*free_busy_body()).value(),
            (Json{{"timeMin", "2026-10-20T08:15:00.000Z"},
                  {"timeMax", "2026-10-21T08:15:00.000Z"},
                  {"items", {{{"id", "primary"}}}}}));

  // The count is held between 1 and 10, and a missing count means 3.
  const std::vector<std::pair<Json, std::size_t>> counts = {{Json(0), 1}, {Json(25), 10}, {Json(), 3}};
  for (const auto& [count, expected] : counts) {
    SCOPED_TRACE(count.dump());
    Json s{{"duration", 15}, {"days", 2}, {"from", "09:00"}, {"to", "17:00"}};
    if (!count.is_null()) s["count"] = count;
    EXPECT_EQ(std::get<StepOutput::Output>(find_free_time_run(context_, s, Json())->result).value["found"], expected);
  }
}

TEST_F(CalendarActions, FreeTimeRefusals) {
  for (const char* bad : {"24:30", "9 am", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(find_free_time_run(context_, Json{{"from", bad}, {"to", "17:00"}}, Json()).error(),
              step_problem("Workday times must look like 09:00."));
  }
  // The three bad times were refused before anything was sent.
  EXPECT_FALSE(free_busy_body());
  // The fake knows only "primary", so it answers 200 with a notFound error inside that calendar's
  // entry; the step has to look there to fail.
  const auto missing =
      find_free_time_run(context_, Json{{"calendar", "other@example.com"}, {"from", "09:00"}, {"to", "17:00"}}, Json());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            step_problem("Google Calendar couldn't read other@example.com's busy times (notFound)."));
}

}  // namespace
}  // namespace vantrel::nodes
