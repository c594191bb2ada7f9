// The operations of the four Google Calendar kinds: the two triggers'
// factories and test runs, and the two actions' runs.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

inline constexpr char kCalendarNoAccount[] = "No Google account is connected to this trigger.";
inline constexpr char kCalendarTestNoAccount[] = "Connect this trigger to a Google account's Calendar.";
inline constexpr char kNoUpcomingEvent[] = "No upcoming event matches these settings.";
inline constexpr char kNoSyncPosition[] = "Google Calendar didn't give a position to continue from.";
inline constexpr char kCalendarActionNoAccount[] =
    "Choose an account in this step's settings, or put it after a Calendar trigger.";
inline constexpr char kWorkdayLooksLikeStop[] = "Workday times must look like 09:00.";

// What event_changed keeps: the last sync token and when it was stored. A
// forgotten position is written as an empty text, which reads as none.
struct SyncPosition {
  std::string token;
  std::int64_t at = 0;
  bool forgotten = false;
};
std::optional<SyncPosition> read_sync_position(std::string_view text);
std::string sync_position_text(const SyncPosition& position);

// The lead time of starting_soon's "minutes" setting, in ms.
std::uint64_t soon_lead_ms(const Json& settings);

std::unique_ptr<NodeTrigger> event_changed_trigger_factory(const Json& settings, const TriggerContext& context);
std::unique_ptr<NodeTrigger> starting_soon_trigger_factory(const Json& settings, const TriggerContext& context);
std::expected<StepOutput, StepError> event_changed_test_run(RunContext& context, const Json& settings,
                                                            const Json& input);
std::expected<StepOutput, StepError> starting_soon_test_run(RunContext& context, const Json& settings,
                                                            const Json& input);

std::expected<StepOutput, StepError> create_event_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> find_free_time_run(RunContext& context, const Json& settings,
                                                        const Json& input);

// The records of catalogue steps 12 to 15.
NodeSpec calendar_trigger_spec();
NodeSpec calendar_starting_soon_spec();
NodeSpec create_event_spec();
NodeSpec find_free_time_spec();

}  // namespace vantrel::nodes
