// The push trigger's node kind and the operations it is wired with.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

NodeSpec github_push_spec();
std::expected<StepOutput, StepError> push_trigger_run(RunContext& context, const Json& settings, const Json& input);
// The step's settings with _stepHasTask and, for Jira and Linear, _taskAccount
// from the steps after it; null when the graph has no such step.
Json push_settings_from_graph(const Workflow& workflow, std::string_view node_id);
std::optional<std::string> describe_push_trigger(const Workflow& workflow, std::string_view node_id);

}  // namespace vantrel::nodes
