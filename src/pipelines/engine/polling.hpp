// Checks of due triggers: each runs on a short "pipelines-poll" thread or on
// the scheduler's own, its outcome goes to the console and the trigger's
// health, every new item starts a run, and a pipeline that keeps starting
// itself is switched off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // Json members need the full type

#include "base/json.hpp"
#include "pipelines/engine/scheduler.hpp"

namespace vantrel {

inline constexpr char kPollThreadName[] = "pipelines-poll";
inline constexpr char kChecking[] = "Checking {}…";
inline constexpr char kPreviousCheckGoing[] =
    "{}: the previous check is still going (a slow network or service?); skipped this one";
inline constexpr char kTriggerCheckFailed[] = "{}: check failed: {}";
inline constexpr char kOneNew[] = "{}: 1 new, starting a run";
inline constexpr char kManyNew[] = "{}: {} new, starting {} runs";
inline constexpr char kServiceAskedWait[] = "{}: the service asked Vantrel to wait {} before checking again";
inline constexpr char kNothingNew[] = "{}: nothing new (checked in {})";
inline constexpr char kWaitingForNextCheck[] = "Waiting {} until the next check…";
inline constexpr char kKeptStartingItself[] =
    "Switched off: it kept starting itself. {} saw what {} had just written, {} times in a row. Change the trigger "
    "or the step so they don't point at the same place (or filter out what the pipeline writes), then switch it on "
    "again.";
// The waiting line is left out when the next check is nearer than this.
inline constexpr std::uint64_t kShortestWaitLineMs = 5'000;

// New items in the trigger's order, or the failure sentence.
using CheckOutcome = std::expected<std::vector<Json>, std::string>;

struct CheckResult {
  bool succeeded = false;
  std::size_t items = 0;
};

// What a poll thread carries; released when the check ends.
struct PollJob {
  Workflow workflow;
  std::string node_id;
  std::shared_ptr<LiveTrigger> trigger;
  std::uint64_t at = 0;        // the tick or message that made it due
  std::uint64_t next_due = 0;  // as the tick left the entry
  EngineHandles handles;
};

// Runs or starts one check per key, in the keys' order; keys no longer in
// the workflows or the timetable are skipped.
void spawn_poll_thread(const EngineHandles& handles, const WorkflowMap& workflows, const Timetable& timetable,
                       const std::vector<TriggerKeyPair>& keys, std::uint64_t at);
// Body of a "pipelines-poll" thread.
void poll_trigger(PollJob job);

// Reports the outcome, runs the loop guard and starts the runs.
CheckResult start_runs_for_items(const EngineHandles& handles, const Workflow& workflow, std::string_view node_id,
                                 CheckOutcome outcome, std::optional<std::uint64_t> wait, std::uint64_t now);
// The closing lines of a check.
void log_check_timing(const EngineHandles& handles, const Workflow& workflow, std::string_view node_id,
                      CheckResult result, bool on_poll_thread, std::uint64_t duration_ms, std::uint64_t next_due,
                      std::uint64_t now);
// Whether the item shows the pipeline feeding itself for the third time in
// a row, in which case the pipeline has been switched off.
bool loop_guard_stops(const EngineHandles& handles, const Workflow& workflow, std::string_view node_id,
                      const Json& item, std::uint64_t now);

// The text with every web address's user name, password, query and fragment
// taken out: a check's failure may quote a service, and a token must not show.
std::string without_url_secrets(std::string_view text);

}  // namespace vantrel
