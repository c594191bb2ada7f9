// The task trigger: a list's task delta, read from where the last check
// stopped; tasks there when it was switched on are never reported.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/seen_memory.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"
#include "pipelines/nodes/microsoft/graph.hpp"
#include "pipelines/nodes/todo/todo.hpp"

namespace vantrel::nodes {
namespace {

// Reports new or completed tasks of one To Do list by following Graph's delta links, and answers
// test runs with a sample task. The factory hands CursorTrigger a set of callbacks: start walks
// the delta once for a link and a time, and fetch goes on from that link and returns records plus
// the memory for the next check. That memory holds the link, the time of the last check and the
// keys of changes already seen. Start and fetch also share the list they found, which either drops
// on failure. The test run uses none of this state.
constexpr char kTodoService[] = "To Do";
constexpr char kTodoDeltaPrefer[] = "odata.maxpagesize=100";
// With pages as large as the preference above asks for, 20 of them hold 2,000 items.
constexpr std::size_t kTodoDeltaPages = 20;
constexpr std::size_t kTodoPerCheck = 25;
// Ten minutes. fetch accepts changes dated up to this long before the last check, so clocks that
// differ a little or late changes don't lose a task; the seen keys stop doubles.
constexpr std::int64_t kTodoThresholdMs = 600'000;

// The list a trigger found, kept until one of its checks fails.
struct TodoListHeld {
  std::optional<TodoList> list;
};

// Looks the name up only when no list is held, which saves a request on later checks and keeps
// following the same id if the list is renamed. The caller gets a copy, so resetting held
// afterwards doesn't affect it.
std::expected<TodoList, HttpError> todo_held_list(const CursorCall& call, TodoListHeld& held) {
  if (!held.list) {
    auto found = todo_list_by_name(call.host, call.account, member_text(call.settings, "list"));
    if (!found) return std::unexpected(std::move(found.error()));
    held.list = std::move(*found);
  }
  return *held.list;
}

std::string todo_delta_start(const TodoList& list) { return todo_tasks_url(list) + "/delta"; }

// The change an item stands for and its time, or none when it doesn't count.
std::optional<std::pair<std::string_view, std::int64_t>> todo_item_change(const Json& settings, const Json& item) {
  // Graph's delta marks deleted items this way, and a deletion is neither an added nor a completed
  // task.
  if (find_member(item, "@removed") != nullptr) return std::nullopt;
  if (member_text(settings, "when") == "completed") {
    if (member_text(item, "status") != "completed") return std::nullopt;
    const Json* completed = find_member(item, "completedDateTime");
    auto at = completed != nullptr ? graph_time_ms(*completed) : std::nullopt;
    // Without a readable completion time the last change stands in for it. If that fails too, the
    // time is 0, which falls below the threshold in fetch, so the item isn't reported.
    if (!at) at = parse_timestamp_ms(member_text(item, "lastModifiedDateTime"));
    return std::pair{std::string_view("completed"), at.value_or(0)};
  }
  // The delta also returns edited tasks. Their old creation time puts them below the threshold in
  // fetch, which is what tells an edit from a new task.
  return std::pair{std::string_view("new"), parse_timestamp_ms(member_text(item, "createdDateTime")).value_or(0)};
}

bool todo_title_matches(const Json& settings, const Json& item) {
  // " report " finds "Monthly REPORT", since the setting is trimmed and both sides are lowered. A
  // blank setting matches every title.
  const std::string wanted = unicode_lower(trim_unicode_space(member_text(settings, "titleContains")));
  return wanted.empty() || unicode_lower(member_text(item, "title")).find(wanted) != std::string::npos;
}

std::shared_ptr<const CursorService<SeenMemory>> todo_service() {
  // Made anew for each service and captured by both start and fetch, so two triggers don't share a
  // list.
  auto held = std::make_shared<TodoListHeld>();
  auto made = std::make_shared<CursorService<SeenMemory>>();
  made->service = kTodoService;
  made->no_account = kMicrosoftTriggerNoAccount;
  made->memory_word = "todo";
  made->per_check = kTodoPerCheck;
  made->read = [](std::string_view text) -> std::optional<SeenMemory> {
    auto memory = read_seen_memory(std::string(text));
    // fetch sends the account's request to this stored link, so memory whose link isn't on Graph's
    // origin is turned down.
    if (memory && !on_graph_origin(memory->link)) return std::nullopt;
    return memory;
  };
  made->write = seen_memory_json;
  made->start = [held](const CursorCall& call) -> std::expected<SeenMemory, HttpError> {
    auto list = todo_held_list(call, *held);
    if (!list) {
      // After a failure the next check looks the name up again, which finds a list that was
      // deleted and made anew under the same name.
      held->list.reset();
      return std::unexpected(std::move(list.error()));
    }
    auto pages =
        graph_delta_pages(call.host, call.account, todo_delta_start(*list), kTodoDeltaPrefer, kTodoDeltaPages);
    if (!pages) {
      held->list.reset();
      return std::unexpected(std::move(pages.error()));
    }
    // The items just read are dropped and only the link is kept, which is how tasks that are
    // already there stay unreported.
    return SeenMemory{std::move(pages->link), static_cast<std::int64_t>(call.now_ms), {}};
  };
  made->fetch = [held](const CursorCall& call,
                       const SeenMemory& stored) -> std::expected<CursorFetch<SeenMemory>, HttpError> {
    auto list = todo_held_list(call, *held);
    if (!list) {
      held->list.reset();
      return std::unexpected(std::move(list.error()));
    }
    auto pages = graph_delta_pages(call.host, call.account, stored.link, kTodoDeltaPrefer, kTodoDeltaPages);
    if (!pages && is_graph_resync_error(pages.error())) {
      // The stored link can't be continued, so the delta starts over and returns old tasks as
      // well. The threshold and the seen keys keep those from being reported again.
      pages = graph_delta_pages(call.host, call.account, todo_delta_start(*list), kTodoDeltaPrefer, kTodoDeltaPages);
    }
    if (!pages) {
      held->list.reset();
      return std::unexpected(std::move(pages.error()));
    }
    CursorFetch<SeenMemory> fetched;
    SeenMemory memory = stored;
    // If the last check was at 12:00, changes dated 11:50 or later count.
    const std::int64_t threshold = stored.at - kTodoThresholdMs;
    for (const auto& item : pages->items) {
      const auto change = todo_item_change(call.settings, item);
      if (!change || change->second < threshold) continue;
      // The key joins change and id, as in "new:A1", so within the overlap the same change isn't
      // reported twice.
      if (!remember_seen(memory, fmt::format("{}:{}", change->first, member_text(item, "id")))) continue;
      // A task left out by the title keeps its key: a later rename won't report it.
      if (!todo_title_matches(call.settings, item)) continue;
      fetched.records.push_back(todo_task_record(item, list->display_name, list->id, change->first));
    }
    // Link and time move forward only here, after the whole read succeeded; the error returns
    // above hand back no new memory.
    memory.link = std::move(pages->link);
    memory.at = static_cast<std::int64_t>(call.now_ms);
    fetched.memory = std::move(memory);
    return fetched;
  };
  made->item = [](const CursorCall&, const Json& record) -> std::optional<Json> { return record; };
  return made;
}

}  // namespace

std::unique_ptr<NodeTrigger> todo_trigger_factory(const Json& settings, const TriggerContext& context) {
  return std::make_unique<CursorTrigger<SeenMemory>>(todo_service(), settings, context);
}

std::expected<StepOutput, StepError> todo_trigger_run(RunContext& context, const Json& settings, const Json& input) {
  // Input that isn't null is a task record from a check and passes through unchanged. Null input
  // means there is none yet, so a sample is fetched below.
  if (!input.is_null()) return StepOutput{StepOutput::Output{input}};
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kTodoTestNoAccount));
  PipelineHost& host = *context.host;
  auto list = todo_list_by_name(host, *context.account, member_text(settings, "list"));
  if (!list) return std::unexpected(http_error_to_step_error(std::move(list.error())));
  HttpRequest request;
  request.url = todo_tasks_url(*list);
  // Newest first, so the first task that passes the loop is the most recently created one among
  // these 20.
  request.query = {{"$top", "20"}, {"$orderby", "createdDateTime desc"}};
  auto answer = request_json(host, *context.account, std::move(request));
  if (!answer) return std::unexpected(http_error_to_step_error(std::move(answer.error())));
  const bool completed = member_text(settings, "when") == "completed";
  if (const Json* tasks = find_member(*answer, "value"); tasks != nullptr && tasks->is_array()) {
    for (const auto& task : *tasks) {
      if (completed && member_text(task, "status") != "completed") continue;
      return StepOutput{StepOutput::Output{
          todo_task_record(task, list->display_name, list->id, completed ? "completed" : "new")}};
    }
  }
  return std::unexpected(step_problem(kTodoNoMatch));
}

}  // namespace vantrel::nodes
