/*
 * Translates between the pipeline's own shapes and Google Calendar's JSON, in both directions. For
 * reading, a calendar ID is escaped into an events address, the host performs the request, and raw
 * event items come back; callers filter these by title and then flatten them into records whose
 * members the field list documents. For writing, an event plan becomes a request body, which is
 * built here but not sent. Nothing is remembered between calls: a sync token comes in as an
 * argument and goes back in the result, so the caller has to store it. HTTP failures are passed up
 * as errors, while missing members in an answer become null, empty text or a default.
 */
#include "pipelines/nodes/calendar/google_client.hpp"

#include <fmt/format.h>
#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"

namespace vantrel::nodes {
namespace {

// Gives null for a missing member and copies a present one whatever its type, so a record keeps
// its key either way. Use calendar_text_member where the output must be text.
Json copied_member(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value ? *value : Json();
}

// A member that is missing or isn't a string gives empty text, so callers can't tell absent from
// empty. That also avoids the exception get<std::string>() throws on another type.
std::string calendar_text_member(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The bytes that calendar_path_id leaves as they are. Anything added here goes into the URL path
// unescaped, so "/", "?", "#" and "%" have to stay out.
bool is_calendar_id_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' || c == '_' ||
         c == '~' || c == '-' || c == '.';
}

std::expected<std::string, HttpError> events_address(std::string_view calendar) {
  auto segment = calendar_path_id(calendar);
  if (!segment) return std::unexpected(std::move(segment.error()));
  return fmt::format("{}/calendars/{}/events", kCalendarBase, *segment);
}

// locate_zone throws for a name missing from the time zone database. The null returned instead is
// handed on to date_time_seconds by google_event_body, so an unknown name doesn't end the step
// with an exception.
const date::time_zone* named_zone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;  // UTC
  }
}

// Documents a field that google_event_record doesn't write itself. derived_from names the record
// members the value comes from, such as "start" and "end" for "when", so renaming those members
// means changing them here too.
FieldDoc derived_event_field(std::string name, std::string about, std::string example, FieldKind kind,
                             DerivedTime derived) {
  FieldDoc doc = plain_field(std::move(name), std::move(about), std::move(example), kind, true);
  doc.derived_from = std::move(derived);
  return doc;
}

}  // namespace

Json calendar_id_setting() {
  return Json{{"type", "string"},
              {"title", "Calendar"},
              {"description",
               "\"primary\" is your main calendar. For another calendar you own, paste its ID from Google Calendar "
               "\u2192 Settings \u2192 the calendar \u2192 Integrate calendar."},
              {"maxLength", 300}};
}

std::string calendar_id_from_settings(const Json& settings) {
  // The copy to std::string has to happen within this statement: the trimmed view points into the
  // temporary text, which is gone once the statement ends.
  const std::string text = std::string(trim_unicode_space(calendar_text_member(settings, "calendar")));
  return text.empty() ? std::string("primary") : text;
}

std::expected<std::string, HttpError> calendar_path_id(std::string_view calendar) {
  std::string_view id = trim_unicode_space(calendar);
  // Repeats the default of calendar_id_from_settings, so a caller passing a blank ID still reaches
  // the main calendar instead of building ".../calendars//events".
  if (id.empty()) id = "primary";
  // Both consist of bytes that pass unescaped, so the loop below would let them through, and URL
  // handling may resolve them as steps within the path.
  if (id == "." || id == "..") return std::unexpected(local_refusal(kUnsafePathSegment));
  std::string out;
  // Escapes byte by byte, so a UTF-8 character becomes several escapes: "team#1" gives "team%231"
  // and "é" gives "%C3%A9". The unsigned type matters, because a plain char may be negative above
  // 0x7F and would format with a minus sign.
  for (unsigned char c : id) {
    if (is_calendar_id_byte(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Asks for a single page and doesn't follow nextPageToken, so `most` caps the result and later
// events in the window are left out.
std::expected<std::vector<Json>, HttpError> list_events_in_window(PipelineHost& host, std::string_view account,
                                                                  std::string_view calendar, std::int64_t start_ms,
                                                                  std::optional<std::int64_t> end_ms,
                                                                  std::size_t most) {
  auto address = events_address(calendar);
  if (!address) return std::unexpected(std::move(address.error()));
  HttpRequest request;
  request.url = std::move(*address);
  // singleEvents turns a recurring event into its separate occurrences, and Google accepts
  // orderBy=startTime only together with it. timeMin is compared with an event's end, so events
  // already under way are listed as well; callers that want future starts must check for that.
  request.query = {{"timeMin", iso_time_from_ms(start_ms)},
                   {"singleEvents", "true"},
                   {"orderBy", "startTime"},
                   {"maxResults", std::to_string(most)},
                   {"fields", kEventFieldsMask}};
  // Without an end the window stays open, and maxResults alone limits the list.
  if (end_ms) request.query.emplace_back("timeMax", iso_time_from_ms(*end_ms));
  auto answer = request_json(host, account, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Json* items = find_member(*answer, "items");
  // An answer without an items array counts as an empty calendar, not as a failure.
  return items && items->is_array() ? items->get<std::vector<Json>>() : std::vector<Json>();
}

std::expected<EventSync, HttpError> list_events_sync(PipelineHost& host, std::string_view account,
                                                     std::string_view calendar,
                                                     const std::optional<std::string>& sync_token,
                                                     std::int64_t now_ms) {
  auto address = events_address(calendar);
  if (!address) return std::unexpected(std::move(address.error()));
  EventSync sync;
  std::optional<std::string> page_token;
  for (std::size_t pages = 0;;) {
    HttpRequest request;
    // Copied rather than moved, because each further page needs the address again.
    request.url = *address;
    request.query = {{"maxResults", "2500"}, {"fields", kEventFieldsMask}};
    // The two are alternatives: Google rejects timeMin next to a sync token. Whichever applies is
    // repeated on each page, since a page token is valid only with the parameters of the first
    // request; now_ms is fixed for the call, so timeMin stays the same too.
    if (sync_token) {
      request.query.emplace_back("syncToken", *sync_token);
    } else {
      request.query.emplace_back("timeMin", iso_time_from_ms(now_ms));
    }
    if (page_token) request.query.emplace_back("pageToken", *page_token);
    auto answer = request_json(host, account, std::move(request));
    // A failure on a later page drops the items gathered so far. The caller keeps its old token
    // and can ask for the same changes again.
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (const Json* items = find_member(*answer, "items"); items && items->is_array()) {
      for (const auto& item : *items) sync.items.push_back(item);
    }
    // Google puts nextSyncToken on the last page, so finding it ends the loop and is the one exit
    // that gives the caller a position to continue from.
    if (const Json* next = find_member(*answer, "nextSyncToken"); next && next->is_string()) {
      sync.next_sync_token = next->get<std::string>();
      return sync;
    }
    const Json* next_page = find_member(*answer, "nextPageToken");
    if (!next_page || !next_page->is_string()) return sync;
    // Reaching the limit returns the items without a sync token, after at most 20 × 2,500 = 50,000
    // of them. Callers must handle the empty token: start_event_sync reports an error, and
    // fetch_event_changes forgets its position.
    if (++pages == kSyncPageLimit) return sync;
    page_token = next_page->get<std::string>();
  }
}

std::expected<std::string, HttpError> calendar_time_zone(PipelineHost& host, std::string_view account,
                                                         std::string_view calendar) {
  auto address = events_address(calendar);
  if (!address) return std::unexpected(std::move(address.error()));
  HttpRequest request;
  request.url = std::move(*address);
  // The zone is a property of the event list itself, so one event is requested at most and the
  // fields mask leaves even that out of the answer.
  request.query = {{"maxResults", "1"}, {"fields", "timeZone"}};
  auto answer = request_json(host, account, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Json* zone = find_member(*answer, "timeZone");
  return zone && zone->is_string() ? zone->get<std::string>() : std::string("UTC");
}

// Google gives timed events a "dateTime" and all-day events a "date". The result is therefore
// either a full ISO time or a bare day such as "2026-10-27", and empty text when neither is a
// string.
std::string event_time_text(const Json& time) {
  if (const Json* at = find_member(time, "dateTime"); at && at->is_string()) return at->get<std::string>();
  if (const Json* day = find_member(time, "date"); day && day->is_string()) return day->get<std::string>();
  return {};
}

Json attendee_record(const Json& attendee) {
  // Email, name and response turn null when Google leaves them out. "me" is always a boolean,
  // since a missing "self" compares unequal to true.
  return Json{{"email", copied_member(attendee, "email")},
              {"name", copied_member(attendee, "displayName")},
              {"response", copied_member(attendee, "responseStatus")},
              {"me", bool_member(attendee, "self") == true}};
}

// Flattens Google's nested event into the record the kinds output. Title, description, location,
// start and end fall back to empty text, copied members to null, so each key is present whatever
// the event lacks. Keys must match the names in google_event_fields.
Json google_event_record(const Json& event, std::string_view calendar, std::string_view change) {
  // A null value passed to event_time_text when the event has no start or end, because that
  // function takes a reference and not a pointer.
  static const Json no_object;
  const Json* start = find_member(event, "start");
  const Json* end = find_member(event, "end");
  const Json* creator = find_member(event, "creator");
  const Json* organizer = find_member(event, "organizer");
  const Json* attendees = find_member(event, "attendees");
  // A string "date" in the start is what marks an all-day event; timed events carry "dateTime"
  // instead.
  const Json* start_day = start ? find_member(*start, "date") : nullptr;
  Json attendee_list = Json::array();
  if (attendees && attendees->is_array()) {
    for (const auto& attendee : *attendees) attendee_list.push_back(attendee_record(attendee));
  }
  const Json* id = find_member(event, "id");
  return Json{{"id", id ? *id : Json()},
              {"calendar", calendar},
              {"change", change},
              {"title", calendar_text_member(event, "summary")},
              {"description", calendar_text_member(event, "description")},
              {"location", calendar_text_member(event, "location")},
              {"start", event_time_text(start ? *start : no_object)},
              {"end", event_time_text(end ? *end : no_object)},
              {"allDay", start_day != nullptr && start_day->is_string()},
              {"status", copied_member(event, "status")},
              {"link", copied_member(event, "htmlLink")},
              {"meetLink", copied_member(event, "hangoutLink")},
              {"organizer", organizer ? copied_member(*organizer, "email") : Json()},
              {"createdByMe", creator != nullptr && bool_member(*creator, "self") == true},
              {"attendees", std::move(attendee_list)},
              {"created", copied_member(event, "created")},
              {"updated", copied_member(event, "updated")}};
}

std::vector<FieldDoc> google_event_fields() {
  FieldDoc attendees = plain_field("attendees", "Guests: email, name, response", "ann@example.com (accepted)",
                                   FieldKind::list, true);
  // Shows the shape attendee_record builds, so a change to its keys has to be made here as well.
  attendees.example_json =
      R"([{"email": "ann@example.com", "name": "Ann", "response": "accepted", "me": false}])";
  return {
      plain_field("id", "The event's ID in the calendar", "4f1c2a9e8b7d", FieldKind::text, false),
      plain_field("calendar", "The calendar it's in", "primary", FieldKind::text, false),
      plain_field("change", "What happened: new, changed, cancelled", "new", FieldKind::text, false),
      plain_field("title", "The event's title", "Team sync", FieldKind::text, true),
      plain_field("description", "The event's notes", "Agenda: launch plan", FieldKind::longText, true),
      plain_field("location", "Where it is", "Room 4B", FieldKind::text, true),
      plain_field("start", "When it starts (ISO; a day for all-day events)", "2026-10-27T14:30:00+03:00",
                  FieldKind::time, false),
      plain_field("end", "When it ends (ISO; the day after for all-day)", "2026-10-27T15:00:00+03:00",
                  FieldKind::time, false),
      derived_event_field("when", "When it is, easy to read", "Tue 27 Oct, 14:30\u201315:00", FieldKind::text,
                          DerivedTime{DerivedTimeKind::span, "start", "end"}),
      derived_event_field("date", "The day it starts", "2026-10-27", FieldKind::date,
                          DerivedTime{DerivedTimeKind::date, "start", ""}),
      derived_event_field("time", "The time it starts (empty for all-day)", "14:30", FieldKind::text,
                          DerivedTime{DerivedTimeKind::clock, "start", ""}),
      plain_field("allDay", "A whole-day event", "false", FieldKind::yesNo, false),
      plain_field("status", "confirmed, tentative or cancelled", "confirmed", FieldKind::text, false),
      plain_field("link", "Opens the event in the calendar",
                  truncate_with_ellipsis("https://www.google.com/calendar/event?eid=NGYxYzJhOWU4YjdkIGFubkBleGFtcGxlLmNvbQ", 48),
                  FieldKind::link, false),
      plain_field("meetLink", "Its video meeting link", "https://meet.google.com/abc-defg-hij", FieldKind::link, true),
      plain_field("organizer", "The organizer's address", "ann@example.com", FieldKind::email, false),
      plain_field("createdByMe", "You created it", "true", FieldKind::yesNo, false),
      std::move(attendees),
      plain_field("created", "When it was created", "2026-10-20T09:12:00Z", FieldKind::time, false),
      plain_field("updated", "When it was last changed", "2026-10-26T17:40:00Z", FieldKind::time, false),
  };
}

bool title_contains_text(const Json& settings, std::string_view title) {
  // Both sides are lowered before the search, so " SYNC " finds "Team sync".
  const std::string wanted = unicode_lower(trim_unicode_space(calendar_text_member(settings, "titleContains")));
  if (wanted.empty()) return true;
  return unicode_lower(title).find(wanted) != std::string::npos;
}

bool title_contains_matches(const Json& settings, const Json& event) {
  // An event without a summary is compared as an empty title, which passes only when the filter is
  // empty.
  return title_contains_text(settings, calendar_text_member(event, "summary"));
}

Json event_time_body(std::string_view time_zone, const DateTimeText& value) {
  // A day without a time goes out as "date", which makes Google treat the event as all-day. The
  // padding matters for ISO form: 2026, 3, 5 becomes "2026-03-05".
  if (const auto* day = std::get_if<DateTimeText::Date>(&value.value)) {
    return Json{{"date", fmt::format("{:04}-{:02}-{:02}", day->year, day->month, day->day)}};
  }
  // A local time has no offset, so the zone name travels with it and Google works out the instant.
  if (const auto* local = std::get_if<DateTimeText::Local>(&value.value)) {
    return Json{{"dateTime", fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local->year, local->month,
                                         local->day, local->hour, local->minute, local->second)},
                {"timeZone", time_zone}};
  }
  // After the two cases above the value must be a Zoned one; std::get throws for anything else.
  // Its offset fixes the instant, so no zone name is added.
  return Json{{"dateTime", format_offset_date_time(std::get<DateTimeText::Zoned>(value.value))}};
}

std::expected<Json, StepError> google_event_body(const EventPlan& plan, std::string_view time_zone) {
  const date::time_zone* zone = named_zone(time_zone);
  // Compares instants, not the written clock times. With a zone at +03:00, a local start of 14:30
  // is 11:30 UTC, so an end of 12:00Z is accepted although 12:00 looks earlier. Equal times are
  // refused too.
  if (date_time_seconds(plan.end, zone) <= date_time_seconds(plan.start, zone)) {
    return std::unexpected(step_problem(kEventEndsBeforeStart));
  }
  Json body{{"summary", plan.title},
            {"start", event_time_body(time_zone, plan.start)},
            {"end", event_time_body(time_zone, plan.end)}};
  // Optional parts are left out of the body when empty, so the request doesn't carry blank values.
  if (!plan.location.empty()) body["location"] = plan.location;
  if (!plan.description.empty()) body["description"] = plan.description;
  if (!plan.guests.empty()) {
    Json attendees = Json::array();
    for (const auto& guest : plan.guests) attendees.push_back(Json{{"email", guest}});
    body["attendees"] = std::move(attendees);
  }
  return body;
}

}  // namespace vantrel::nodes
