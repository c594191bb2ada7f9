// The three Todoist task actions: create a task, complete one, comment on
// one. Each changes Todoist with exactly one request, sent after every lookup.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/confirm.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/todoist/todoist_client.hpp"
#include "pipelines/nodes/todoist/todoist_operations.hpp"

namespace vantrel::nodes {
namespace {

constexpr char kTodoistTaskEmpty[] = "The task is empty.";
constexpr char kTodoistCommentEmpty[] = "The comment is empty.";
// Shortens only the preview shown for confirmation, not the comment that is posted.
constexpr std::size_t kTodoistPreviewLimit = 120;
// Todoist takes at most this many characters; a cut one ends in "…" within them.
constexpr std::size_t kTodoistCommentLimit = 15'000;

std::unexpected<StepError> todoist_step_failed(HttpError error) {
  return std::unexpected(http_error_to_step_error(std::move(error)));
}

bool todoist_has_account(const RunContext& context) { return context.account && !context.account->empty(); }

// Builds the URL from separate path segments; if that fails, no request is sent. Without a body
// the request is a bare POST, which is how a task is closed.
std::expected<Json, HttpError> todoist_post(PipelineHost& host, std::string_view account,
                                            std::initializer_list<std::string_view> segments,
                                            std::optional<Json> body) {
  auto url = todoist_url(segments);
  if (!url) return std::unexpected(std::move(url.error()));
  HttpRequest request;
  request.url = std::move(*url);
  request.method = "POST";
  if (body) request.body = JsonBody{std::move(*body)};
  return request_json(host, account, std::move(request));
}

// Todoist shows p1 as its most urgent and sends it as 4.
int todoist_priority(const Json& settings) {
  const std::string priority = todoist_text(settings, "priority");
  if (priority == "p1") return 4;
  if (priority == "p2") return 3;
  if (priority == "p3") return 2;
  return 1;
}

// A user id that reads as a whole number goes out as one, as Todoist sends them.
Json todoist_notified_user(const std::string& id) {
  // The sign is set aside only for the digit test: "123" and "-7" go on as numbers, while "12a",
  // "+" and empty text are returned as they came.
  std::string_view digits = id;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return id;
  }
  // std::from_chars reads a leading minus but not a plus, so "+5" is parsed as "5" and "-7" gets
  // its minus back.
  const std::string number = id.starts_with('-') ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // All digits can still be too many for 64 bits. Such an id is sent as its original text rather
  // than as a wrong number.
  if (error != std::errc() || end != number.data() + number.size()) return id;
  return value;
}

// The link is built at once and captured by value, so the returned function doesn't depend on task
// still existing, and it gives the same link whatever Json it is called with.
std::shared_ptr<const ApprovalLink> todoist_link_for(const std::string& task) {
  return std::make_shared<const ApprovalLink>(
      [link = todoist_task_link(task)](const Json&) { return std::optional(link); });
}

}  // namespace

std::expected<StepOutput, StepError> todoist_create_task_run(RunContext& context, const Json& settings,
                                                             const Json& input) {
  if (!todoist_has_account(context)) return std::unexpected(step_problem(kTodoistNoAccountStep));
  const std::string title(trim_unicode_space(render_template(todoist_text(settings, "title"), input)));
  // Tested after rendering, because a title of {{subject}} passes validation and can still come
  // out empty.
  if (title.empty()) return std::unexpected(step_problem(kTodoistTaskEmpty));
  Json body = {{"content", title}, {"priority", todoist_priority(settings)}};
  const std::string notes = render_template(todoist_text(settings, "notes"), input);
  // Blank notes leave the description out. Others are sent as rendered, with the space at their
  // ends kept.
  if (!trim_unicode_space(notes).empty()) body["description"] = notes;
  const std::string due(trim_unicode_space(render_template(todoist_text(settings, "due"), input)));
  if (!due.empty()) body["due_string"] = due;
  // Comes before the project lookup, so the body shown has no project_id even when a project is
  // set.
  if (context.dry_run) return StepOutput{StepOutput::Output{Json{{"dryRun", true}, {"wouldCreate", std::move(body)}}}};

  PipelineHost& host = *context.host;
  const std::string& account = *context.account;
  const std::string project_name = todoist_text(settings, "project");
  auto project = todoist_project_id_by_name(host, account, project_name);
  if (!project) return todoist_step_failed(std::move(project.error()));
  if (*project) body["project_id"] = **project;
  auto created = todoist_post(host, account, {"tasks"}, std::move(body));
  if (!created) return todoist_step_failed(std::move(created.error()));
  return StepOutput{StepOutput::Output{todoist_task_record(*created, project_name, "new")}};
}

std::vector<std::string> todoist_create_task_validate(const Json& settings) {
  if (todoist_setting(settings, "title").empty()) return {"Task is empty"};
  return {};
}

std::expected<StepOutput, StepError> todoist_complete_task_run(RunContext& context, const Json&, const Json& input) {
  if (!todoist_has_account(context)) return std::unexpected(step_problem(kTodoistNoAccountStep));
  auto task = todoist_task_from_input(input);
  if (!task) return std::unexpected(std::move(task.error()));
  if (context.dry_run) return StepOutput{StepOutput::Output{Json{{"dryRun", true}, {"wouldComplete", *task}}}};
  auto closed = todoist_post(*context.host, *context.account, {"tasks", *task, "close"}, std::nullopt);
  if (!closed) return todoist_step_failed(std::move(closed.error()));
  // The answer to closing isn't used. The output is the input with two keys overwritten, so the
  // other fields still say what the earlier step read.
  Json output = input;
  output["completed"] = true;
  output["change"] = "completed";
  return StepOutput{StepOutput::Output{std::move(output)}};
}

std::expected<StepOutput, StepError> todoist_comment_run(RunContext& context, const Json& settings, const Json& input) {
  if (!todoist_has_account(context)) return std::unexpected(step_problem(kTodoistNoAccountStep));
  std::string task;
  if (auto routed = find_task_in_input(input, "todoist")) {
    task = std::move(*routed);
  } else {
    auto named = todoist_task_from_step(settings, input);
    if (!named) return std::unexpected(std::move(named.error()));
    task = std::move(*named);
  }
  const std::string text = render_template(todoist_text(settings, "text"), input);
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::unexpected(step_problem(kTodoistCommentEmpty));
  // Text that push_comment_text finds in the input is preferred; otherwise the preview is the
  // trimmed comment, cut at 120.
  std::string preview = push_comment_text(input).value_or(truncate_with_ellipsis(trimmed, kTodoistPreviewLimit));

  ConfirmOutcome gate = confirm_or_practice(context, settings, false, "Post this comment in Todoist?",
                                            std::move(preview), Json{{"text", text}}, todoist_link_for(task));
  // Stop already carries the step's whole result, so returning it here is what keeps the comment
  // from being posted.
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&gate.value)) return std::move(stop->output);
  const std::string approved = todoist_text(std::get<ConfirmOutcome::GoAhead>(gate.value).data, "text");
  // The text handed back is what gets posted, so it is checked for blank again even though the
  // rendered text passed.
  if (trim_unicode_space(approved).empty()) return std::unexpected(step_problem(kTodoistCommentEmpty));

  PipelineHost& host = *context.host;
  const std::string& account = *context.account;
  const std::string mention = todoist_text(settings, "mention");
  // Empty and "none" both mean no mention, and then the assignee lookups are skipped altogether.
  const bool wants_mention = !mention.empty() && mention != "none";
  std::vector<TaskPerson> mentioned;
  if (wants_mention) {
    auto people = todoist_task_assignees(host, account, task);
    if (!people) return todoist_step_failed(std::move(people.error()));
    mentioned = pick_mentions(mention, *people);
  }
  Json body = {{"task_id", task}, {"content", approved}};
  if (!mentioned.empty()) {
    // The API can't write a real mention: the names lead, and the people are notified.
    Json notified = Json::array();
    for (TaskPerson& person : mentioned) {
      // Handles are filled in before prefix_mentions gets the list. A person without a name keeps
      // the handle they came with but is still notified by id.
      if (!person.name.empty()) person.handle = "@" + person.name;
      notified.push_back(todoist_notified_user(person.id));
    }
    const std::string content = prefix_mentions(approved, mentioned);
    // The added names can push an allowed comment over the limit, so the length is tested after
    // they are in. The cut is asked for at 14,999 to leave room for the ellipsis within 15,000.
    body["content"] =
        more_scalars_than(content, kTodoistCommentLimit) ? truncate_with_ellipsis(content, kTodoistCommentLimit - 1) : content;
    body["uids_to_notify"] = std::move(notified);
  }
  auto posted = todoist_post(host, account, {"comments"}, std::move(body));
  if (!posted) return todoist_step_failed(std::move(posted.error()));
  const Json* id = find_member(*posted, "id");
  // The comment is already posted, so an answer without a usable id doesn't fail the step. It only
  // means the comment isn't remembered as our own, and a missing id becomes null in the output.
  if (id != nullptr && id->is_string())
    remember_own_comment(host, "todoist", account, id->get_ref<const std::string&>());

  Json names = Json::array();
  for (const TaskPerson& person : mentioned) names.push_back(person.name);
  Json output = {{"commented", true},
                 {"taskId", task},
                 {"commentId", id != nullptr ? *id : Json(nullptr)},
                 {"service", "todoist"},
                 {"mentioned", std::move(names)}};
  // Tells a reader of the output that a mention was asked for but nobody was found, and that the
  // comment went out without one.
  if (wants_mention && mentioned.empty()) output["mentionNote"] = kTodoistNoOneMentioned;
  return StepOutput{StepOutput::Output{std::move(output)}};
}

std::vector<std::string> todoist_comment_validate(const Json& settings) {
  std::vector<std::string> problems = empty_setting_problems(settings, {{"text", "Comment"}});
  const std::string task = todoist_setting(settings, "task");
  if (!task.empty() && task.find("{{") == std::string::npos && !todoist_task_id(task)) {
    problems.emplace_back("Task isn't a Todoist task link or ID");
  }
  return problems;
}

std::expected<std::vector<TaskPerson>, HttpError> todoist_task_assignees(PipelineHost& host, std::string_view account,
                                                                         std::string_view task) {
  auto found = todoist_get_task(host, account, task);
  if (!found) {
    // A task that isn't found counts as having nobody to mention, so the comment step goes on to
    // its post. Any other error stops it before the post.
    if (found.error().status == 404) return std::vector<TaskPerson>();
    return std::unexpected(std::move(found.error()));
  }
  const Json* responsible = find_member(*found, "responsible_uid");
  // responsible_uid holds a single user, so the result has one person at most. An unassigned task
  // gives an empty list, not an error, and skips the second request.
  if (responsible == nullptr || !responsible->is_string()) return std::vector<TaskPerson>();
  // Names looked up for a comment stay with that comment.
  TodoistNameCache names;
  auto people = todoist_collaborators(names, host, account, todoist_text(*found, "project_id"));
  if (!people) return std::unexpected(std::move(people.error()));
  return std::vector<TaskPerson>{todoist_person(*people, responsible->get_ref<const std::string&>())};
}

}  // namespace vantrel::nodes
