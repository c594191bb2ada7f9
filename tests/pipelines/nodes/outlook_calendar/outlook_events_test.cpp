// What the Outlook calendar kinds share: window reads over Graph's calendar
// view on loopback, the event record, busy times, the title filter and the
// event sent to Graph.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/nodes/calendar/rules.hpp"
#include "pipelines/nodes/outlook_calendar/outlook_calendar.hpp"
#include "support/fake_pipeline_host.hpp"

#include "graph_calendar_fake.hpp"

namespace vantrel::nodes {
namespace {

// Checks the Outlook calendar helpers by exact results. The window read goes through the host,
// which forwards its requests to a fake Graph, so those tests look both at the events returned and
// at the requests that arrived. The record, busy time, title filter and event body tests hand JSON
// or a plan straight to the function and need no read. Nothing clears the fake's list of requests,
// so the expected counts add up through a test and depend on the order of its reads.
constexpr std::int64_t kEventsMinute = 60'000;
constexpr std::int64_t kEventsDay = 86'400'000;

class OutlookEvents : public ::testing::Test {
 protected:
  OutlookEvents() { host_->forward_requests(); }

  std::vector<std::string> ids(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["id"].get<std::string>());
    return out;
  }

  // Declared before host_ so that it outlives the fixture's hold on the host: members are
  // destroyed in reverse order.
  testing::GraphCalendarFake fake_;
  std::shared_ptr<testing::FakePipelineHost> host_ = std::make_shared<testing::FakePipelineHost>();
};

TEST_F(OutlookEvents, WindowReadFollowsNextLinksUpToFiveRequests) {
  for (int i = 0; i < 620; ++i) {
    // One event a minute, the first a minute from now, puts all 620 inside the one-day window of
    // 1,440 minutes and leaves more than the largest limit used here, 500.
    fake_.put(testing::graph_event(fmt::format("e{:03}", i), "Meeting", fake_.now_ms + kEventsMinute * (i + 1)));
  }
  // A page of 30 against a limit of 40 takes two requests: 30 events, then 10 out of the second
  // page. The limit still goes out as $top, whatever the page size.
  fake_.view_page = 30;
  auto few = outlook_events_in_window(*host_, "acct", fake_.now_ms, fake_.now_ms + kEventsDay, 40);
  ASSERT_TRUE(few) << few.error().message;
  EXPECT_EQ(few->size(), 40u);
  EXPECT_EQ(few->front()["id"], "e000");
  ASSERT_EQ(fake_.graph.requests().size(), 2u);
  const auto first = fake_.graph.requests()[0];
  EXPECT_EQ(first.header("prefer"), "outlook.timezone=\"UTC\"");
  EXPECT_EQ(testing::graph_fake_param(first.target, "$top"), "40");
  EXPECT_EQ(testing::graph_fake_param(first.target, "$orderby"), "start/dateTime");
  // Pins the length of the list of fields asked for, so adding or dropping a field fails here and
  // the number has to follow.
  EXPECT_EQ(testing::graph_fake_param(first.target, "$select")->size(), 175u);
  EXPECT_EQ(testing::graph_fake_param(first.target, "startDateTime"), iso_time_from_ms(fake_.now_ms));
  // A next link carries no headers, so the follow-up request has to state the time zone preference
  // again.
  EXPECT_EQ(fake_.graph.requests()[1].header("prefer"), "outlook.timezone=\"UTC\"");

  fake_.view_page = 100;
  auto most = outlook_events_in_window(*host_, "acct", fake_.now_ms, fake_.now_ms + kEventsDay, 500);
  ASSERT_TRUE(most);
  EXPECT_EQ(most->size(), 500u);
  // Five pages of 100 fill the limit of 500; with the two requests before, that makes 7.
  EXPECT_EQ(fake_.graph.requests().size(), 7u);

  // The fifth answer ends the read even when it names a next page.
  fake_.view_page = 30;
  // Five pages of 30 give 150 of the 500 asked for, and the shorter list comes back as a result,
  // not as an error.
  auto capped = outlook_events_in_window(*host_, "acct", fake_.now_ms, fake_.now_ms + kEventsDay, 500);
  EXPECT_EQ(capped->size(), 150u);
  EXPECT_EQ(fake_.graph.requests().size(), 12u);

  auto twenty = outlook_events_in_window(*host_, "acct", fake_.now_ms, fake_.now_ms + kEventsDay, 20);
  EXPECT_EQ(twenty->size(), 20u);
  EXPECT_EQ(testing::graph_fake_param(fake_.graph.requests().back().target, "$top"), "20");
}

TEST_F(OutlookEvents, LinkOffGraphIsNeverAsked) {
  // Listens as the other host, so a request sent there would show up in its list.
  testing::FakeService elsewhere{"graph.example.net"};
  fake_.graph.on("GET", "/v1.0/me/calendarView",
                 testing::graph_json_reply(
                     Json{{"value", Json::array()}, {"@odata.nextLink", "https://graph.example.net/v1.0/me/x"}}));
  auto read = outlook_events_in_window(*host_, "acct", 0, kEventsDay, 20);
  // The answer is well formed, but the read still fails, with a 502 of its own, rather than pass
  // off the one page it has as the whole window.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().status, 502);
  EXPECT_EQ(read.error().message, "Microsoft Graph didn't say where to carry on.");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(OutlookEvents, RecordsOfGraphEvents) {
  const std::int64_t day = parse_timestamp_ms("2026-10-27T00:00:00Z").value();
  // 24 * 60 minutes from midnight is one whole day. The end is exclusive, so the record of this
  // single day runs from 2026-10-27 to 2026-10-28.
  Json whole = testing::graph_event("w", "Holiday", day, 24 * 60);
  whole["isAllDay"] = true;
  Json timed = testing::graph_event("t", "Review", day + (14 * 60 + 30) * kEventsMinute);
  timed["isCancelled"] = true;
  timed["onlineMeeting"] = {{"joinUrl", "https://teams.microsoft.com/l/meetup-join/1"}};
  // The bare string shows that an attendee which isn't an object keeps its place in the list, as a
  // row of nulls with "me" false.
  timed["attendees"] = {testing::graph_address("bo@contoso.com", "Bo"), "odd"};
  timed["attendees"][0]["status"] = {{"response", "accepted"}};
  timed["location"] = {{"displayName", "Room 4"}};
  timed["organizer"] = testing::graph_address("ann@contoso.com", "Ann");
  timed["responseStatus"] = {{"response", "declined"}};

  const Json w = outlook_event_record(whole, "new");
  EXPECT_EQ(w["allDay"], true);
  EXPECT_EQ(w["start"], "2026-10-27");
  EXPECT_EQ(w["end"], "2026-10-28");
  EXPECT_EQ(w["status"], "confirmed");
  EXPECT_EQ(w["meetLink"], nullptr);
  EXPECT_EQ(w["attendees"], Json::array());
  EXPECT_EQ(w["organizer"], nullptr);
  EXPECT_EQ(w["calendar"], "main");
  EXPECT_EQ(w["service"], "outlook");

  const Json t = outlook_event_record(timed, "cancelled");
  EXPECT_EQ(t["start"], "2026-10-27T14:30:00.000Z");
  EXPECT_EQ(t["status"], "cancelled");
  EXPECT_EQ(t["meetLink"], "https://teams.microsoft.com/l/meetup-join/1");
  EXPECT_EQ(t["location"], "Room 4");
  EXPECT_EQ(t["organizer"], "ann@contoso.com");
  EXPECT_EQ(t["myResponse"], "declined");
  EXPECT_EQ(t["attendees"],
            (Json{{{"email", "bo@contoso.com"}, {"name", "Bo"}, {"response", "accepted"}, {"me", false}},
                  {{"email", nullptr}, {"name", nullptr}, {"response", nullptr}, {"me", false}}}));

  // Anything that isn't an object still makes a record; a zone other than UTC is shown as written.
  const Json odd = outlook_event_record(Json{{"start", {{"dateTime", "2026-10-27T10:00:00"}, {"timeZone", "Pacific"}}}},
                                        "changed");
  EXPECT_EQ(odd["start"], "2026-10-27T10:00:00");
  // A missing end reads as an empty string, whereas a missing id, below, reads as null.
  EXPECT_EQ(odd["end"], "");
  EXPECT_EQ(outlook_event_record(Json(3), "new")["id"], nullptr);
}

TEST_F(OutlookEvents, BusyTimesAndTitleFilter) {
  std::vector<Json> events;
  for (const char* shown : {"busy", "tentative", "oof", "free", "workingElsewhere", ""}) {
    Json e = testing::graph_event(shown, "x", 0);
    e["showAs"] = shown;
    if (std::string_view(shown).empty()) e.erase("showAs");
    events.push_back(std::move(e));
  }
  Json cancelled = testing::graph_event("cancelled", "x", 0);
  cancelled["isCancelled"] = true;
  events.push_back(cancelled);
  Json unreadable = testing::graph_event("unreadable", "x", 0);
  // Spoils the end alone: the start can still be read, yet the event gives no period.
  unreadable["end"]["timeZone"] = "Pacific Standard Time";
  events.push_back(unreadable);
  // Eight events go in, and free, workingElsewhere, cancelled and unreadable drop out. The other
  // four cover the same half hour, so the count also shows that equal periods aren't merged.
  EXPECT_EQ(outlook_busy_periods(events).size(), 4u);  // busy, tentative, oof and no showAs
  EXPECT_EQ(outlook_busy_periods(events)[0], (TimePeriod{0, 30 * kEventsMinute}));

  struct Case {
    Json settings;
    Json event;
    bool matches;
  };
  // The filter is trimmed and ignores case, beyond ASCII too, and may match anywhere in the
  // subject. An empty filter lets through even an event with no subject.
  const std::vector<Case> cases = {
      {Json{{"titleContains", " SYNC "}}, Json{{"subject", "Weekly sync meeting"}}, true},
      {Json{{"titleContains", "sync"}}, Json{{"subject", "Review"}}, false},
      {Json{{"titleContains", ""}}, Json::object(), true},
      {Json{{"titleContains", "ÉTÉ"}}, Json{{"subject", "Fête d'été"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    EXPECT_EQ(outlook_title_contains_matches(c.settings, c.event), c.matches);
  }
}

TEST_F(OutlookEvents, EventBodies) {
  const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
  EventPlan plan;
  plan.title = "Plan";
  plan.start = *parse_date_time("2026-10-20T14:30:00+02:00");
  plan.end = *parse_date_time("2026-10-20T15:00:00+02:00");
  auto zoned = outlook_event_body(plan, berlin);
  ASSERT_TRUE(zoned);
  // Compares the whole body, so it also proves that a plan without location, description or guests
  // sends no such keys. 14:30 at +02:00 goes out as 12:30 UTC.
  EXPECT_EQ(*zoned, (Json{{"subject", "Plan"},
                          {"start", {{"dateTime", "2026-10-20T12:30:00"}, {"timeZone", "UTC"}}},
                          {"end", {{"dateTime", "2026-10-20T13:00:00"}, {"timeZone", "UTC"}}},
                          {"isAllDay", false}}));

  // Dates without a time make an all-day event. Its end is exclusive, so one day is written as the
  // 20th to the 21st, and the start stays at midnight of its own date instead of moving to 22:00
  // on the 19th, which is Berlin's midnight in UTC.
  plan.start = *parse_date_time("2026-10-20");
  plan.end = *parse_date_time("2026-10-21");
  plan.location = "Room 4";
  plan.description = "Agenda";
  plan.guests = {"bo@contoso.com"};
  auto day = outlook_event_body(plan, berlin);
  ASSERT_TRUE(day);
  EXPECT_EQ((*day)["start"]["dateTime"], "2026-10-20T00:00:00");
  EXPECT_EQ((*day)["isAllDay"], true);
  EXPECT_EQ((*day)["location"], (Json{{"displayName", "Room 4"}}));
  EXPECT_EQ((*day)["body"], (Json{{"contentType", "text"}, {"content", "Agenda"}}));
  EXPECT_EQ((*day)["attendees"],
            (Json{{{"emailAddress", {{"address", "bo@contoso.com"}}}, {"type", "required"}}}));

  // For whole days an end equal to the start covers no day at all, so it is refused like an end
  // that comes earlier.
  plan.end = plan.start;
  EXPECT_EQ(outlook_event_body(plan, berlin).error(), step_problem("The event ends before it starts."));
}

}  // namespace
}  // namespace vantrel::nodes
