// The To Do list lookup, the task record and the three kinds as the
// catalogue holds them.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/microsoft/graph.hpp"
#include "pipelines/nodes/todo/todo.hpp"

namespace vantrel::nodes {
namespace {

Json todo_copied(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value != nullptr ? *value : Json();
}

// The day of a Graph date-time text; a cut inside a character keeps it whole.
std::string todo_due_day(const Json& task) {
  const Json* at = member_at(task, {"dueDateTime", "dateTime"});
  // A task with no due date gives empty text, so due and dueOn are empty strings in the record,
  // not null.
  if (at == nullptr || !at->is_string()) return {};
  const auto& text = at->get_ref<const std::string&>();
  // 2026-10-30T00:00:00.0000000 becomes 2026-10-30. The size test comes first so that text[10]
  // exists. A byte of the form 10xxxxxx continues a UTF-8 character, and cutting in front of it
  // would leave broken text, so such a value is returned whole.
  if (text.size() <= 10 || (static_cast<unsigned char>(text[10]) & 0xC0) == 0x80) return text;
  return text.substr(0, 10);
}

Json todo_list_setting() {
  return Json{{"type", "string"},
              {"title", "List"},
              {"description", "A To Do list's name, in any case. Empty for Tasks, your main list."},
              {"maxLength", 200}};
}

Json todo_text_setting(std::string_view title, std::string_view description, int most) {
  return Json{{"type", "string"}, {"title", title}, {"description", description}, {"maxLength", most}};
}

// Fills in what the three specs share. The builders call it first, so their later assignments win:
// the trigger replaces suggest_next and the complete step replaces the icon.
NodeSpec todo_spec(std::string type_id, std::string name, NodeKind kind) {
  NodeSpec spec = build_node_spec(std::move(type_id), std::move(name), kind);
  spec.category = "microsoft";
  spec.icon = "task";
  spec.scopes = {"Tasks.ReadWrite"};
  spec.suggest_next = {"local.notify.desktop"};
  spec.output_fields = todo_task_fields();
  return spec;
}

// The setting names and the two values of "when" are read as plain strings by the trigger code, so
// they must change together. That code compares only with "completed"; a different value is
// handled as "new". The list and the title filter aren't required, because empty has a meaning for
// both.
NodeSpec todo_trigger_spec() {
  NodeSpec spec = todo_spec("todo.trigger.task", "New or completed task (To Do)", NodeKind::trigger);
  spec.description =
      "Starts the pipeline when a task is added to a Microsoft To Do list, or when one is completed. Tasks already "
      "there when it's switched on don't count.";
  spec.summary = "{list}";
  spec.keywords = {"to do", "todo", "task", "list", "added", "completed", "done", "microsoft", "trigger"};
  spec.suggest_next = {"local.notify.desktop", "logic.if", "ai.summarize"};
  spec.inputs = {{"account", "To Do", PortType::account}};
  spec.outputs = {{"out", "The task", PortType::task}};
  spec.testable = Testable::live();
  spec.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"list", todo_list_setting()},
        {"when",
         {{"type", "string"},
          {"title", "When"},
          {"description", "Added: tasks new since the last check. Completed: tasks ticked off since then."},
          {"enum", {"new", "completed"}},
          {"enumLabels", {"A task is added", "A task is completed"}}}},
        {"titleContains",
         todo_text_setting("Title contains", "Only tasks whose title has this text, in any case. Empty for every task.",
                           200)},
        {"every", check_every_setting()}}},
      {"required", {"when", "every"}},
      {"order", {"list", "when", "titleContains", "every"}}};
  // These defaults watch the main list for added tasks with no title filter. The interval is the
  // text "5", not a number.
  spec.default_config = {{"list", ""}, {"when", "new"}, {"titleContains", ""}, {"every", "5"}};
  spec.poll_cost = PollCost{"To Do", "requests", 1, 0, "task", false, 1'440'000, false, false};
  spec.poll_interval = poll_interval_from_every;
  spec.checks_service = true;
  spec.listens = false;
  // make_trigger builds the object that does the regular checks. The run function passes on a
  // record it is given, and fetches a sample task itself when its input is null.
  spec.make_trigger = todo_trigger_factory;
  spec.run = todo_trigger_run;
  return spec;
}

// The property names are the keys create_task_run reads from its settings, so renaming one here
// means renaming it there. The title isn't listed as required in the schema; check_create_task is
// what turns down a blank one.
NodeSpec todo_create_spec() {
  NodeSpec spec = todo_spec("todo.action.create_task", "Create task (To Do)", NodeKind::action);
  spec.description =
      "Adds a task to a Microsoft To Do list. Use {{field}} to fill in data from earlier steps (such as an email's "
      "subject).";
  spec.summary = "{title}";
  spec.keywords = {"to do", "todo", "task", "create", "add", "remember", "microsoft"};
  spec.inputs = {{"in", "Data", PortType::any}};
  spec.outputs = {{"out", "Created", PortType::task}};
  spec.testable = Testable::describes();
  Json notes = todo_text_setting("Notes", "The task's notes, as plain text. Fields work.", 8000);
  // notes and due each get one extra key before they are moved into the schema; after the move
  // these variables no longer hold the settings.
  notes["format"] = "textarea";
  Json due = todo_text_setting(
      "Due",
      "A day such as 2026-10-20, or a field with a date or time, such as {{eventStart}}; only the day is kept. Empty "
      "for no due date.",
      100);
  due["x-fields"] = {"time"};
  Json schema{{"type", "object"},
              {"properties",
               {{"list", todo_list_setting()},
                {"title", todo_text_setting("Title", "The task's name. Fields are filled in, e.g. {{subject}}.", 400)},
                {"notes", std::move(notes)},
                {"due", std::move(due)},
                {"important", {{"type", "boolean"}, {"title", "Important"}}}}},
              {"order", {"list", "title", "notes", "due", "important"}}};
  Json defaults{{"list", ""}, {"title", ""}, {"notes", ""}, {"due", ""}, {"important", false}};
  // Has to run before the two moves below, while schema and defaults still hold the values it is
  // meant to extend.
  with_retries(schema, defaults, 1);
  spec.config_schema = std::move(schema);
  spec.default_config = std::move(defaults);
  spec.run = create_task_run;
  spec.validate = check_create_task;
  return spec;
}

NodeSpec todo_complete_spec() {
  NodeSpec spec = todo_spec("todo.action.complete_task", "Complete task (To Do)", NodeKind::action);
  spec.icon = "check";
  spec.description = "Marks the To Do task from the step before as completed.";
  spec.keywords = {"to do", "todo", "task", "complete", "done", "finish", "microsoft"};
  spec.inputs = {{"in", "Task", PortType::task}};
  spec.outputs = {{"out", "The task", PortType::task}};
  spec.testable = Testable::describes();
  // The step has no settings of its own, because complete_task_run takes the task and list ids
  // from its input. The empty object and array keep the same schema shape as the other kinds
  // before with_retries is applied.
  Json schema{{"type", "object"}, {"properties", Json::object()}, {"order", Json::array()}};
  Json defaults = Json::object();
  with_retries(schema, defaults, 1);
  spec.config_schema = std::move(schema);
  spec.default_config = std::move(defaults);
  spec.run = complete_task_run;
  // Setting a task's state twice does no harm.
  spec.repeat_safe = true;
  return spec;
}

}  // namespace

// Asks Graph for the account's lists and returns the first one that fits, so the order of the
// answer decides between lists whose names differ only in case. A failed request and a list that
// isn't found both come back as HttpError, which lets callers treat them alike.
std::expected<TodoList, HttpError> todo_list_by_name(PipelineHost& host, std::string_view account,
                                                     std::string_view name) {
  HttpRequest request;
  request.url = std::string(kGraphBase) + "/me/todo/lists";
  // Only these three fields are read below, so only they are asked for.
  request.query = {{"$select", "id,displayName,wellknownListName"}};
  auto answer = request_json(host, account, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Trimmed and lowered once before the loop: " Groceries " becomes "groceries" and matches a list
  // shown as "GROCERIES". The trimmed form with its own capitals is kept for the error message.
  const std::string wanted(trim_unicode_space(name));
  const std::string wanted_lower = ascii_lower(wanted);
  if (const Json* lists = find_member(*answer, "value"); lists != nullptr && lists->is_array()) {
    for (const auto& list : *lists) {
      // With no name given, the default list is known by Graph's own mark, not by its display
      // name, which need not be "Tasks". With a name given, a list whose displayName is missing or
      // not text can't match.
      const bool picked = wanted.empty() ? member_text(list, "wellknownListName") == "defaultList"
                                         : find_member(list, "displayName") != nullptr &&
                                               find_member(list, "displayName")->is_string() &&
                                               ascii_lower(member_text(list, "displayName")) == wanted_lower;
      if (!picked) continue;
      const Json* id = find_member(list, "id");
      // The search ends at the matching list even if its id can't be used in a path. The break
      // leads to the not-found error instead of going on to a later list of the same name.
      if (id == nullptr || !id->is_string() || !graph_id_segment(id->get_ref<const std::string&>())) break;
      return TodoList{id->get<std::string>(), member_text(list, "displayName")};
    }
  }
  // This 404 is made here after a request that succeeded, so the status alone doesn't tell a
  // caller that Graph refused anything.
  return std::unexpected(http_problem(404, fmt::format(fmt::runtime(kTodoNoList), wanted)));
}

std::string todo_tasks_url(const TodoList& list) {
  return fmt::format("{}/me/todo/lists/{}/tasks", kGraphBase, graph_path_encode(list.id));
}

// Missing fields don't fail the record: the id, importance and the created and modified times
// become null, while missing notes become empty text. The gid, dueOn and project keys repeat id,
// due and list and must stay equal to them. "completed" is read from the task's status, but
// "change" is what the caller says happened, so an already finished task can be reported as "new".
Json todo_task_record(const Json& task, std::string_view list_name, std::string_view list_id,
                      std::string_view change) {
  const std::string due = todo_due_day(task);
  const Json* notes = member_at(task, {"body", "content"});
  const Json* completed_at = member_at(task, {"completedDateTime", "dateTime"});
  return Json{{"id", todo_copied(task, "id")},
              {"gid", todo_copied(task, "id")},
              {"name", member_text(task, "title")},
              {"notes", notes != nullptr && notes->is_string() ? notes->get<std::string>() : std::string()},
              {"completed", member_text(task, "status") == "completed"},
              {"completedAt", completed_at != nullptr ? *completed_at : Json()},
              {"due", due},
              {"dueOn", due},
              {"importance", todo_copied(task, "importance")},
              {"project", list_name},
              {"list", list_name},
              {"listId", list_id},
              {"createdAt", todo_copied(task, "createdDateTime")},
              {"modifiedAt", todo_copied(task, "lastModifiedDateTime")},
              {"change", change},
              {"service", "todo"}};
}

std::vector<FieldDoc> todo_task_fields() {
  // The one field here that the record itself doesn't contain: derived_from ties it to "due", so
  // renaming that key breaks it.
  FieldDoc when = plain_field("when", "When it's due, easy to read", "Tue 27 Oct, 14:30", FieldKind::text, true);
  when.derived_from = DerivedTime{DerivedTimeKind::easy, "due", {}};
  return {
      plain_field("id", "The task's ID", "AAMkAGI2TG93AAA=", FieldKind::text, false),
      plain_field("gid", "The task's ID (same as id)", "AAMkAGI2TG93AAA=", FieldKind::text, false),
      plain_field("name", "The task's title", "Renew the passport", FieldKind::text, false),
      plain_field("notes", "The task's notes", "Photos are in the drawer", FieldKind::longText, true),
      plain_field("completed", "It's done", "false", FieldKind::yesNo, false),
      plain_field("completedAt", "When it was completed", "2026-10-27T00:00:00.0000000", FieldKind::time, true),
      plain_field("due", "The day it's due", "2026-10-30", FieldKind::date, true),
      plain_field("dueOn", "The day it's due (same as due)", "2026-10-30", FieldKind::date, true),
      std::move(when),
      plain_field("importance", "low, normal or high", "normal", FieldKind::text, false),
      plain_field("project", "Its list (same as list)", "Tasks", FieldKind::text, false),
      plain_field("list", "Its list", "Tasks", FieldKind::text, false),
      plain_field("listId", "The list's ID", "AAMkAGI2TG93AAA=", FieldKind::text, false),
      plain_field("createdAt", "When it was created", "2026-10-20T09:12:00Z", FieldKind::time, false),
      plain_field("modifiedAt", "When it was last changed", "2026-10-26T17:40:00Z", FieldKind::time, false),
      plain_field("change", "new or completed", "new", FieldKind::text, false),
      plain_field("service", "Where it came from", "todo", FieldKind::text, false),
  };
}

NodeSpecs todo_node_specs() { return {todo_trigger_spec(), todo_create_spec(), todo_complete_spec()}; }

}  // namespace vantrel::nodes
