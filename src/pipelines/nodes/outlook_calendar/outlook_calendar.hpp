// The main Outlook calendar of a Microsoft account through Graph: events of
// a window, the event record every kind hands on, busy times, the title
// filter and the event a create step sends, and the four kinds' operations.
// Graph is always asked for UTC; local times are the host's zone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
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

inline constexpr char kOutlookEventSelect[] =
    "id,subject,bodyPreview,location,start,end,isAllDay,isCancelled,webLink,onlineMeeting,organizer,isOrganizer,"
    "attendees,responseStatus,showAs,createdDateTime,lastModifiedDateTime";
inline constexpr char kOutlookUtcPrefer[] = "outlook.timezone=\"UTC\"";
inline constexpr char kOutlookCalendarService[] = "Outlook calendar";
inline constexpr char kOutlookCalendarTestNoAccount[] = "Connect this trigger to a Microsoft account's Calendar.";
inline constexpr std::size_t kOutlookWindowRequests = 5;

// Events from `start_ms` to `end_ms` in start order, at most `most` (and 100 a page).
std::expected<std::vector<Json>, HttpError> outlook_events_in_window(PipelineHost& host, std::string_view account,
                                                                     std::int64_t start_ms, std::int64_t end_ms,
                                                                     std::size_t most);

std::string outlook_event_time_text(const Json& value, bool all_day);
Json outlook_attendee_record(const Json& attendee);
Json outlook_event_record(const Json& event, std::string_view change);
// The twenty event fields with myResponse and service.
std::vector<FieldDoc> outlook_event_fields();

std::vector<TimePeriod> outlook_busy_periods(const std::vector<Json>& events);
bool outlook_title_contains_matches(const Json& settings, const Json& event);

Json outlook_event_time_body(const DateTimeText& value, const date::time_zone* zone);
// With `length_ms`, a timed event ends that long after its start's instant,
// whatever its end says: a wall-clock end can name a skipped hour.
std::expected<Json, StepError> outlook_event_body(const EventPlan& plan, const date::time_zone* zone,
                                                  std::optional<std::int64_t> length_ms = std::nullopt);

// The memory of the changed-event trigger.
struct OutlookChangeMemory {
  std::string link;
  std::int64_t at = 0;
  std::int64_t window = 0;
  bool stock = true;
  std::vector<std::string> seen;
};
// None when it is not JSON, or its link is not text on Graph's own origin.
std::optional<OutlookChangeMemory> read_outlook_change_memory(std::string_view text);
std::string outlook_change_memory_text(const OutlookChangeMemory& memory);

NodeSpec outlook_event_changed_spec();
NodeSpec outlook_create_event_spec();

std::unique_ptr<NodeTrigger> outlook_event_changed_trigger_factory(const Json& settings, const TriggerContext& context);
std::unique_ptr<NodeTrigger> outlook_starting_soon_trigger_factory(const Json& settings, const TriggerContext& context);
std::expected<StepOutput, StepError> outlook_event_changed_test_run(RunContext& context, const Json& settings,
                                                                    const Json& input);
std::expected<StepOutput, StepError> outlook_starting_soon_test_run(RunContext& context, const Json& settings,
                                                                    const Json& input);
std::expected<StepOutput, StepError> outlook_create_event_run(RunContext& context, const Json& settings,
                                                              const Json& input);
std::expected<StepOutput, StepError> outlook_find_free_time_run(RunContext& context, const Json& settings,
                                                                const Json& input);

}  // namespace vantrel::nodes
