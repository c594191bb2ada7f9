// Add comment (Linear): reads the issue (and its assignee when a mention is
// asked for), asks the user, then posts exactly once.
#include <algorithm>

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
#include "pipelines/nodes/linear/linear_client.hpp"
#include "pipelines/nodes/linear/linear_operations.hpp"

namespace vantrel::nodes {
namespace {

// Turns one step run into one Linear comment: the settings are checked and the text rendered, the
// issue is read, the user approves, and only then is the mutation sent. The read supplies what
// later stages need: the internal id to post to, the identifier, title and url for the prompt and
// output, and organization.urlKey for the workspace check. Failures leave as a StepError carrying
// a sentence for the user. Validation and description work from settings alone and send no
// request.
constexpr char kReadIssue[] = "query($id: String!) { issue(id: $id) { id identifier title url } organization { urlKey } }";
constexpr char kReadIssueWithAssignee[] =
    "query($id: String!) { issue(id: $id) { id identifier title url assignee { id name displayName url } } "
    "organization { urlKey } }";
constexpr char kCommentCreate[] =
    "mutation($input: CommentCreateInput!) { commentCreate(input: $input) { success comment { id url } } }";

constexpr char kLinearCommentEmpty[] = "The comment is empty.";
constexpr char kLinearCommentNotAdded[] = "Linear didn't add the comment.";
constexpr char kLinearNoOneMentioned[] = "No one is assigned, so no one was mentioned.";
constexpr std::size_t kLinearPreviewLimit = 120;

std::unexpected<StepError> linear_comment_failed(std::string message) {
  return std::unexpected(step_problem(std::move(message)));
}

// Only a 404 gets wording of its own, naming the key the user gave; other statuses keep the
// general HTTP mapping.
StepError linear_read_failed(HttpError error, std::string_view key) {
  if (error.status == 404) {
    return step_problem(fmt::format("There's no Linear issue {} this account can see. Check the ID, and that the API "
                                    "key isn't limited to other teams.",
                                    key));
  }
  return http_error_to_step_error(std::move(error));
}

}  // namespace

std::expected<StepOutput, StepError> linear_comment_run(RunContext& context, const Json& settings, const Json& input) {
  if (!context.account || context.account->empty()) {
    return linear_comment_failed("Choose a Linear account in this step's settings.");
  }
  auto ref = linear_issue_from_step(settings, "issue", input);
  if (!ref) return std::unexpected(std::move(ref.error()));
  const std::string text = render_template(linear_text(settings, "text"), input);
  if (trim_unicode_space(text).empty()) return linear_comment_failed(kLinearCommentEmpty);
  // The 120 limit shortens only what the prompt shows; the full text travels separately in the
  // gate's data. A push comment text found in the input takes the place of the shortened text.
  std::string preview = push_comment_text(input).value_or(truncate_with_ellipsis(text, kLinearPreviewLimit));
  // Returns before the first request, so a dry run needs no answer from Linear, yet a missing
  // account, a bad reference or an empty comment has already failed above.
  if (context.dry_run) {
    return StepOutput{StepOutput::Output{Json{{"dryRun", true}, {"wouldDo", {{"issue", ref->key}, {"text", text}}}}}};
  }

  PipelineHost& host = *context.host;
  const std::string& account = *context.account;
  const std::string mention = linear_text(settings, "mention");
  // Both an empty setting and "none" mean no mention. The flag picks the query here and later
  // decides whether the output has a "mentioned" list.
  const bool wants_mention = !mention.empty() && mention != "none";
  auto data =
      linear_graphql(host, account, wants_mention ? kReadIssueWithAssignee : kReadIssue, Json{{"id", ref->key}});
  if (!data) return std::unexpected(linear_read_failed(std::move(data.error()), ref->key));

  std::vector<TaskPerson> people;
  if (const Json* assignee = linear_at(*data, {"issue", "assignee"}); wants_mention && assignee != nullptr) {
    if (auto person = linear_person(*assignee)) people.push_back(std::move(*person));
  }
  std::vector<TaskPerson> mentioned = pick_mentions(mention, people);
  // The profile link becomes the handle further down, so a person without one can't be mentioned
  // and must also stay out of the names reported in the output.
  std::erase_if(mentioned, [](const TaskPerson& person) { return !person.link; });

  if (auto same = linear_workspace_check(*ref, *data); !same) return linear_comment_failed(same.error().message);
  // These pointers reach into data, which therefore has to stay alive and unchanged until the
  // output is built: the id is read again for the mutation and the title after it.
  const Json* issue = find_member(*data, "issue");
  const Json* id = issue ? find_member(*issue, "id") : nullptr;
  const Json* identifier = issue ? find_member(*issue, "identifier") : nullptr;
  // An answer without an error can still lack a usable issue, so both texts are checked before the
  // user is asked about anything.
  if (id == nullptr || !id->is_string() || identifier == nullptr || !identifier->is_string()) {
    return linear_comment_failed(fmt::format("There's no Linear issue {} this account can see.", ref->key));
  }
  // From here on the prompt and output use the identifier Linear returned, not the key taken from
  // the setting or input.
  const std::string key = identifier->get<std::string>();
  const std::string issue_url = linear_text(*issue, "url");

  std::shared_ptr<const ApprovalLink> link;
  if (const Json* url = find_member(*issue, "url"); url != nullptr && url->is_string()) {
    link = std::make_shared<const ApprovalLink>([found = issue_url](const Json&) { return std::optional(found); });
  }
  // The gate gets the full text as data and hands data back on approval. What is posted is the
  // text from that returned data, not the local text, so the emptiness check has to be repeated on
  // it.
  ConfirmOutcome gate = confirm_or_practice(context, settings, true, fmt::format("Post this comment on {} in Linear?", key),
                                            std::move(preview), Json{{"issue", key}, {"text", text}}, std::move(link));
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&gate.value)) return std::move(stop->output);
  const std::string approved = linear_text(std::get<ConfirmOutcome::GoAhead>(gate.value).data, "text");
  if (trim_unicode_space(approved).empty()) return linear_comment_failed(kLinearCommentEmpty);

  // Linear shows a profile link at the start as a mention.
  for (TaskPerson& person : mentioned) person.handle = person.link;
  // The mutation is addressed by the issue's id rather than its readable key, and the mentions are
  // put in front of the approved text only now, after the gate.
  const Json variables = {
      {"input", {{"issueId", id->get<std::string>()}, {"body", prefix_mentions(approved, mentioned)}, {"doNotSubscribeToIssue", true}}}};
  auto posted = linear_graphql(host, account, kCommentCreate, variables);
  if (!posted) return std::unexpected(http_error_to_step_error(std::move(posted.error())));
  const Json* success = linear_at(*posted, {"commentCreate", "success"});
  // Only the JSON boolean true passes; a missing member, null or the string "true" counts as not
  // added.
  if (success == nullptr || *success != true) return linear_comment_failed(kLinearCommentNotAdded);
  const Json* comment = linear_at(*posted, {"commentCreate", "comment"});
  const Json none;
  const Json& made = comment != nullptr ? *comment : none;
  // A successful post without a readable comment id is still a success: it just isn't remembered,
  // and the output's id is passed on as it came, or null if absent.
  if (const Json* comment_id = find_member(made, "id"); comment_id != nullptr && comment_id->is_string()) {
    remember_own_comment(host, "linear", account, comment_id->get_ref<const std::string&>());
  }

  Json output = {{"commented", true},
                 {"id", find_member(made, "id") ? made["id"] : Json(nullptr)},
                 {"url", find_member(made, "url") ? made["url"] : Json(nullptr)},
                 {"issue", {{"key", key}, {"title", linear_text(*issue, "title")}, {"url", issue_url}}},
                 {"service", "linear"}};
  if (wants_mention) {
    Json names = Json::array();
    for (const TaskPerson& person : mentioned) names.push_back(person.name);
    output["mentioned"] = std::move(names);
    // With a mention requested, the output has a "mentioned" list even when it is empty, and the
    // note accompanies the empty case.
    if (mentioned.empty()) output["mentionNote"] = kLinearNoOneMentioned;
  }
  return StepOutput{StepOutput::Output{std::move(output)}};
}

std::vector<std::string> linear_comment_validate(const Json& settings) {
  std::vector<std::string> problems = empty_setting_problems(settings, {{"text", "Comment"}});
  const std::string issue = linear_setting(settings, "issue");
  // A setting containing "{{" can't be judged until it is rendered, so it passes here. An empty
  // one passes too, because the run can then find the issue in its input; ENG-123 is parsed
  // straight away.
  if (!issue.empty() && issue.find("{{") == std::string::npos && !linear_issue_key(issue)) {
    problems.emplace_back("Issue isn't a Linear issue link or ID");
  }
  return problems;
}

// Gives nothing when the id isn't among the nodes. The setting is trimmed first, so an Issue of
// blanks is described as empty.
std::optional<std::string> linear_comment_describe(const std::vector<Node>& nodes, std::string_view node_id) {
  auto node = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.id == node_id; });
  if (node == nodes.end()) return std::nullopt;
  const std::string lead =
      linear_setting(node->config, "issue").empty()
          ? "Issue is empty, so it comments on the issue a routed push run names, else a Linear issue from the step "
            "before"
          : "it comments on the issue in its Issue setting (a link or an ID such as ENG-123)";
  return lead +
         "; a Linear personal API key doesn't expire, but it can be revoked: when Linear refuses it, the account says "
         "it needs a new key (Linear \u2192 Settings \u2192 Account \u2192 Security & access, pasted in Pipelines "
         "\u2192 Accounts); \u201cThere's no Linear issue \u2026 this account can see\u201d means the ID is wrong or the "
         "key is limited to other teams; \u201cisn't allowed to do that\u201d means a key with chosen permissions lacks "
         "Read or Create comments; a link in another Linear workspace is refused; the comment doesn't subscribe you to "
         "the issue";
}

}  // namespace vantrel::nodes
