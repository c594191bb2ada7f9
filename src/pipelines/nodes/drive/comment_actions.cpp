// Reply to and resolve the comment a comment trigger handed on. Each posts
// one Drive reply and remembers its id, so no comment trigger reports the
// program's own reply back as news.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"
#include "pipelines/kinds/confirm.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/docs/client.hpp"
#include "pipelines/nodes/drive/drive.hpp"

namespace vantrel::nodes {
namespace {

constexpr std::size_t kPreviewCommentChars = 300;

// Both ids go unescaped into the path of the reply's URL, so a ref should come from
// comment_ref_from_input, which checks them.
struct CommentRef {
  std::string file_id;
  std::string comment_id;
};

// A slash, dot, question mark or percent sign fails, so an id stays a single segment of the URL's
// path.
bool is_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Either id missing or malformed gives the same error as an input that has no comment at all.
std::expected<CommentRef, StepError> comment_ref_from_input(const Json& input) {
  auto file_id = drive_id_from_input(input, "fileId");
  auto comment_id = drive_id_from_input(input, "commentId");
  if (!file_id || !comment_id) return std::unexpected(step_problem(kNoCommentHere));
  return CommentRef{std::move(*file_id), std::move(*comment_id)};
}

// Sends the body as the caller built it: replying, resolving or both differ only in its content
// and action members.
std::expected<Json, StepError> post_comment_reply(PipelineHost& host, const std::string& account,
                                                  const CommentRef& ref, Json body) {
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/files/{}/comments/{}/replies", kDriveBase, ref.file_id, ref.comment_id);
  request.query = {{"fields", "id,content,createdTime,action"}};
  request.body = JsonBody{std::move(body)};
  auto answer = request_json(host, account, std::move(request));
  if (!answer) return std::unexpected(http_error_to_step_error(std::move(answer.error())));
  // Remembered once the post has succeeded, with the account that posted it. An answer without a
  // text id still counts as a success, because the reply is already in Drive and an error could
  // lead to it being posted again.
  if (const Json* id = find_member(*answer, "id"); id && id->is_string()) {
    remember_own_comment(host, "drive", account, id->get_ref<const std::string&>());
  }
  return std::move(*answer);
}

std::string preview_file(const Json& input) {
  const Json* name = find_member(input, "fileName");
  return name && name->is_string() ? name->get<std::string>() : "the file";
}

std::string preview_comment(const Json& input) {
  return truncate_with_ellipsis(member_text(input, "text"), kPreviewCommentChars);
}

// Gives null when the input holds no fitting link. The link is copied into the function, which
// lives on after this call, and the function ignores its argument because the input alone settles
// the link.
std::shared_ptr<const ApprovalLink> comment_link(const Json& input, const CommentRef& ref) {
  auto link = approval_link_for_comment(input, ref.file_id, ref.comment_id);
  if (!link) return nullptr;
  return std::make_shared<const ApprovalLink>([found = *link](const Json&) { return std::optional(found); });
}

Json reply_id_of(const Json& answer) {
  const Json* id = find_member(answer, "id");
  return id ? *id : Json();
}

}  // namespace

// Empty text is tested apart because all_of is true for it, and an empty id would leave a gap in
// the URL's path.
std::optional<std::string> drive_id_from_input(const Json& input, std::string_view member) {
  const Json* value = find_member(input, member);
  if (!value || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  if (text.empty() || !std::ranges::all_of(text, is_id_byte)) return std::nullopt;
  return text;
}

// Tries the input's link first, then its fileUrl, and returns the first that fits. A candidate
// that fails a check is passed over instead of ending the search, so a link to another comment
// still leaves fileUrl to be tried.
std::optional<std::string> approval_link_for_comment(const Json& input, std::string_view file_id,
                                                     std::string_view comment_id) {
  for (std::string_view member : {"link", "fileUrl"}) {
    const Json* candidate = find_member(input, member);
    if (!candidate || !candidate->is_string()) continue;
    auto link = parse_service_link(candidate->get_ref<const std::string&>(), {"docs.google.com", "drive.google.com"});
    if (!link) continue;
    auto url = Url::parse(*link);
    if (!url) continue;
    if (url->query()) {
      const UrlPairs pairs = parse_form_urlencoded(*url->query());
      auto disco = std::ranges::find_if(pairs, [](const auto& pair) { return pair.first == "disco"; });
      // In a Docs link, disco names the comment to open. For comment AAAB a link with disco=AAAC
      // is dropped, while one without disco can still be used and opens just the file.
      if (disco != pairs.end() && disco->second != comment_id) continue;
    }
    auto linked = file_id_from_link(*link);
    if (!linked || ascii_lower(*linked) != ascii_lower(file_id)) continue;
    return link;
  }
  return std::nullopt;
}

// Renders the reply, has it confirmed, then posts what came back. After the confirmation only data
// counts, because the reply and the resolve choice may differ there from the settings.
std::expected<StepOutput, StepError> drive_reply_comment_run(RunContext& context, const Json& settings,
                                                             const Json& input) {
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kDriveActionNoAccount));
  auto ref = comment_ref_from_input(input);
  if (!ref) return std::unexpected(std::move(ref.error()));
  const std::string reply = render_template(member_text(settings, "text"), input);
  // Empty at this point means the setting or its fields gave nothing, which is an error; a reply
  // emptied during the confirmation is a rejection instead.
  if (trim_unicode_space(reply).empty()) return std::unexpected(step_problem(kReplyEmpty));
  const bool resolve = bool_member(settings, "resolve").value_or(false);
  const std::string file = preview_file(input);
  Json preview = Json::object();
  preview["file"] = file;
  preview["comment"] = preview_comment(input);
  preview["reply"] = reply;
  preview["resolve"] = resolve;
  // preview is moved away here. The code below finds its values in data under the same member
  // names, so reply and resolve have to be spelled alike in both places.
  ConfirmOutcome outcome = confirm_or_practice(
      context, settings, true, resolve ? "Post this reply and resolve the comment?" : "Post this reply?",
      fmt::format("On \u201c{}\u201d", file), std::move(preview), comment_link(input, *ref));
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&outcome.value)) return std::move(stop->output);
  // Refers into outcome, which has to stay alive and unmoved while data is read.
  const Json& data = std::get<ConfirmOutcome::GoAhead>(outcome.value).data;
  const std::string text(trim_unicode_space(member_text(data, "reply")));
  if (text.empty()) return StepOutput{StepOutput::Rejected{kReplyLeftEmpty}};
  const bool resolved = bool_member(data, "resolve").value_or(false);
  Json body{{"content", text}};
  // The same request posts the text and resolves the comment, so there is no second call that
  // could fail after the reply is out.
  if (resolved) body["action"] = "resolve";
  auto answer = post_comment_reply(*context.host, *context.account, *ref, std::move(body));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return StepOutput{StepOutput::Output{Json{{"posted", true},
                                            {"replyId", reply_id_of(*answer)},
                                            {"fileId", ref->file_id},
                                            {"commentId", ref->comment_id},
                                            {"text", text},
                                            {"resolved", resolved}}}};
}

// Resolving is itself a reply, one with the resolve action, so it shares post_comment_reply.
// Unlike a reply's text, the note may be empty before or after the confirmation without stopping
// the step.
std::expected<StepOutput, StepError> drive_resolve_comment_run(RunContext& context, const Json& settings,
                                                               const Json& input) {
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kDriveActionNoAccount));
  auto ref = comment_ref_from_input(input);
  if (!ref) return std::unexpected(std::move(ref.error()));
  const std::string note = render_template(member_text(settings, "note"), input);
  const std::string file = preview_file(input);
  Json preview = Json::object();
  preview["file"] = file;
  preview["comment"] = preview_comment(input);
  preview["note"] = note;
  ConfirmOutcome outcome = confirm_or_practice(context, settings, true, "Resolve this comment?",
                                               fmt::format("On \u201c{}\u201d", file), std::move(preview),
                                               comment_link(input, *ref));
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&outcome.value)) return std::move(stop->output);
  const Json& data = std::get<ConfirmOutcome::GoAhead>(outcome.value).data;
  const std::string approved(trim_unicode_space(member_text(data, "note")));
  Json body{{"action", "resolve"}};
  // A blank note leaves content out of the request; the action is enough for Drive to take the
  // reply.
  if (!approved.empty()) body["content"] = approved;
  auto answer = post_comment_reply(*context.host, *context.account, *ref, std::move(body));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return StepOutput{StepOutput::Output{Json{{"resolved", true},
                                            {"replyId", reply_id_of(*answer)},
                                            {"fileId", ref->file_id},
                                            {"commentId", ref->comment_id},
                                            {"note", approved}}}};
}

}  // namespace vantrel::nodes
