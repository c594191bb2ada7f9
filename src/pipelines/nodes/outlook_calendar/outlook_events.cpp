/*
 * Reads events of the main Outlook calendar from Graph and turns them into what the steps and
 * triggers work with. The window reader follows Graph's pages and returns raw events; these then
 * go to the record builder, the busy-period reader or the title filter, all of which expect
 * Graph's own member names. In the other direction, an event plan becomes the body of a create
 * request, with its times written in UTC. The change trigger's memory is turned to and from JSON
 * here too, and is refused unless its link is on Graph's origin. No state is kept between calls.
 */
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/calendar/google_client.hpp"
#include "pipelines/nodes/microsoft/graph.hpp"
#include "pipelines/nodes/outlook_calendar/outlook_calendar.hpp"

namespace vantrel::nodes {
namespace {

constexpr std::size_t kOutlookPageMost = 100;

// A member copied as Graph sent it; null when missing.
Json outlook_copied(const Json& object, std::initializer_list<std::string_view> path) {
  // A default Json is null, so the key is still present in a record when Graph left the member
  // out.
  const Json* value = member_at(object, path);
  return value != nullptr ? *value : Json();
}

// Only an explicit true counts; a missing member reads as false.
bool outlook_true(const Json& event, std::string_view key) { return bool_member(event, key) == true; }

}  // namespace

// Reads page after page until `most` events are held, Graph gives no further link, or
// kOutlookWindowRequests have been sent. For example, with `most` at 250 and full pages, three
// requests bring 300 events, which are cut to 250. An error on a later page discards the earlier
// ones.
std::expected<std::vector<Json>, HttpError> outlook_events_in_window(PipelineHost& host, std::string_view account,
                                                                     std::int64_t start_ms, std::int64_t end_ms,
                                                                     std::size_t most) {
  HttpRequest request;
  request.url = std::string(kGraphBase) + "/me/calendarView";
  request.query = {{"startDateTime", iso_time_from_ms(start_ms)},
                   {"endDateTime", iso_time_from_ms(end_ms)},
                   {"$select", kOutlookEventSelect},
                   {"$orderby", "start/dateTime"},
                   {"$top", std::to_string(std::min(most, kOutlookPageMost))}};
  std::vector<Json> events;
  for (std::size_t sent = 1;; ++sent) {
    // The request is used up by each send, and the UTC preference is a header and not part of the
    // link, so it is added again for every page.
    auto page = request_json(host, account, with_header(std::move(request), "Prefer", kOutlookUtcPrefer));
    if (!page) return std::unexpected(std::move(page.error()));
    if (const Json* value = find_member(*page, "value"); value != nullptr && value->is_array()) {
      for (const auto& event : *value) events.push_back(event);
    }
    if (events.size() >= most) {
      events.resize(most);
      return events;
    }
    const Json* next = find_member(*page, "@odata.nextLink");
    // Reaching the request limit is not an error: the events read so far are returned, and being
    // in start order they are the earliest ones.
    if (next == nullptr || !next->is_string() || sent >= kOutlookWindowRequests) return events;
    // The next address comes out of the answer and is requested with the account, so it must be on
    // Graph's origin before it is followed.
    if (!on_graph_origin(next->get_ref<const std::string&>())) return std::unexpected(graph_no_link(std::move(*page)));
    // Starts from an empty request because Graph's next link already carries the query; adding the
    // first one again would repeat it.
    request = HttpRequest();
    request.url = next->get<std::string>();
  }
}

std::string outlook_event_time_text(const Json& value, bool all_day) {
  // An all-day event keeps only the first ten characters, the date: 2026-10-20T00:00:00 becomes
  // 2026-10-20. A time that can't be read is passed on as Graph wrote it, or as empty text if
  // there is none.
  if (auto at = graph_time_ms(value)) {
    std::string text = iso_time_from_ms(*at);
    return all_day ? text.substr(0, 10) : text;
  }
  const Json* written = find_member(value, "dateTime");
  return written != nullptr && written->is_string() ? written->get<std::string>() : std::string();
}

// `me` is false for everyone, as nothing here compares the attendee with the account.
Json outlook_attendee_record(const Json& attendee) {
  return Json{{"email", outlook_copied(attendee, {"emailAddress", "address"})},
              {"name", outlook_copied(attendee, {"emailAddress", "name"})},
              {"response", outlook_copied(attendee, {"status", "response"})},
              {"me", false}};
}

// Takes a raw Graph event. Title, description and location go through member_text, while the
// copied members, such as the link or the organizer, can be null.
Json outlook_event_record(const Json& event, std::string_view change) {
  const bool all_day = outlook_true(event, "isAllDay");
  Json attendees = Json::array();
  if (const Json* list = find_member(event, "attendees"); list != nullptr && list->is_array()) {
    for (const auto& attendee : *list) attendees.push_back(outlook_attendee_record(attendee));
  }
  // A shared null stands in for a missing start or end, so the choice below stays a reference and
  // copies no event data.
  static const Json none;
  const Json* start = find_member(event, "start");
  const Json* end = find_member(event, "end");
  return Json{{"id", outlook_copied(event, {"id"})},
              {"calendar", "main"},
              {"change", change},
              {"title", member_text(event, "subject")},
              {"description", member_text(event, "bodyPreview")},
              {"location", member_text(outlook_copied(event, {"location"}), "displayName")},
              {"start", outlook_event_time_text(start != nullptr ? *start : none, all_day)},
              {"end", outlook_event_time_text(end != nullptr ? *end : none, all_day)},
              {"allDay", all_day},
              {"status", outlook_true(event, "isCancelled") ? "cancelled" : "confirmed"},
              {"link", outlook_copied(event, {"webLink"})},
              {"meetLink", outlook_copied(event, {"onlineMeeting", "joinUrl"})},
              {"organizer", outlook_copied(event, {"organizer", "emailAddress", "address"})},
              {"createdByMe", outlook_true(event, "isOrganizer")},
              {"myResponse", outlook_copied(event, {"responseStatus", "response"})},
              {"attendees", std::move(attendees)},
              {"created", outlook_copied(event, {"createdDateTime"})},
              {"updated", outlook_copied(event, {"lastModifiedDateTime"})},
              {"service", "outlook"}};
}

std::vector<FieldDoc> outlook_event_fields() {
  // The two fields added here are the ones outlook_event_record sets beyond the Google list; keep
  // the names the same in both.
  std::vector<FieldDoc> fields = google_event_fields();
  fields.push_back(plain_field("myResponse", "Your answer: accepted, declined\u2026", "accepted", FieldKind::text, true));
  fields.push_back(plain_field("service", "Where it came from", "outlook", FieldKind::text, false));
  return fields;
}

// The periods come out in the order of the events, neither merged nor sorted, so overlapping
// meetings give overlapping periods.
std::vector<TimePeriod> outlook_busy_periods(const std::vector<Json>& events) {
  std::vector<TimePeriod> periods;
  for (const auto& event : events) {
    if (outlook_true(event, "isCancelled")) continue;
    const Json* shown = find_member(event, "showAs");
    // Only these two values leave the time open. Any other, such as tentative, and a missing
    // showAs count as busy.
    if (shown != nullptr && shown->is_string() && (*shown == "free" || *shown == "workingElsewhere")) continue;
    const Json* start = find_member(event, "start");
    const Json* end = find_member(event, "end");
    if (start == nullptr || end == nullptr) continue;
    const auto from = graph_time_ms(*start);
    const auto to = graph_time_ms(*end);
    // An event with one unreadable time is left out, since a period needs both ends.
    if (from && to) periods.emplace_back(*from, *to);
  }
  return periods;
}

// Expects the raw Graph event: a finished record has `title` and no `subject`.
bool outlook_title_contains_matches(const Json& settings, const Json& event) {
  return title_contains_text(settings, member_text(event, "subject"));
}

// The first 19 characters drop the zone mark, because the zone goes in its own member.
// 2026-10-20T14:30:00+02:00 is sent as 2026-10-20T12:30:00 with UTC.
Json outlook_event_time_body(const DateTimeText& value, const date::time_zone* zone) {
  const std::int64_t seconds = date_time_seconds(value, zone);
  return Json{{"dateTime", iso_time_from_ms(seconds * 1000).substr(0, 19)}, {"timeZone", "UTC"}};
}

std::expected<Json, StepError> outlook_event_body(const EventPlan& plan, const date::time_zone* zone,
                                                  std::optional<std::int64_t> length_ms) {
  const bool all_day = std::holds_alternative<DateTimeText::Date>(plan.start.value);
  Json start = outlook_event_time_body(plan.start, zone);
  Json end = outlook_event_time_body(plan.end, zone);
  // Counts from the start's instant: a start at 12:30 UTC with 1'800'000 ms ends at 13:00 UTC.
  // All-day events ignore the length.
  if (length_ms && !all_day) {
    const std::int64_t from = date_time_seconds(plan.start, zone) * 1000;
    end["dateTime"] = iso_time_from_ms(from + *length_ms).substr(0, 19);
  }
  // Comparing text works because both are UTC in the same fixed-width form, where text order is
  // time order. Equal times are refused too, so a length of zero fails here.
  if (end["dateTime"].get_ref<const std::string&>() <= start["dateTime"].get_ref<const std::string&>()) {
    return std::unexpected(step_problem(kEventEndsBeforeStart));
  }
  Json body{{"subject", plan.title}, {"start", std::move(start)}, {"end", std::move(end)}, {"isAllDay", all_day}};
  // Empty parts are left out of the body rather than sent as empty values.
  if (!plan.location.empty()) body["location"] = Json{{"displayName", plan.location}};
  if (!plan.description.empty()) body["body"] = Json{{"contentType", "text"}, {"content", plan.description}};
  if (!plan.guests.empty()) {
    Json attendees = Json::array();
    for (const auto& guest : plan.guests) {
      attendees.push_back(Json{{"emailAddress", {{"address", guest}}}, {"type", "required"}});
    }
    body["attendees"] = std::move(attendees);
  }
  return body;
}

std::optional<OutlookChangeMemory> read_outlook_change_memory(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* link = find_member(*parsed, "link");
  // The stored link is later requested with the account, so a memory whose link is elsewhere is
  // refused whole.
  if (link == nullptr || !link->is_string() || !on_graph_origin(link->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  OutlookChangeMemory memory;
  memory.link = link->get<std::string>();
  // A missing or non-integer number stays 0. For `window` that reads as long past, so the next
  // fetch opens a fresh window unless `stock` is set.
  if (const Json* at = find_member(*parsed, "at"); at != nullptr && at->is_number_integer()) {
    memory.at = json_i64(*at).value_or(0);
  }
  if (const Json* window = find_member(*parsed, "window"); window != nullptr && window->is_number_integer()) {
    memory.window = json_i64(*window).value_or(0);
  }
  // A missing `stock` reads as false here, unlike the struct's default of true.
  memory.stock = bool_member(*parsed, "stock") == true;
  if (const Json* seen = find_member(*parsed, "seen"); seen != nullptr && seen->is_array()) {
    for (const auto& key : *seen) {
      if (key.is_string()) memory.seen.push_back(key.get<std::string>());
    }
  }
  return memory;
}

// The member names must match those read_outlook_change_memory looks for, or stored progress is
// lost.
std::string outlook_change_memory_text(const OutlookChangeMemory& memory) {
  return write_json(Json{{"link", memory.link},
                         {"at", memory.at},
                         {"window", memory.window},
                         {"stock", memory.stock},
                         {"seen", memory.seen}});
}

}  // namespace vantrel::nodes
