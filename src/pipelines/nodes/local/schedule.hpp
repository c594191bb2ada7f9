// The two clock triggers: every few minutes or hours, and once a day at a
// local time on chosen days.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace date {
class time_zone;
}

namespace vantrel::nodes {

std::optional<std::uint64_t> every_poll_interval(const Json& settings);
std::unique_ptr<NodeTrigger> every_trigger(const Json& settings, const TriggerContext& context);

std::optional<std::uint64_t> daily_poll_interval(const Json& settings);
std::unique_ptr<NodeTrigger> daily_trigger(const Json& settings, const TriggerContext& context);
// The daily trigger reading local times in `zone` (null: UTC).
std::unique_ptr<NodeTrigger> daily_trigger_in(const Json& settings, const date::time_zone* zone);
std::vector<std::string> daily_validate(const Json& settings);

std::expected<StepOutput, StepError> schedule_run(RunContext& context, const Json& settings, const Json& input);

}  // namespace vantrel::nodes
