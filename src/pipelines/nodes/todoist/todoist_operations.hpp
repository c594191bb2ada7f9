// The operations the Todoist node kinds bind: the task actions, the task
// trigger, the status move and the follow-up source.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>  // HttpError holds Json members
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/kinds/run_context.hpp"
#include "pipelines/kinds/step_error.hpp"
#include "pipelines/kinds/task_refs.hpp"

namespace vantrel::nodes {

class StatusTarget;
class FollowupSource;
class TodoistNameCache;

// The three actions' shared members: retries (1), category, ports, next
// step and scope.
NodeSpec finish_todoist_action_spec(NodeSpec spec, Json schema, Json defaults, PortType output);

// Actions.
inline constexpr char kTodoistNoAccountStep[] =
    "Choose a Todoist account in this step's settings, or put it after a Todoist trigger.";
inline constexpr char kTodoistNoOneMentioned[] = "No one is assigned, so no one was mentioned.";
std::expected<StepOutput, StepError> todoist_create_task_run(RunContext& context, const Json& settings,
                                                             const Json& input);
std::vector<std::string> todoist_create_task_validate(const Json& settings);
std::expected<StepOutput, StepError> todoist_complete_task_run(RunContext& context, const Json& settings,
                                                               const Json& input);
std::expected<StepOutput, StepError> todoist_comment_run(RunContext& context, const Json& settings, const Json& input);
std::vector<std::string> todoist_comment_validate(const Json& settings);
// The one person responsible for the task, with a name cache of this call alone.
std::expected<std::vector<TaskPerson>, HttpError> todoist_task_assignees(PipelineHost& host, std::string_view account,
                                                                         std::string_view task);

// The task trigger.
std::unique_ptr<NodeTrigger> make_todoist_task_trigger(const Json& settings, const TriggerContext& context);
std::expected<StepOutput, StepError> todoist_task_trigger_test(RunContext& context, const Json& settings,
                                                               const Json& input);

// Status move.
const StatusTarget* todoist_status_target();

// Follow-up.
const FollowupSource* todoist_followup_source();
std::vector<std::string> todoist_followup_validate(const Json& settings);
// The names the follow-up source reads comment authors from.
TodoistNameCache& todoist_name_cache();

}  // namespace vantrel::nodes
