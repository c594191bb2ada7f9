// Create task, Add subtask, Update task, Complete task and Move to section
// (Asana). Each checks what it will send before asking, reads back what the
// user left in the approval, and checks it again before sending.
#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/confirm.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/asana/asana_client.hpp"
#include "pipelines/nodes/asana/asana_operations.hpp"

namespace vantrel::nodes {
namespace {

// Runs the Asana steps that create a task or subtask, change a task, complete it or move it to a
// section. A run checks the account, ids and settings first, then calls confirm_or_practice; a
// Stop from that gate becomes the step's output and no write request goes out. Creating, adding a
// subtask and updating share one path: settings become AsanaFieldValues, travel through the gate
// as JSON, and are read back into values. The builder that checked the values before the gate then
// runs again on the approved ones, and this second result is what gets sent.
constexpr std::size_t kAsanaNameLimit = 1000;
constexpr std::size_t kAsanaTextLimit = 60'000;
// Applies to the task name alone; the arrow and the section name are added after the cut.
constexpr std::size_t kAsanaMovePreviewLimit = 80;
constexpr char kAsanaNeedsName[] = "The task needs a name.";
constexpr char kAsanaNothingToChange[] = "Nothing to change: fill in at least one field.";
constexpr char kAsanaChooseSection[] = "Choose a section in this step's settings.";

// Returns an owned copy, so the result stays valid when the view came from a temporary such as the
// string member_text returns.
std::string asana_trimmed(std::string_view text) { return std::string(trim_unicode_space(text)); }

// An unset account and an empty one both count as none. The runs call this first because they
// dereference context.account later without testing it again.
bool asana_has_account(const RunContext& context) { return context.account && !context.account->empty(); }

// Returning std::unexpected, not a bare StepError, lets callers with different expected value
// types return the result directly.
std::unexpected<StepError> asana_failed(HttpError error) {
  return std::unexpected(http_error_to_step_error(std::move(error)));
}

StepOutput asana_output_of(Json value) { return StepOutput{StepOutput::Output{std::move(value)}}; }

// The approval's link: the task the step acts on, as the user pasted it when they did.
std::shared_ptr<const ApprovalLink> asana_task_link_for(const std::string& gid, const Json& settings, const Json& input) {
  // The link is computed once and captured by value, so it doesn't depend on settings or input
  // staying alive. The callback ignores the approved JSON; asana_complete_task_run builds its own
  // link because there the approval can name another task.
  return std::make_shared<const ApprovalLink>(
      [link = asana_task_link(gid, task_ref_candidates(settings, "task", input))](const Json&) {
        return std::optional<std::string>(link);
      });
}

// A control character or any kind of space ends an address.
bool asana_address_breaker(char32_t c) { return c < 32 || (c >= 127 && c <= 159) || is_unicode_space(c); }

// Reads the name from the item that reached the step, not from the settings. It may be empty, so
// the callers fall back to showing the gid.
std::string asana_input_name(const Json& input) { return member_text(input, "name"); }

// The path decides what is created: "tasks" makes a task of its own, "tasks", parent, "subtasks"
// makes a subtask. The opt_fields query asks Asana to answer with the fields that
// asana_task_record is given.
std::expected<Json, StepError> asana_created_task(RunContext& context, std::initializer_list<std::string_view> path,
                                            Json body) {
  auto answer =
      asana_send(*context.host, *context.account, "POST", path, {{"opt_fields", kAsanaTaskFields}}, std::move(body));
  if (!answer) return asana_failed(std::move(answer.error()));
  const Json* task = find_member(*answer, "data");
  // The request has succeeded by now, so an answer without "data" yields null instead of an error.
  return task != nullptr ? *task : Json(nullptr);
}

}  // namespace

// Name, due and assignee are trimmed after rendering, so a template that renders to nothing but
// spaces counts as empty in the later checks. Notes keep their outer spaces, which is why the
// builders trim them themselves when testing for emptiness.
AsanaFieldValues asana_field_values_from_settings(const Json& settings, const Json& input) {
  const auto rendered = [&](std::string_view key) { return render_template(member_text(settings, key), input); };
  return {asana_trimmed(rendered("name")), rendered("notes"), asana_trimmed(rendered("due")), asana_trimmed(rendered("assignee"))};
}

// These keys must match the ones asana_field_values_from_json reads, or a field would be lost on
// its way through the approval.
Json asana_field_values_json(const AsanaFieldValues& values) {
  return {{"name", values.name}, {"notes", values.notes}, {"due", values.due}, {"assignee", values.assignee}};
}

// Templates aren't rendered here: the text was rendered before the approval, so braces in it now
// are plain text. Trimming is repeated because the user may have edited the values.
AsanaFieldValues asana_field_values_from_json(const Json& value) {
  return {asana_trimmed(member_text(value, "name")), member_text(value, "notes"), asana_trimmed(member_text(value, "due")),
          asana_trimmed(member_text(value, "assignee"))};
}

// Returns an object with at most one key, which the builders go on to fill with the other fields.
// Empty text gives {}, "2026-10-20" gives due_on, and a date with a time gives due_at with an
// offset.
std::expected<Json, StepError> asana_due_fields(std::string_view due, const date::time_zone* zone) {
  const std::string text = asana_trimmed(due);
  // No due key is sent for empty text, so an update leaves the task's present due date alone
  // instead of clearing it.
  if (text.empty()) return Json::object();
  const auto parsed = parse_date_time(text);
  if (!parsed) {
    return std::unexpected(step_problem(fmt::format(
        "\u201c{}\u201d isn't a due date Vantrel understands. Use 2026-10-20, or 2026-10-20 17:00.", text)));
  }
  // A bare day stays a calendar date. Turning it into a moment would need a zone and could shift
  // the day for someone elsewhere.
  if (const auto* day = std::get_if<DateTimeText::Date>(&parsed->value)) {
    return Json{{"due_on", fmt::format("{:04}-{:02}-{:02}", day->year, day->month, day->day)}};
  }
  // Text that carries its own offset keeps it; the zone argument plays no part.
  if (const auto* zoned = std::get_if<DateTimeText::Zoned>(&parsed->value)) {
    return Json{{"due_at", format_offset_date_time(*zoned)}};
  }
  // A wall time takes the offset this computer's zone has at that time, not now.
  const auto& local = std::get<DateTimeText::Local>(parsed->value);
  const LocalMoment::DateTime wall{local.year, local.month, local.day, local.hour, local.minute, local.second};
  // The wall time read as if it were UTC, in milliseconds since 1970. It isn't the real moment; it
  // exists only to be compared with it on the next step.
  const std::int64_t naive_ms = (days_from_civil(local.year, local.month, local.day) * 86'400 +
                                 std::int64_t{local.hour} * 3600 + local.minute * 60 + local.second) *
                                1000;
  // The gap between the two readings is the zone's offset in minutes. For 17:00 in a zone two
  // hours ahead of UTC the real moment is 15:00 UTC, so the gap is 7,200,000 ms, and dividing by
  // 60,000 gives 120. A zone behind UTC gives a negative number.
  const auto offset = static_cast<std::int32_t>((naive_ms - local_parts_to_ms(wall, zone)) / 60'000);
  return Json{{"due_at", format_offset_date_time({offset, local.year, local.month, local.day, local.hour, local.minute,
                                                  local.second})}};
}

// There are three results to tell apart: an error for text that can't be an assignee, an empty
// optional for "send no assignee", and a value to send. Callers must test the expected first and
// the optional inside it second.
std::expected<std::optional<std::string>, StepError> asana_assignee_value(std::string_view assignee) {
  const std::string text = asana_trimmed(assignee);
  if (text.empty()) return std::optional<std::string>();
  // Any letter case is accepted, so "Me" is sent as "me".
  if (ascii_lower(text) == "me") return std::optional<std::string>("me");
  // Text made only of digits is taken as a user's gid and passed on unchanged. The empty string
  // would pass this test too, but it has already returned above.
  if (text.find_first_not_of("0123456789") == std::string::npos) return std::optional<std::string>(text);
  // Decoding to scalars lets the space check see characters that take several UTF-8 bytes, such as
  // a no-break space, which a byte-by-byte test would miss.
  const std::u32string scalars = utf8_scalars(text);
  // This tests only the rough shape: an @ and a dot somewhere, and no space or control character.
  // Whether the address belongs to a user is left for Asana to answer.
  if (text.find('@') != std::string::npos && text.find('.') != std::string::npos &&
      std::none_of(scalars.begin(), scalars.end(), asana_address_breaker)) {
    return std::optional<std::string>(text);
  }
  return std::unexpected(step_problem(fmt::format(
      "\u201c{}\u201d isn't an assignee: use me, an email address, or leave it empty.", text)));
}

// Creating runs call this twice: before the approval only for its errors, and after it for the
// body to send. The body has no project, workspace or parent; the caller puts those in the body or
// the path.
std::expected<Json, StepError> asana_new_task_body(const AsanaFieldValues& values, const date::time_zone* zone) {
  if (values.name.empty()) return std::unexpected(step_problem(kAsanaNeedsName));
  auto body = asana_due_fields(values.due, zone);
  if (!body) return std::unexpected(std::move(body.error()));
  (*body)["name"] = truncate_with_ellipsis(values.name, kAsanaNameLimit);
  // Notes made only of spaces are left out, while other notes are sent with their outer spaces
  // intact.
  if (!trim_unicode_space(values.notes).empty()) (*body)["notes"] = truncate_with_ellipsis(values.notes, kAsanaTextLimit);
  auto assignee = asana_assignee_value(values.assignee);
  if (!assignee) return std::unexpected(std::move(assignee.error()));
  // The first * opens the expected, the second the optional; without a chosen assignee the key is
  // left out.
  if (*assignee) (*body)["assignee"] = **assignee;
  return body;
}

// Here an empty field means "leave it as it is", so unlike asana_new_task_body a missing name is
// no error. Both parts of the result can end up empty, and the caller has to check for that.
std::expected<AsanaTaskChanges, StepError> asana_task_changes(const AsanaFieldValues& values,
                                                              const date::time_zone* zone, bool replace) {
  auto due = asana_due_fields(values.due, zone);
  if (!due) return std::unexpected(std::move(due.error()));
  AsanaTaskChanges result{std::move(*due), std::nullopt};
  if (!values.name.empty()) result.changes["name"] = truncate_with_ellipsis(values.name, kAsanaNameLimit);
  if (!trim_unicode_space(values.notes).empty()) {
    std::string text = truncate_with_ellipsis(values.notes, kAsanaTextLimit);
    // The same notes text has two destinations: with replace it overwrites the task's description,
    // otherwise it is kept apart from the field changes to be posted as a comment.
    if (replace) {
      result.changes["notes"] = std::move(text);
    } else {
      result.comment = std::move(text);
    }
  }
  auto assignee = asana_assignee_value(values.assignee);
  if (!assignee) return std::unexpected(std::move(assignee.error()));
  if (*assignee) result.changes["assignee"] = **assignee;
  return result;
}

std::expected<StepOutput, StepError> asana_create_task_run(RunContext& context, const Json& settings,
                                                           const Json& input) {
  if (!asana_has_account(context)) return std::unexpected(step_problem(kAsanaNoAccountStep));
  const date::time_zone* zone = context.host->time_zone();
  const AsanaFieldValues values = asana_field_values_from_settings(settings, input);
  // This body is thrown away. It is built so that a missing name, bad date or bad assignee stops
  // the run before the user is asked.
  if (auto body = asana_new_task_body(values, zone); !body) return std::unexpected(std::move(body.error()));
  // A project that names nothing would quietly put the task in My tasks.
  const std::string project_text = asana_trimmed(member_text(settings, "project"));
  // An empty setting is fine and leads to the workspace branch below. Text that yields no gid is
  // an error, so the raw text has to be kept for telling the two apart.
  const std::optional<std::string> project = asana_gid(project_text, "project");
  if (!project_text.empty() && !project) {
    return std::unexpected(step_problem(fmt::format("\u201c{}\u201d isn't an Asana project link or ID.",
                                                    truncate_with_ellipsis(project_text, kAsanaShownReferenceLimit))));
  }
  const std::string section = asana_trimmed(member_text(settings, "section"));
  // A section counts only together with a project; a value left in the setting without one is
  // ignored here and again after the task is created.
  if (project && !section.empty() && !is_asana_gid(section)) return std::unexpected(step_problem(kAsanaChooseSection));

  Json would_do = asana_field_values_json(values);
  // The project name is there for the approval to show. The request uses the gid found above, and
  // asana_field_values_from_json doesn't read this key.
  would_do["project"] = member_text(settings, "projectName");
  ConfirmOutcome gate = confirm_or_practice(context, settings, true, "Create this Asana task?",
                                            truncate_with_ellipsis(values.name, kAsanaPreviewLimit), std::move(would_do));
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&gate.value)) return std::move(stop->output);
  // The approved values may differ from those checked earlier, so they go through the full check
  // again before anything is sent.
  auto body = asana_new_task_body(asana_field_values_from_json(std::get<ConfirmOutcome::GoAhead>(gate.value).data), zone);
  if (!body) return std::unexpected(std::move(body.error()));

  if (project) {
    (*body)["projects"] = Json::array({*project});
  } else {
    // With no project to place the task in, Asana needs a workspace. It is looked up only in this
    // case, and only once the run may go ahead.
    auto workspace = resolve_asana_workspace(*context.host, *context.account, settings);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    (*body)["workspace"] = *workspace;
  }
  auto task = asana_created_task(context, {"tasks"}, std::move(*body));
  if (!task) return std::unexpected(std::move(task.error()));
  const std::string gid = member_text(*task, "gid");
  // Placing the task in the section needs the new task's gid, so it is a second request after the
  // creation and is skipped when the answer held no gid.
  if (!gid.empty() && project && !section.empty()) {
    auto placed =
        asana_send(*context.host, *context.account, "POST", {"sections", section, "addTask"}, {}, Json{{"task", gid}});
    if (!placed) return asana_failed(std::move(placed.error()));
  }
  return asana_output_of(asana_task_record(*task, "created"));
}

// Looks at the name before templates are rendered. A template that later renders to nothing passes
// here and is caught by asana_new_task_body during the run.
std::vector<std::string> asana_create_task_validate(const Json& settings) {
  if (trim_unicode_space(member_text(settings, "name")).empty()) return {"Name is empty"};
  return {};
}

std::expected<StepOutput, StepError> asana_add_subtask_run(RunContext& context, const Json& settings,
                                                           const Json& input) {
  if (!asana_has_account(context)) return std::unexpected(step_problem(kAsanaNoAccountStep));
  auto parent = asana_task_from_settings(settings, input);
  if (!parent) return std::unexpected(std::move(parent.error()));
  const date::time_zone* zone = context.host->time_zone();
  const AsanaFieldValues values = asana_field_values_from_settings(settings, input);
  if (auto body = asana_new_task_body(values, zone); !body) return std::unexpected(std::move(body.error()));

  Json would_do = asana_field_values_json(values);
  // Shown in the approval only; the request below takes the parent from the gid resolved at the
  // top.
  would_do["parent"] = *parent;
  ConfirmOutcome gate =
      confirm_or_practice(context, settings, true, "Add this subtask in Asana?",
                          truncate_with_ellipsis(values.name, kAsanaPreviewLimit), std::move(would_do),
                          asana_task_link_for(*parent, settings, input));
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&gate.value)) return std::move(stop->output);
  auto body = asana_new_task_body(asana_field_values_from_json(std::get<ConfirmOutcome::GoAhead>(gate.value).data), zone);
  if (!body) return std::unexpected(std::move(body.error()));
  auto task = asana_created_task(context, {"tasks", *parent, "subtasks"}, std::move(*body));
  if (!task) return std::unexpected(std::move(task.error()));
  return asana_output_of(asana_task_record(*task, "created"));
}

// May send two requests: a PUT for changed fields, then a POST for the comment. The order matters:
// if the PUT fails, the run returns before the comment is posted.
std::expected<StepOutput, StepError> asana_update_task_run(RunContext& context, const Json& settings,
                                                           const Json& input) {
  if (!asana_has_account(context)) return std::unexpected(step_problem(kAsanaNoAccountStep));
  auto gid = asana_task_from_settings(settings, input);
  if (!gid) return std::unexpected(std::move(gid.error()));
  // A missing setting counts as false, so notes become a comment unless replacing was chosen
  // outright.
  const bool replace = bool_member(settings, "replaceDescription") == true;
  const date::time_zone* zone = context.host->time_zone();
  const AsanaFieldValues values = asana_field_values_from_settings(settings, input);
  auto planned = asana_task_changes(values, zone, replace);
  if (!planned) return std::unexpected(std::move(planned.error()));
  if (planned->changes.empty() && !planned->comment) return std::unexpected(step_problem(kAsanaNothingToChange));

  Json would_do = asana_field_values_json(values);
  // Without replace the text will be posted as a comment, so the approval shows it under that key
  // and not as a new description.
  if (!replace) {
    would_do["comment"] = would_do["notes"];
    would_do.erase("notes");
  }
  would_do["task"] = *gid;
  ConfirmOutcome gate = confirm_or_practice(context, settings, true, "Change this Asana task?", "Task " + *gid,
                                            std::move(would_do), asana_task_link_for(*gid, settings, input));
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&gate.value)) return std::move(stop->output);
  Json approved = std::get<ConfirmOutcome::GoAhead>(gate.value).data;
  // Undoes the renaming above, because asana_field_values_from_json looks for "notes". A comment
  // removed in the approval becomes null. The object test is needed because operator[] with a key
  // throws on JSON such as an array or a string.
  if (!replace && approved.is_object()) {
    const Json* comment = find_member(approved, "comment");
    approved["notes"] = comment != nullptr ? *comment : Json(nullptr);
  }
  auto change = asana_task_changes(asana_field_values_from_json(approved), zone, replace);
  if (!change) return std::unexpected(std::move(change.error()));
  // The user may have emptied every field in the approval, so the earlier test on the planned
  // changes doesn't cover this.
  if (change->changes.empty() && !change->comment) return std::unexpected(step_problem(kAsanaNothingToChange));

  PipelineHost& host = *context.host;
  const std::string& account = *context.account;
  // When only a comment is to be added there is nothing to PUT, so the task is fetched instead and
  // the output still carries its fields.
  auto answer = change->changes.empty()
                    ? asana_get(host, account, {"tasks", *gid}, {{"opt_fields", kAsanaTaskFields}})
                    : asana_send(host, account, "PUT", {"tasks", *gid}, {{"opt_fields", kAsanaTaskFields}},
                                 std::move(change->changes));
  if (!answer) return asana_failed(std::move(answer.error()));
  const Json* task = find_member(*answer, "data");
  Json record = asana_task_record(task != nullptr ? *task : Json(nullptr), "updated");
  if (change->comment) {
    auto posted = asana_send(host, account, "POST", {"tasks", *gid, "stories"}, {}, Json{{"text", *change->comment}});
    if (!posted) return asana_failed(std::move(posted.error()));
    // A story gid is remembered only when it is a string. The output's comment entry is written
    // either way, with a null gid if the answer had none.
    const Json* story = member_at(*posted, {"data", "gid"});
    if (story != nullptr && story->is_string()) {
      remember_own_comment(host, "asana", account, story->get_ref<const std::string&>());
    }
    record["comment"] = {{"gid", story != nullptr ? *story : Json(nullptr)}, {"text", *change->comment}};
  }
  return asana_output_of(std::move(record));
}

std::expected<StepOutput, StepError> asana_complete_task_run(RunContext& context, const Json& settings,
                                                             const Json& input) {
  if (!asana_has_account(context)) return std::unexpected(step_problem(kAsanaNoAccountStep));
  auto gid = asana_task_from_settings(settings, input);
  if (!gid) return std::unexpected(std::move(gid.error()));
  const std::string name = asana_input_name(input);
  const std::string preview = name.empty() ? "Task " + *gid : truncate_with_ellipsis(name, kAsanaPreviewLimit);
  // The task the approval names, which the user may have changed.
  const auto approved_gid = [step = *gid](const Json& approved) {
    // If the approved text holds no task gid, for example because it was cleared, the step's own
    // task is used.
    return asana_gid(member_text(approved, "task"), "task").value_or(step);
  };
  // This link follows the approval: each call works out the gid anew and puts the approved text
  // ahead of the step's candidates, so a link pasted there is considered first.
  auto link = std::make_shared<const ApprovalLink>(
      [approved_gid, candidates = task_ref_candidates(settings, "task", input)](const Json& approved) {
        std::vector<std::string> texts{member_text(approved, "task")};
        texts.insert(texts.end(), candidates.begin(), candidates.end());
        return std::optional<std::string>(asana_task_link(approved_gid(approved), texts));
      });
  ConfirmOutcome gate = confirm_or_practice(context, settings, true, "Mark this Asana task complete?", preview,
                                            Json{{"task", *gid}, {"name", name}}, std::move(link));
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&gate.value)) return std::move(stop->output);
  // Uses the same lambda as the link, so the task that was linked is the one that gets completed.
  const std::string target = approved_gid(std::get<ConfirmOutcome::GoAhead>(gate.value).data);
  auto answer = asana_send(*context.host, *context.account, "PUT", {"tasks", target},
                           {{"opt_fields", kAsanaTaskFields}}, Json{{"completed", true}});
  if (!answer) return asana_failed(std::move(answer.error()));
  const Json* task = find_member(*answer, "data");
  return asana_output_of(asana_task_record(task != nullptr ? *task : Json(nullptr), "completed"));
}

std::expected<StepOutput, StepError> asana_move_to_section_run(RunContext& context, const Json& settings,
                                                               const Json& input) {
  if (!asana_has_account(context)) return std::unexpected(step_problem(kAsanaNoAccountStep));
  auto gid = asana_task_from_settings(settings, input);
  if (!gid) return std::unexpected(std::move(gid.error()));
  const std::string section = asana_trimmed(member_text(settings, "section"));
  if (!is_asana_gid(section)) return std::unexpected(step_problem(kAsanaChooseSection));
  const std::string name = asana_input_name(input);
  const std::string section_name = member_text(settings, "sectionName");
  // With both names known this reads like "Write report → Doing"; without them the ids stand in,
  // as in "Task 123 → 456".
  const std::string preview =
      fmt::format("{} \u2192 {}", name.empty() ? "Task " + *gid : truncate_with_ellipsis(name, kAsanaMovePreviewLimit),
                  section_name.empty() ? section : section_name);
  ConfirmOutcome gate =
      confirm_or_practice(context, settings, true, "Move this Asana task?", preview,
                          Json{{"task", *gid}, {"name", name}, {"section", section_name}},
                          asana_task_link_for(*gid, settings, input));
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&gate.value)) return std::move(stop->output);
  PipelineHost& host = *context.host;
  auto moved = asana_send(host, *context.account, "POST", {"sections", section, "addTask"}, {}, Json{{"task", *gid}});
  if (!moved) return asana_failed(std::move(moved.error()));
  // The answer to the move isn't used for the output; the task is fetched afterwards so that the
  // record shows it in its new place.
  auto task = asana_fetch_task(host, *context.account, *gid);
  if (!task) return asana_failed(std::move(task.error()));
  return asana_output_of(asana_task_record(*task, "updated"));
}

}  // namespace vantrel::nodes
