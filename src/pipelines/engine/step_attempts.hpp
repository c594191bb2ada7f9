// One step of a run turned into a result: the settings checked, the node
// kind's run operation called with a fresh context for every attempt, and
// failures the service marked worth retrying tried again, unless the failed
// attempt had already changed something (attempt_changes.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // Json members need the full type

#include "base/json.hpp"
#include "pipelines/kinds/run_context.hpp"
#include "pipelines/kinds/step_error.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel {

class Clock;
class PipelineHost;
class RunStore;
struct RunRecord;
namespace nodes {
struct NodeCatalogue;
struct NodeSpec;
}  // namespace nodes

inline constexpr char kNeedsOwnGoogleClient[] =
    "{}: needs an account signed in with your own Google client ({} used Vantrel's). Sign in with your client in "
    "Accounts → Google and choose that account in its settings, or use the email-account version.";
inline constexpr char kCantRunYet[] = "{} can't run yet";
inline constexpr char kStepStoppedUnexpectedly[] = "The step stopped unexpectedly";
inline constexpr char kAccountOfAnotherService[] =
    "{}: the account chosen for this step belongs to another service. Choose an account of this step's service in "
    "its settings.";
inline constexpr char kRetryAfterWait[] =
    "Attempt {}: the service asked Vantrel to wait {} s before trying again ({}).";
inline constexpr char kRetryNote[] = "Attempt {} failed: {}. Retrying…";

inline constexpr std::uint32_t kMaxRetries = 5;
// A longer wait than the service asks for here is never waited out.
inline constexpr std::uint64_t kMaxServiceWaitMs = 300'000;

// What run_node_step is given besides the pipeline: the catalogue, the host,
// where the run is recorded, and the time.
struct StepEnvironment {
  const nodes::NodeCatalogue& catalogue;
  std::shared_ptr<PipelineHost> host;
  RunStore& store;
  Clock& clock;
};

// One call's options: the run, its hidden texts (node code adds to them), the
// account chosen for the step, the dry-run flag and the input's privacy marks.
struct StepRunOptions {
  std::string run_id;
  std::vector<std::string>* hidden = nullptr;
  std::optional<std::string> account;
  bool dry_run = false;
  std::uint8_t input_marks = 0;
  // The trigger step that started the run, when there is one.
  std::optional<std::string> trigger_node_id;
};

// The result of all attempts of a step.
struct StepOutcome {
  std::expected<StepOutput, nodes::StepError> result;
  std::uint32_t attempts = 1;
};

// Called before each wait: attempt number, the failure's message, whether the
// service asked for the wait, and the wait.
using RetryListener =
    std::function<void(std::uint32_t attempt, std::string_view message, bool wait_given, std::uint64_t wait_ms)>;

// A step that fails before any attempt is made: one attempt, never retried.
StepOutcome refused_step(std::string message);

StepOutcome run_node_step(const StepEnvironment& env, const Workflow& workflow, const nodes::NodeSpec& kind,
                          const Node& node, const Json& input, const StepRunOptions& options,
                          const RetryListener& on_retry);

// The extra attempts a step's settings allow (none in a dry run).
std::uint32_t allowed_retries(const Json& config, bool dry_run);
// The wait before attempt n + 1 when the service asked for none.
std::chrono::milliseconds backoff_before_retry(std::uint32_t failed_attempt);

// Shows in the step's log that it waits to try again, and saves the run.
void note_retry(RunRecord& run, std::size_t step_index, RunStore& store, const Clock& clock,
                const std::vector<std::string>& hidden, std::uint32_t attempt, std::string_view message,
                bool wait_given, std::uint64_t wait_ms);

// The provider a kind's account comes from: its own, or its category when it
// needs scopes; none for kinds without an account.
std::optional<std::string> needed_provider(const nodes::NodeSpec* kind);

}  // namespace vantrel
