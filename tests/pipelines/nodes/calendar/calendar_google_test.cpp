// Google Calendar's requests and records: the calendar id in the address,
// event records, sync paging, the title filter and the three kinds of event
// times in a body.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/nodes/calendar/google_client.hpp"
#include "support/fake_pipeline_host.hpp"

namespace vantrel::nodes {
namespace {

// Wraps a JSON body as a successful answer for the host's reply queue; the other response fields
// keep their defaults.
HttpAnswer calendar_answer(Json body) {
  HttpResponse response;
  response.json = std::move(body);
  return response;
}

// Follows an id from the settings to the address. Blank, missing and non-string values become
// "primary", and outer spaces are trimmed.
TEST(CalendarGoogle, CalendarIdsInTheAddress) {
  // Each row holds the settings, the id read from them and the escaped path segment. The @ stays
  // as it is, a slash becomes %2F so that it cannot split the path, and é becomes its two UTF-8
  // bytes, %C3%A9.
  const std::vector<std::tuple<Json, std::string, std::string>> cases = {
      {Json{{"calendar", "   "}}, "primary", "primary"},
      {Json::object(), "primary", "primary"},
      {Json{{"calendar", 5}}, "primary", "primary"},
      {Json{{"calendar", " team cal "}}, "team cal", "team%20cal"},
      {Json{{"calendar", "a#b@group.calendar.google.com"}}, "a#b@group.calendar.google.com",
       "a%23b@group.calendar.google.com"},
      {Json{{"calendar", "x/../y?z=1"}}, "x/../y?z=1", "x%2F..%2Fy%3Fz%3D1"},
      {Json{{"calendar", "caf\u00e9"}}, "caf\u00e9", "caf%C3%A9"},
  };
  for (const auto& [settings, id, segment] : cases) {
    SCOPED_TRACE(settings.dump());
    EXPECT_EQ(calendar_id_from_settings(settings), id);
    EXPECT_EQ(calendar_path_id(id).value(), segment);
  }
  // Percent escaping leaves dots alone, so these ids would remain dot segments that change which
  // path is addressed. They are refused instead, and refused_locally tells this apart from an
  // answer by the server.
  for (const char* refused : {".", ".."}) {
    const auto segment = calendar_path_id(refused);
    ASSERT_FALSE(segment) << refused;
    EXPECT_EQ(segment.error().message, kUnsafePathSegment);
    EXPECT_TRUE(segment.error().refused_locally);
  }

  testing::FakePipelineHost host;
  const auto listed = list_events_in_window(host, "g", "..", 0, std::nullopt, 20);
  ASSERT_FALSE(listed);
  // The refusal reaches the caller of the list function before any request is handed to the host.
  EXPECT_TRUE(host.sent.empty());
}

// Checks one window read twice over: the exact request sent, then the records made from a full
// event and from items of the wrong type.
TEST(CalendarGoogle, WindowRequestAndRecords) {
  testing::FakePipelineHost host;
  // The reply mixes good and bad data on purpose: the second attendee is a number and the second
  // item is a string.
  host.replies.push_back(calendar_answer(Json{
      {"items",
       {{{"id", "e1"},
         {"status", "confirmed"},
         {"start", {{"date", "2026-10-27"}}},
         {"end", {{"date", "2026-10-28"}}},
         {"htmlLink", "https://calendar.example/e1"},
         {"creator", {{"email", "ann@example.com"}, {"self", true}}},
         {"organizer", {{"email", "ann@example.com"}}},
         {"attendees", {{{"email", "bob@example.com"}, {"responseStatus", "accepted"}}, 7}},
         {"created", "2026-10-20T09:12:00Z"}},
        "not an event"}}}));
  // The window is 3,600,000 ms long, so timeMax is one hour after timeMin.
  const auto listed = list_events_in_window(host, "g", "team cal", 1'792'000'000'000, 1'792'003'600'000, 100);
  ASSERT_TRUE(listed);
  ASSERT_EQ(host.sent.size(), 1u);
  const HttpRequest& sent = host.sent[0].request;
  EXPECT_EQ(sent.url, "https://www.googleapis.com/calendar/v3/calendars/team%20cal/events");
  // The pairs are compared in order, so moving a parameter fails the test even if its value is
  // unchanged.
  EXPECT_EQ(sent.query, (TextPairs{{"timeMin", "2026-10-14T17:46:40.000Z"},
                                   {"singleEvents", "true"},
                                   {"orderBy", "startTime"},
                                   {"maxResults", "100"},
                                   {"fields", kEventFieldsMask},
                                   {"timeMax", "2026-10-14T18:46:40.000Z"}}));
  // The comparison above uses the constant itself and would not notice an edit to it; the length
  // catches fields added or dropped.
  EXPECT_EQ(std::string_view(kEventFieldsMask).size(), 223u);

  // Missing text fields become empty strings, while a missing link, name or time becomes null.
  // allDay comes out true for a start that has a date, createdByMe is true with the creator's self
  // flag, and the attendee 7 is kept as an entry of nulls.
  EXPECT_EQ(google_event_record((*listed)[0], "team cal", "new"),
            (Json{{"id", "e1"},
                  {"calendar", "team cal"},
                  {"change", "new"},
                  {"title", ""},
                  {"description", ""},
                  {"location", ""},
                  {"start", "2026-10-27"},
                  {"end", "2026-10-28"},
                  {"allDay", true},
                  {"status", "confirmed"},
                  {"link", "https://calendar.example/e1"},
                  {"meetLink", nullptr},
                  {"organizer", "ann@example.com"},
                  {"createdByMe", true},
                  {"attendees",
                   {{{"email", "bob@example.com"}, {"name", nullptr}, {"response", "accepted"}, {"me", false}},
                    {{"email", nullptr}, {"name", nullptr}, {"response", nullptr}, {"me", false}}}},
                  {"created", "2026-10-20T09:12:00Z"},
                  {"updated", nullptr}}));
  // An item that is not an object still gives a complete record, with a null id and no attendees,
  // rather than an error.
  const Json odd = google_event_record((*listed)[1], "primary", "changed");
  EXPECT_EQ(odd["id"], nullptr);
  EXPECT_EQ(odd["attendees"], Json::array());
  EXPECT_EQ(odd["allDay"], false);
  EXPECT_EQ(odd["start"], "");
}

// Three reads: one with more pages than the limit, one first sync without a token, and one that
// fails on its second page.
TEST(CalendarGoogle, SyncPagesUpToTwentyWithoutAToken) {
  testing::FakePipelineHost host;
  // Queues 25 pages that each point to another, so only the limit of 20 can end the read.
  for (int page = 0; page < 25; ++page) {
    host.replies.push_back(
        calendar_answer(Json{{"items", {{{"id", std::to_string(page)}}}}, {"nextPageToken", "p" + std::to_string(page)}}));
  }
  const auto synced = list_events_sync(host, "g", "primary", std::string("tok"), 0);
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->items.size(), 20u);
  // None of the pages read carried a sync token, so the caller gets the 20 items but nothing to
  // continue from.
  EXPECT_FALSE(synced->next_sync_token);
  ASSERT_EQ(host.sent.size(), 20u);
  // With a sync token the query has no timeMin; the start time of 0 passed in is not sent.
  EXPECT_EQ(host.sent[0].request.query,
            (TextPairs{{"maxResults", "2500"}, {"fields", kEventFieldsMask}, {"syncToken", "tok"}}));
  // Request 20 has index 19 and uses the page token from the reply before it, "p18". The sync
  // token is repeated on later pages.
  EXPECT_EQ(host.sent[19].request.query, (TextPairs{{"maxResults", "2500"},
                                                    {"fields", kEventFieldsMask},
                                                    {"syncToken", "tok"},
                                                    {"pageToken", "p18"}}));

  testing::FakePipelineHost fresh;
  fresh.replies.push_back(calendar_answer(Json{{"items", {{{"id", "a"}}}}, {"nextPageToken", "p1"}}));
  // Items that are not a list add nothing, and the sync token is taken even though a page token
  // stands beside it.
  fresh.replies.push_back(calendar_answer(Json{{"items", "oops"}, {"nextSyncToken", "s2"}, {"nextPageToken", "x"}}));
  const auto first = list_events_sync(fresh, "g", "primary", std::nullopt, 1'792'000'000'000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->items.size(), 1u);
  EXPECT_EQ(first->next_sync_token, "s2");
  // Without a sync token, timeMin takes its place as the third pair.
  EXPECT_EQ(fresh.sent[0].request.query[2], (std::pair<std::string, std::string>{"timeMin", "2026-10-14T17:46:40.000Z"}));

  testing::FakePipelineHost failing;
  failing.replies.push_back(calendar_answer(Json{{"items", {{{"id", "a"}}}}, {"nextPageToken", "p1"}}));
  HttpError gone;
  gone.status = 410;
  gone.message = "Sync token is no longer valid.";
  // The first page had already been read, but an error on a later page fails the whole call. The
  // status 410 is passed on unchanged, so the caller can recognise an expired token.
  failing.replies.push_back(std::unexpected(gone));
  const auto expired = list_events_sync(failing, "g", "primary", std::string("old"), 0);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().status, 410);
}

// A zone that is not a string falls back to "UTC" instead of failing.
TEST(CalendarGoogle, TimeZoneLookup) {
  testing::FakePipelineHost host;
  host.replies.push_back(calendar_answer(Json{{"timeZone", "Europe/Berlin"}}));
  host.replies.push_back(calendar_answer(Json{{"timeZone", 3}}));
  EXPECT_EQ(calendar_time_zone(host, "g", "primary").value(), "Europe/Berlin");
  EXPECT_EQ(calendar_time_zone(host, "g", "primary").value(), "UTC");
  // This is the query that CalendarFake::list answers with the zone alone, so the two have to stay
  // in step.
  EXPECT_EQ(host.sent[0].request.query, (TextPairs{{"maxResults", "1"}, {"fields", "timeZone"}}));
}

// The filter is trimmed and ignores case, for accented letters too: "ÉTÉ" finds "été". An empty or
// missing filter matches everything, even an event with an unusable summary; any other filter
// fails on an event without a title.
TEST(CalendarGoogle, TitleFilter) {
  const std::vector<std::tuple<Json, Json, bool>> cases = {
      {Json{{"titleContains", "  SYNC "}}, Json{{"summary", "Weekly sync meeting"}}, true},
      {Json{{"titleContains", ""}}, Json::object(), true},
      {Json::object(), Json{{"summary", 4}}, true},
      {Json{{"titleContains", "\u00c9T\u00c9"}}, Json{{"summary", "Bilan d'\u00e9t\u00e9"}}, true},
      {Json{{"titleContains", "sync"}}, Json::object(), false},
      {Json{{"titleContains", "standup"}}, Json{{"summary", "Weekly sync"}}, false},
  };
  for (const auto& [settings, event, matches] : cases) {
    SCOPED_TRACE(settings.dump() + event.dump());
    EXPECT_EQ(title_contains_matches(settings, event), matches);
  }
}

// Builds a plan with only a title and times. Both texts must be readable by parse_date_time,
// because the results are dereferenced unchecked.
EventPlan event_plan(std::string start, std::string end) {
  EventPlan plan;
  plan.title = "Sync";
  plan.start = *parse_date_time(start);
  plan.end = *parse_date_time(end);
  return plan;
}

// Whole days are sent as a date, local times as a dateTime with the calendar's zone beside it, and
// zoned times as a dateTime with their own offset. Location and attendees appear only when the
// plan has them.
TEST(CalendarGoogle, BodiesOfTheThreeTimeKinds) {
  EventPlan day = event_plan("2026-10-27", "2026-10-28");
  day.guests = {"ann@example.com", "bob@example.com"};
  day.location = "Room 4";
  EXPECT_EQ(google_event_body(day, "UTC").value(),
            (Json{{"summary", "Sync"},
                  {"start", {{"date", "2026-10-27"}}},
                  {"end", {{"date", "2026-10-28"}}},
                  {"location", "Room 4"},
                  {"attendees", {{{"email", "ann@example.com"}}, {{"email", "bob@example.com"}}}}}));
  EXPECT_EQ(google_event_body(event_plan("2026-10-20 14:30", "2026-10-20 15:00"), "Europe/Berlin").value(),
            (Json{{"summary", "Sync"},
                  {"start", {{"dateTime", "2026-10-20T14:30:00"}, {"timeZone", "Europe/Berlin"}}},
                  {"end", {{"dateTime", "2026-10-20T15:00:00"}, {"timeZone", "Europe/Berlin"}}}}));
  // The end looks earlier on the clock but is later in time: 14:30+02:00 is 12:30 UTC, and the end
  // is 13:00 UTC.
  EXPECT_EQ(google_event_body(event_plan("2026-10-20T14:30:00+02:00", "2026-10-20T13:00:00Z"), "UTC").value(),
            (Json{{"summary", "Sync"},
                  {"start", {{"dateTime", "2026-10-20T14:30:00+02:00"}}},
                  {"end", {{"dateTime", "2026-10-20T13:00:00+00:00"}}}}));

  // Each row gives start, end, calendar zone and whether a body is made. Equal times are refused
  // as well as reversed ones, and so are equal dates, since the end date is exclusive. In the last
  // row the start is 12:30 UTC, while 13:00 in New York is 17:00 UTC, so the order is right.
  const std::vector<std::tuple<std::string, std::string, std::string, bool>> order = {
      {"2026-10-20 14:30", "2026-10-20 14:30", "UTC", false},
      {"2026-10-20", "2026-10-20", "UTC", false},
      {"2026-10-20 14:30", "2026-10-20 14:00", "UTC", false},
      // A local start in a Berlin calendar (12:30 UTC) ends 30 minutes later.
      {"2026-10-20 14:30", "2026-10-20T13:00:00Z", "Europe/Berlin", true},
      {"2026-10-20 14:30", "2026-10-20T13:00:00Z", "UTC", false},
      {"2026-10-20T14:30:00+02:00", "2026-10-20 13:00", "America/New_York", true},
  };
  for (const auto& [start, end, zone, fine] : order) {
    SCOPED_TRACE(start + " " + end + " " + zone);
    const auto body = google_event_body(event_plan(start, end), zone);
    EXPECT_EQ(body.has_value(), fine);
    if (!body) {
      // Every refused order, including an end equal to the start, gives this same message.
      EXPECT_EQ(body.error(), step_problem("The event ends before it starts."));
    }
  }
}

}  // namespace
}  // namespace vantrel::nodes
