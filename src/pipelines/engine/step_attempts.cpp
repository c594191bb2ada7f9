/*
 * Runs one pipeline step to its final outcome: it refuses bad settings or an unsuitable account
 * before anything runs, then calls the step's code in a loop until it succeeds or an error may not
 * be repeated. Each failed attempt passes a chain of conditions, and the wait before the next one
 * comes from the service or from a growing backoff. The listener is told before the sleep, and
 * note_retry has matching arguments to put that retry into the stored run. The outcome carries the
 * number of the last attempt.
 */
#include "pipelines/engine/step_attempts.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/diag.hpp"
#include "pipelines/engine/masking.hpp"
#include "pipelines/kinds/attempt_changes.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_validation.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/store/run_record.hpp"
#include "pipelines/store/run_store.hpp"

namespace vantrel {
namespace {

// Both kinds of result that carry a value get their time fields added in place; a result of
// another kind is left as it is.
void add_easy_times(const nodes::NodeSpec& kind, StepOutput& output) {
  if (auto* plain = std::get_if<StepOutput::Output>(&output.result)) {
    nodes::easy_time_fields(kind.output_fields, plain->value);
  } else if (auto* routed = std::get_if<StepOutput::Routed>(&output.result)) {
    nodes::easy_time_fields(kind.output_fields, routed->value);
  }
}

// A step's own code that throws (a setting of an unexpected type, say) fails
// that step; left alone it would end the whole program with every run in it.
std::expected<StepOutput, nodes::StepError> run_guarded(const nodes::NodeSpec& kind, RunContext& context,
                                                        const Json& settings, const Json& input) {
  try {
    return kind.run(context, settings, input);
  } catch (...) {
    // Not the exception's text: it may quote the step's data.
    diag("pipelines", fmt::format("step {} stopped unexpectedly", kind.type_id));
  }
  return std::unexpected(nodes::step_problem(std::string(kStepStoppedUnexpectedly)));
}

}  // namespace

// Reported as attempt 1 although the step's code never ran.
StepOutcome refused_step(std::string message) {
  return StepOutcome{std::unexpected(nodes::step_problem(std::move(message))), 1};
}

std::optional<std::string> needed_provider(const nodes::NodeSpec* kind) {
  if (!kind) return std::nullopt;
  if (kind->provider) return kind->provider;
  // A kind with scopes but no provider of its own is matched by its category; with neither, it
  // accepts any account.
  if (!kind->scopes.empty()) return kind->category;
  return std::nullopt;
}

std::uint32_t allowed_retries(const Json& config, bool dry_run) {
  if (dry_run || !config.is_object()) return 0;
  auto it = config.find("retries");
  if (it == config.end()) return 0;
  auto retries = json_u64(*it);
  if (!retries) return 0;
  // Capped before the cast: a huge setting becomes kMaxRetries instead of wrapping to some small
  // number in 32 bits.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*retries, kMaxRetries));
}

// Doubles from one second, with failed attempts counted from 1: attempts 1, 2 and 3 give 1000,
// 2000 and 4000 ms, and attempt 6 would give 32000 but is held at 30000. The exponent is capped as
// well, because shifting a 64-bit value by 64 or more is undefined.
std::chrono::milliseconds backoff_before_retry(std::uint32_t failed_attempt) {
  const std::uint32_t exponent = std::min<std::uint32_t>(failed_attempt - 1, 16);
  const std::uint64_t ms = std::min<std::uint64_t>(1000ull << exponent, 30'000);
  return std::chrono::milliseconds(ms);
}

StepOutcome run_node_step(const StepEnvironment& env, const Workflow& workflow, const nodes::NodeSpec& kind,
                          const Node& node, const Json& input, const StepRunOptions& options,
                          const RetryListener& on_retry) {
  std::vector<std::string> problems = validate_settings(kind.config_schema, node.config);
  // The kind's own check only once the schema passes, so schema problems come first.
  if (problems.empty() && kind.validate) problems = kind.validate(node.config);
  if (!problems.empty()) return refused_step(fmt::format("{}", fmt::join(problems, "; ")));

  if (options.account) {
    const auto provider = needed_provider(&kind);
    if (provider || kind.needs_own_client) {
      if (const auto brief = env.host->account(*options.account)) {
        // Checked before anything is sent: another service's credential must
        // never go out with this step's requests.
        if (provider && brief->provider != *provider) {
          return refused_step(fmt::format(fmt::runtime(kAccountOfAnotherService), kind.name));
        }
        if (kind.needs_own_client && !brief->own_client) {
          return refused_step(fmt::format(fmt::runtime(kNeedsOwnGoogleClient), kind.name, brief->email));
        }
      }
    }
  }
  if (!kind.run) return refused_step(fmt::format(fmt::runtime(kCantRunYet), kind.name));

  std::optional<Json> own_settings;
  if (kind.settings_from_graph) own_settings = kind.settings_from_graph(workflow, node.id);
  // The step runs with the settings drawn from the graph when its kind has them, while validation
  // and the retry count still read the node's own config.
  const Json& settings = own_settings ? *own_settings : node.config;
  const std::uint32_t retries = allowed_retries(node.config, options.dry_run);

  std::vector<std::string> scratch;
  // Outside the loop, so what one attempt adds is still there for the next, and the pointer in
  // each context stays valid.
  std::vector<std::string>* hidden = options.hidden ? options.hidden : &scratch;
  for (std::uint32_t attempt = 1;; ++attempt) {
    RunContext context;
    context.account = options.account;
    context.host = env.host;
    context.node_id = node.id;
    context.attempt_ms = env.clock.now_ms();
    context.run_id = options.run_id;
    context.pipeline_id = workflow.id;
    context.pipeline_name = workflow.name;
    context.hidden = hidden;
    context.input_marks = options.input_marks;
    context.dry_run = options.dry_run;
    context.trigger_node_id = options.trigger_node_id;

    // In place before the step runs and new for each attempt.
    AttemptChanges changes;
    auto result = run_guarded(kind, context, settings, input);
    if (result) {
      add_easy_times(kind, *result);
      return StepOutcome{std::move(*result), attempt};
    }
    // Refers into `result`, so it must not be read once the result has been moved into an outcome.
    const nodes::StepError& error = result.error();
    if (!error.retryable) return StepOutcome{std::move(result), attempt};
    // An attempt that already changed something is repeated only if the kind allows it; otherwise
    // the change could be made twice.
    if (changes.any() && !kind.repeat_safe) return StepOutcome{std::move(result), attempt};
    // A service that asks for too long a wait fails the step now, rather than holding up the run.
    if (error.wait && *error.wait > kMaxServiceWaitMs) return StepOutcome{std::move(result), attempt};
    if (env.host->run_cancel_mark(options.run_id) != 2) return StepOutcome{std::move(result), attempt};
    const bool service_asked = error.wait.has_value();
    // With 2 retries, attempts 1 and 2 may be followed by another and attempt 3 is the last. With
    // 0 retries, a first attempt still gets one more if the service named a wait, except in a dry
    // run.
    const bool again = attempt <= retries || (attempt == 1 && !options.dry_run && service_asked);
    if (!again) return StepOutcome{std::move(result), attempt};

    const std::chrono::milliseconds wait =
        service_asked ? std::chrono::milliseconds(*error.wait) : backoff_before_retry(attempt);
    if (on_retry) on_retry(attempt, error.message, service_asked, static_cast<std::uint64_t>(wait.count()));
    env.host->sleep(wait);
  }
}

void note_retry(RunRecord& run, std::size_t step_index, RunStore& store, const Clock& clock,
                const std::vector<std::string>& hidden, std::uint32_t attempt, std::string_view message,
                bool wait_given, std::uint64_t wait_ms) {
  // at() throws if the index is outside the run's steps.
  StepLog& step = run.steps.at(step_index);
  step.attempts = attempt;
  std::string note;
  if (wait_given) {
    step.retry_at = clock.now_ms() + wait_ms;
    // Rounded up to whole seconds, so 1500 ms shows as 2 and a wait of 1 ms as 1, not 0.
    note = fmt::format(fmt::runtime(kRetryAfterWait), attempt, (wait_ms + 999) / 1000, message);
  } else {
    // Clears the time an earlier, service-given wait may have left; `wait_ms` isn't used on this
    // path.
    step.retry_at.reset();
    note = fmt::format(fmt::runtime(kRetryNote), attempt, message);
  }
  // The message may quote the step's data, so the whole note goes through the hidden values before
  // it is stored.
  step.error = stored_step_text(note, hidden);
  store.record_run(run);
}

}  // namespace vantrel
