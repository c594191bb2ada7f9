// Approval, delay and merge: steps that shape a run's flow, not its data.
#include <limits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/nodes/logic/logic_steps.hpp"

namespace vantrel::nodes {
namespace {

constexpr std::uint64_t kMsPerHour = 3'600'000;

std::optional<std::uint64_t> whole_member(const Json& settings, std::string_view key) {
  const Json* value = find_member(settings, key);
  return value ? json_u64(*value) : std::nullopt;
}

std::string flow_setting_text(const Json& settings, std::string_view key) {
  const Json* value = find_member(settings, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Used for the request and for the description alike, so both name the same limit.
std::uint64_t approval_hours(const Json& settings) {
  return whole_member(settings, "hours").value_or(kApprovalDefaultHours);
}

std::string_view plural_s(std::uint64_t n) { return n == 1 ? "" : "s"; }

// The answer limit as the registry counts it; a limit past what it can count
// waits as long as it can.
std::chrono::milliseconds hours_limit(std::uint64_t hours) {
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  // Dividing the maximum first keeps the product from overflowing into a wrong, perhaps short,
  // limit. 24 hours give 86'400'000 ms.
  return std::chrono::milliseconds(hours > most / kMsPerHour ? most : hours * kMsPerHour);
}

}  // namespace

std::expected<StepOutput, StepError> run_approval(RunContext& context, const Json& settings, const Json& input) {
  // A test puts no question to the host and passes the input on as if it had been approved.
  if (context.dry_run) return StepOutput{StepOutput::Output{input}};
  const std::uint64_t hours = approval_hours(settings);
  ApprovalRequest request;
  request.run_id = context.run_id;
  request.pipeline_id = context.pipeline_id;
  request.pipeline_name = context.pipeline_name;
  request.node_id = context.node_id;
  request.title = render_template(flow_setting_text(settings, "title"), input);
  request.message = render_template(flow_setting_text(settings, "message"), input);
  request.data = input;
  request.answer_limit = hours_limit(hours);
  request.notify = bool_member(settings, "notify").value_or(true);
  const ApprovalAnswer answer = context.host->request_approval(std::move(request));
  if (const auto* approved = std::get_if<ApprovalApproved>(&answer)) {
    // The answer's data goes on rather than the input, since the user can edit it before
    // approving.
    return StepOutput{StepOutput::Output{approved->data}};
  }
  if (std::holds_alternative<ApprovalDeclined>(answer)) return StepOutput{StepOutput::Rejected{kRejected}};
  // Taken for any answer neither approved nor declined. The text uses the hours as set, not the
  // capped limit: 1 gives "No answer within 1 hour", 24 gives "hours".
  return StepOutput{StepOutput::Expired{fmt::format(kNoAnswerWithin, hours, plural_s(hours))}};
}

std::optional<std::string> describe_approval(const Json& settings, const Json& input) {
  const std::uint64_t hours = approval_hours(settings);
  return fmt::format(kAsksInApprovals, render_template(flow_setting_text(settings, "title"), input), hours,
                     plural_s(hours));
}

// 2 hours give 2 * 3'600'000 = 7'200'000 ms. The 24-hour limit isn't applied here but in
// validate_delay.
std::optional<std::uint64_t> delay_ms(const Json& settings) {
  const auto amount = whole_member(settings, "amount");
  if (!amount) return std::nullopt;
  const std::string unit = flow_setting_text(settings, "unit");
  std::uint64_t per = 0;
  if (unit == "seconds") {
    per = 1'000;
  } else if (unit == "minutes") {
    per = 60'000;
  } else if (unit == "hours") {
    per = kMsPerHour;
  } else {
    return std::nullopt;
  }
  // An unknown unit has already returned, so per is never 0 in this division.
  if (*amount > std::numeric_limits<std::uint64_t>::max() / per) return std::nullopt;
  return *amount * per;
}

std::expected<StepOutput, StepError> run_delay(RunContext& context, const Json& settings, const Json& input) {
  const auto ms = delay_ms(settings);
  // Comes before the dry-run test, so a test of the node reports an unreadable wait too.
  if (!ms) return std::unexpected(step_problem(kInvalidWait));
  if (!context.dry_run) {
    // A product past what a duration can count is more than any wait allowed.
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    // Without the cap, a count above the signed maximum could turn into a negative duration.
    context.host->sleep(std::chrono::milliseconds(std::min(*ms, most)));
  }
  return StepOutput{StepOutput::Output{input}};
}

std::vector<std::string> validate_delay(const Json& settings) {
  const auto ms = delay_ms(settings);
  // Exactly 24 hours is allowed: 1440 minutes * 60'000 = 86'400'000, the limit itself. 25 hours
  // give 90'000'000 and are refused.
  if (ms && *ms > kLongestDelayMs) return {kWaitAtMost24Hours};
  return {};
}

std::optional<std::string> describe_delay(const Json& settings, const Json&) {
  const auto amount = whole_member(settings, "amount");
  if (!amount) return std::nullopt;
  // The plural ending comes off because kRunWaits adds its own: 1 with "minutes" reads "1 minute",
  // and 5 reads "5 minutes".
  std::string unit = flow_setting_text(settings, "unit");
  while (unit.ends_with('s')) unit.pop_back();
  return fmt::format(kRunWaits, *amount, unit, plural_s(*amount));
}

std::expected<StepOutput, StepError> run_merge(RunContext&, const Json& settings, const Json& input) {
  // Input that isn't a list counts as no branches, which gives empty items in list mode and an
  // empty object otherwise.
  const Json inputs = input.is_array() ? input : Json::array();
  if (flow_setting_text(settings, "mode") == "list") {
    return StepOutput{StepOutput::Output{Json{{"items", inputs}}}};
  }
  Json merged = Json::object();
  for (const auto& branch : inputs) {
    // A branch that isn't an object has no field names to merge by, so it is left out here; list
    // mode keeps it.
    if (!branch.is_object()) continue;
    // A later branch wins: {"a": 1} and then {"a": 2, "b": 3} give a as 2 and b as 3. The merge is
    // shallow, so a nested object is replaced whole, not combined.
    for (const auto& [key, value] : branch.items()) merged[key] = value;
  }
  return StepOutput{StepOutput::Output{std::move(merged)}};
}

std::optional<std::string> describe_merge(const Json&, const Json&) { return std::string(kMergeNote); }

}  // namespace vantrel::nodes
