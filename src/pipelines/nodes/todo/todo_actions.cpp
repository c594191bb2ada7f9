// Create task and Complete task.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/microsoft/graph.hpp"
#include "pipelines/nodes/todo/todo.hpp"

namespace vantrel::nodes {
namespace {

bool todo_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

// The day as written: a time and its offset are dropped, nothing converted.
std::string todo_day_text(const DateTimeText& value) {
  // Reads only the year, month and day, so one lambda serves every kind of value held:
  // 2026-10-20T23:30 with offset -05:00 gives 2026-10-20, not the next day as UTC would.
  return std::visit([](const auto& at) { return fmt::format("{:04}-{:02}-{:02}", at.year, at.month, at.day); },
                    value.value);
}

// Setting a state again does no harm, so a failure without an answer may be tried again.
StepError todo_state_error(HttpError error) {
  const bool retryable = error.status == 0 || error.status == 408 || error.status == 429 ||
                         (error.status >= 500 && error.status <= 599);
  // An error marked refused_locally is not retryable, even when its status is 0.
  return StepError{error.wait, std::move(error.message), retryable && !error.refused_locally};
}

// The pointer refers to the string inside the Json that was looked up, so it must not outlive
// input. A missing or non-string value gives null.
const std::string* todo_input_text(const Json& input, std::string_view path) {
  const Json* value = lookup_path(input, path);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// Sees the setting before templates are filled in: {{subject}} passes here but may still render to
// blank, which create_task_run checks again.
std::vector<std::string> check_create_task(const Json& settings) {
  if (todo_blank(member_text(settings, "title"))) return {"Title is empty"};
  return {};
}

std::expected<StepOutput, StepError> create_task_run(RunContext& context, const Json& settings, const Json& input) {
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kMicrosoftActionNoAccount));
  const std::string title = render_template(member_text(settings, "title"), input);
  if (todo_blank(title)) return std::unexpected(step_problem(kTodoNeedsTitle));
  const std::string notes = render_template(member_text(settings, "notes"), input);
  const std::string due = render_template(member_text(settings, "due"), input);

  Json body{{"title", std::string(trim_unicode_space(title))},
            {"importance", bool_member(settings, "important") == true ? "high" : "normal"}};
  // Notes are tested trimmed but sent as rendered, so space at their ends is kept.
  if (!todo_blank(notes)) body["body"] = Json{{"content", notes}, {"contentType", "text"}};
  if (!todo_blank(due)) {
    const std::string trimmed(trim_unicode_space(due));
    const auto day = parse_date_time(trimmed);
    // A due text that can't be read as a date stops the step here, before a task exists without
    // its day.
    if (!day) return std::unexpected(step_problem(fmt::format(fmt::runtime(kTodoNotADate), trimmed)));
    body["dueDateTime"] = Json{{"dateTime", todo_day_text(*day) + "T00:00:00"}, {"timeZone", "UTC"}};
  }
  // The list name hasn't been looked up yet, so the dry run shows the body without proving that
  // the list exists.
  if (context.dry_run) return StepOutput{StepOutput::Output{Json{{"dryRun", true}, {"wouldCreate", body}}}};

  auto list = todo_list_by_name(*context.host, *context.account, member_text(settings, "list"));
  if (!list) return std::unexpected(http_error_to_step_error(std::move(list.error())));
  HttpRequest request;
  request.method = "POST";
  request.url = todo_tasks_url(*list);
  request.body = JsonBody{std::move(body)};
  auto created = request_json(*context.host, *context.account, std::move(request));
  if (!created) return std::unexpected(http_error_to_step_error(std::move(created.error())));
  return StepOutput{StepOutput::Output{todo_task_record(*created, list->display_name, list->id, "new")}};
}

std::expected<StepOutput, StepError> complete_task_run(RunContext& context, const Json& settings, const Json& input) {
  (void)settings;
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kMicrosoftActionNoAccount));
  const std::string* id = todo_input_text(input, "id");
  const std::string* list_id = todo_input_text(input, "listId");
  // The URL is built from the segments graph_id_segment returns, not from the raw ids; if either
  // id is missing or turned down, the step ends without a request.
  const auto task_segment = id != nullptr ? graph_id_segment(*id) : std::nullopt;
  const auto list_segment = list_id != nullptr ? graph_id_segment(*list_id) : std::nullopt;
  if (!task_segment || !list_segment) return std::unexpected(step_problem(kTodoNoTask));
  if (context.dry_run) return StepOutput{StepOutput::Output{Json{{"dryRun", true}, {"wouldComplete", *id}}}};

  HttpRequest request;
  request.method = "PATCH";
  request.url = fmt::format("{}/me/todo/lists/{}/tasks/{}", kGraphBase, *list_segment, *task_segment);
  request.body = JsonBody{Json{{"status", "completed"}}};
  auto task = request_json(*context.host, *context.account, std::move(request));
  if (!task) return std::unexpected(todo_state_error(std::move(task.error())));
  // The name only labels the output, so a missing one becomes empty text rather than failing a
  // step that has already changed the task.
  const std::string* list_name = todo_input_text(input, "list");
  return StepOutput{StepOutput::Output{
      todo_task_record(*task, list_name != nullptr ? *list_name : std::string(), *list_id, "completed")}};
}

}  // namespace vantrel::nodes
