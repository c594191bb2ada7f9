// Google Calendar API v3 as the calendar kinds use it: the "calendar"
// setting, event lists by window and by sync token, the calendar's zone, the
// event record every kind outputs, the title filter and the event resource
// the create action sends. Requests go through the host with the step's
// account, which signs them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/nodes/calendar/rules.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

inline constexpr char kCalendarBase[] = "https://www.googleapis.com/calendar/v3";
inline constexpr char kEventFieldsMask[] =
    "nextPageToken,nextSyncToken,items(id,status,summary,description,location,start,end,htmlLink,hangoutLink,"
    "created,updated,creator(email,self),organizer(email,displayName,self),attendees(email,displayName,self,"
    "responseStatus))";
inline constexpr char kEventEndsBeforeStart[] = "The event ends before it starts.";
inline constexpr std::size_t kSyncPageLimit = 20;

Json calendar_id_setting();
// The "calendar" setting trimmed; "primary" when missing, not text or empty.
std::string calendar_id_from_settings(const Json& settings);
// The id as one path segment; "." and ".." are refused like any unsafe segment.
std::expected<std::string, HttpError> calendar_path_id(std::string_view calendar);

std::expected<std::vector<Json>, HttpError> list_events_in_window(PipelineHost& host, std::string_view account,
                                                                  std::string_view calendar, std::int64_t start_ms,
                                                                  std::optional<std::int64_t> end_ms,
                                                                  std::size_t most);

struct EventSync {
  std::vector<Json> items;
  std::optional<std::string> next_sync_token;
};
// Every page from the token (or from now without one) up to the next sync
// token, at most 20 pages. A failure keeps its status: 410 means the token expired.
std::expected<EventSync, HttpError> list_events_sync(PipelineHost& host, std::string_view account,
                                                     std::string_view calendar,
                                                     const std::optional<std::string>& sync_token,
                                                     std::int64_t now_ms);
std::expected<std::string, HttpError> calendar_time_zone(PipelineHost& host, std::string_view account,
                                                         std::string_view calendar);

std::string event_time_text(const Json& time);
Json attendee_record(const Json& attendee);
Json google_event_record(const Json& event, std::string_view calendar, std::string_view change);
// The 20 fields of an event record, the derived when, date and time among them.
std::vector<FieldDoc> google_event_fields();

// The "titleContains" setting, trimmed, found in `title` in any case; empty matches all.
bool title_contains_text(const Json& settings, std::string_view title);
bool title_contains_matches(const Json& settings, const Json& event);

Json event_time_body(std::string_view time_zone, const DateTimeText& value);
std::expected<Json, StepError> google_event_body(const EventPlan& plan, std::string_view time_zone);

}  // namespace vantrel::nodes
