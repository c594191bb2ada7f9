#include "pipelines/nodes/kit/cursor_trigger.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/diag.hpp"

namespace vantrel::nodes {

std::string trigger_memory_key(std::string_view word, const TriggerContext& context) {
  return fmt::format("{}/{}/{}", word, context.key, context.account.value_or(""));
}

StepError check_failed(std::string_view service, StepError error) {
  diag("pipelines", fmt::format("{} check failed: {}", service, error.message));
  return error;
}

std::expected<StepOutput, StepError> pass_on_or_sample(const Json& input, Json sample) {
  if (!input.is_null()) return StepOutput{StepOutput::Output{input}};
  if (sample.is_object()) sample["sample"] = true;
  return StepOutput{StepOutput::Output{std::move(sample)}};
}

}  // namespace vantrel::nodes
