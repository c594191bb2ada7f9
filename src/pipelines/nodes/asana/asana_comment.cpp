// Add comment (Asana): a story on a task, as the step's account. With a
// mention it goes out as Asana rich text, so the text is escaped; the
// comment's gid is kept so the comment trigger never reports it.
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/confirm.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/asana/asana_client.hpp"
#include "pipelines/nodes/asana/asana_operations.hpp"

namespace vantrel::nodes {
namespace {

// Posts a comment on one Asana task once the confirmation gate lets it through. The task's gid
// comes from the item routed into the step, else from the step's settings. The rendered text goes
// to the gate, and the text the gate hands back is what gets posted. Mentions are worked out only
// after that, and whether any were found decides between a plain text body and escaped rich text.
// The step's output is the input object with the comment and the mentioned names added.
constexpr char kAsanaCommentEmpty[] = "The comment is empty.";
constexpr std::size_t kAsanaCommentLimit = 60'000;

// The task's assignee, as zero or one person.
std::expected<std::vector<TaskPerson>, HttpError> asana_task_with_assignee(PipelineHost& host,
                                                                           std::string_view account,
                                                                           std::string_view gid) {
  auto task = asana_fetch_task(host, account, gid);
  if (!task) return std::unexpected(std::move(task.error()));
  std::vector<TaskPerson> people;
  if (const Json* assignee = find_member(*task, "assignee")) {
    // An unassigned task, or an assignee that asana_person can't read, leaves the list empty
    // instead of failing the step.
    if (auto person = asana_person(*assignee)) people.push_back(std::move(*person));
  }
  return people;
}

std::string asana_rich_text(const std::vector<TaskPerson>& people, std::string_view text) {
  std::string html = "<body>";
  for (const TaskPerson& person : people) html += "<a data-asana-gid=\"" + html_escape_text(person.id) + "\"></a> ";
  // Cut first and escaped after, so the limit counts the text as written and the cut can't land
  // inside an escape. The finished body can therefore be longer than the limit.
  return html + html_escape_text(truncate_with_ellipsis(text, kAsanaCommentLimit)) + "</body>";
}

}  // namespace

// Works in one pass over the input, so the ampersands it adds are not escaped again: R&D becomes
// R&amp;D. Double quotes are covered because asana_rich_text puts a gid inside a quoted attribute.
std::string html_escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::expected<StepOutput, StepError> asana_add_comment_run(RunContext& context, const Json& settings,
                                                           const Json& input) {
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kAsanaNoAccountStep));
  std::optional<std::string> gid;
  if (auto routed = find_task_in_input(input, "asana")) gid = asana_gid(*routed, "task");
  // Also reached when a routed task was found but its reference gave no gid.
  if (!gid) {
    auto named = asana_task_from_settings(settings, input);
    if (!named) return std::unexpected(std::move(named.error()));
    gid = std::move(*named);
  }
  const std::string text = render_template(member_text(settings, "text"), input);
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::unexpected(step_problem(kAsanaCommentEmpty));
  std::string preview = push_comment_text(input).value_or(truncate_with_ellipsis(trimmed, kAsanaPreviewLimit));
  // The callback holds its own copy of the url, since gid is a local and the link is shared with
  // the gate.
  auto link = std::make_shared<const ApprovalLink>(
      [url = asana_task_link(*gid, task_ref_candidates(settings, "task", input))](const Json&) {
        return std::optional<std::string>(url);
      });
  ConfirmOutcome gate = confirm_or_practice(context, settings, true, "Post this comment in Asana?", std::move(preview),
                                            Json{{"task", *gid}, {"text", text}}, std::move(link));
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&gate.value)) return std::move(stop->output);
  // Read back from the gate's data, not from the local text, so an approval that carries other
  // text posts that text. For the same reason the check for an empty comment runs again.
  const std::string approved = member_text(std::get<ConfirmOutcome::GoAhead>(gate.value).data, "text");
  if (trim_unicode_space(approved).empty()) return std::unexpected(step_problem(kAsanaCommentEmpty));

  PipelineHost& host = *context.host;
  const std::string& account = *context.account;
  const std::string mention = member_text(settings, "mention");
  const bool wants_mention = !mention.empty() && mention != "none";
  std::vector<TaskPerson> mentioned;
  // The lookup comes before the post, so when it fails the step ends with nothing written to
  // Asana.
  if (wants_mention) {
    auto people = asana_task_with_assignee(host, account, *gid);
    if (!people) return std::unexpected(http_error_to_step_error(std::move(people.error())));
    mentioned = pick_mentions(mention, *people);
  }
  const Json body = mentioned.empty() ? Json{{"text", truncate_with_ellipsis(approved, kAsanaCommentLimit)}}
                                      : Json{{"html_text", asana_rich_text(mentioned, approved)}};
  auto posted = asana_send(host, account, "POST", {"tasks", *gid, "stories"}, {}, body);
  if (!posted) return std::unexpected(http_error_to_step_error(std::move(posted.error())));
  const Json* story = member_at(*posted, {"data", "gid"});
  // Comment added looks this gid up through is_own_comment; without it the step's own comment
  // could start that trigger.
  if (story != nullptr && story->is_string()) {
    remember_own_comment(host, "asana", account, story->get_ref<const std::string&>());
  }

  Json output = input.is_object() ? input : Json{{"gid", *gid}};
  output["comment"] = {{"gid", story != nullptr ? *story : Json(nullptr)}, {"text", approved}};
  Json names = Json::array();
  for (const TaskPerson& person : mentioned) names.push_back(person.name);
  output["mentioned"] = std::move(names);
  // The comment has gone out as plain text by now, so finding nobody to mention is a note and not
  // an error.
  if (wants_mention && mentioned.empty()) output["mentionNote"] = kAsanaNoOneMentioned;
  return StepOutput{StepOutput::Output{std::move(output)}};
}

}  // namespace vantrel::nodes
