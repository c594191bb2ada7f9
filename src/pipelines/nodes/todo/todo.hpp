// Microsoft To Do through Graph: a list found by its name, a task as the
// record every To Do kind hands on, the task trigger over a list's task
// delta, and the create and complete steps.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/requests.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

inline constexpr char kTodoNoList[] = "There's no To Do list called \u201c{}\u201d.";
inline constexpr char kTodoNoTask[] = "There's no To Do task here. Connect this after a To Do trigger or Create task.";
inline constexpr char kTodoNoMatch[] = "No task in this list matches these settings yet.";
inline constexpr char kTodoTestNoAccount[] = "Connect this trigger to a Microsoft account's To Do.";
inline constexpr char kTodoNeedsTitle[] = "The task needs a title.";
inline constexpr char kTodoNotADate[] = "\u201c{}\u201d isn't a date Vantrel understands. Use 2026-10-20.";

struct TodoList {
  std::string id;
  std::string display_name;
};

// An empty name finds the default list (Tasks); a list without a usable id is not found.
std::expected<TodoList, HttpError> todo_list_by_name(PipelineHost& host, std::string_view account,
                                                     std::string_view name);
// Graph's address of the list's tasks.
std::string todo_tasks_url(const TodoList& list);
Json todo_task_record(const Json& task, std::string_view list_name, std::string_view list_id,
                      std::string_view change);
std::vector<FieldDoc> todo_task_fields();

std::unique_ptr<NodeTrigger> todo_trigger_factory(const Json& settings, const TriggerContext& context);
std::expected<StepOutput, StepError> todo_trigger_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> create_task_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> complete_task_run(RunContext& context, const Json& settings, const Json& input);
std::vector<std::string> check_create_task(const Json& settings);

}  // namespace vantrel::nodes
