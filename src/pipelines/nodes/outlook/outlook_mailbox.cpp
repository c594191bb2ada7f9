// Moving, marking and flagging the email an Outlook trigger found, and saving
// its attached files. Each change sets a state, so sending it again after a
// lost answer does no harm; a test run only looks the email up.
#include "pipelines/nodes/outlook/outlook_actions.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/kit/paginator.hpp"
#include "pipelines/nodes/mail/locate_email.hpp"
#include "pipelines/nodes/mail/mail_attachments.hpp"
#include "pipelines/nodes/mail/mail_changes.hpp"
#include "pipelines/nodes/microsoft/graph.hpp"
#include "pipelines/nodes/outlook/outlook_kinds.hpp"
#include "pipelines/nodes/outlook/outlook_mail.hpp"

namespace vantrel::nodes {
namespace {

// Compared letter for letter with the type Graph puts on an attachment.
constexpr char kGraphFileAttachment[] = "#microsoft.graph.fileAttachment";

// A failed lookup doesn't fail the test run: the preview is still returned, with the reason under
// "notLookedUp". `output` must be an object or null for the members to be added.
StepOutput outlook_preview(Json output, const std::expected<void, StepError>& found) {
  output["dryRun"] = true;
  if (!found) output["notLookedUp"] = found.error().message;
  return StepOutput{StepOutput::Output{std::move(output)}};
}

// A send whose answer was lost must be treated as possibly done, but these changes can be repeated
// with the same end, so the mark is cleared before the error is worded.
StepError outlook_change_error(HttpError error) {
  error.may_have_acted = false;
  return outlook_email_error(std::move(error));
}

// Takes the request as an expected so that the result of outlook_message_request can be passed
// straight in; an id it refused is returned here before anything is sent.
std::expected<Json, StepError> outlook_change(PipelineHost& host, std::string_view account,
                                              std::expected<HttpRequest, StepError> request, Json body) {
  if (!request) return std::unexpected(std::move(request.error()));
  request->body = JsonBody{std::move(body)};
  auto answer = request_json(host, account, std::move(*request));
  if (!answer) return std::unexpected(outlook_change_error(std::move(answer.error())));
  return std::move(*answer);
}

// An attempt whose answer was lost may have moved the email already, and
// Graph gives a moved email a new id: it is looked for in the folder by its
// Internet message id, which the move keeps.
std::optional<Json> outlook_moved_before(PipelineHost& host, std::string_view account, const OutlookFolder& folder,
                                         std::string_view message_id) {
  // Without a message id there is nothing to tell this email from others, so no search is made.
  if (message_id.empty()) return std::nullopt;
  HttpRequest request;
  request.url = fmt::format("{}/me/mailFolders/{}/messages", kGraphBase, graph_path_encode(folder.path_id));
  request.query = {{"$filter", "internetMessageId eq " + odata_string(message_id)},
                   {"$select", "id,parentFolderId,webLink"}};
  auto found = request_json(host, account, std::move(request));
  // A failed search counts as not found, which leaves the caller to report its own 404 and not
  // this second error.
  if (!found) return std::nullopt;
  const Json* value = find_member(*found, "value");
  if (value == nullptr || !value->is_array() || value->empty() || member_text(value->front(), "id").empty()) {
    return std::nullopt;
  }
  // If the folder holds several copies with the same Internet message id, the first one listed is
  // taken.
  return value->front();
}

// Read and flag: one member of the message set, the record handed on with what changed.
std::expected<StepOutput, StepError> outlook_set_state(RunContext& context, const Json& input, Json patch,
                                                       Json change) {
  // `patch` is what Graph is sent and `change` is what the record gets, because the two name
  // things differently: marking as read sends isRead true and hands on unread false.
  if (!has_outlook_account(context)) return std::unexpected(step_problem(kOutlookActionNoAccount));
  auto id = outlook_email_id_from_input(input);
  if (!id) return std::unexpected(std::move(id.error()));
  PipelineHost& host = *context.host;
  // This must stay ahead of outlook_change, as it is what keeps a test run from altering the
  // mailbox; the lookup only reads.
  if (context.dry_run) {
    return outlook_preview(Json{{"wouldChange", std::move(change)}}, outlook_find_email(host, *context.account, *id));
  }
  auto changed = outlook_change(host, *context.account, outlook_message_request("PATCH", *id), std::move(patch));
  if (!changed) return std::unexpected(std::move(changed.error()));
  // The record handed on is the input with `change` laid over it. Graph's answer is used only to
  // know that the request succeeded.
  return merge_fields(input, std::move(change));
}

// A setting that is missing or isn't a boolean counts as true, so the step marks or flags unless
// told to undo it.
bool wanted_state(const Json& settings, std::string_view key) { return bool_member(settings, key).value_or(true); }

// A missing or odd size counts as 0 towards the total, so the total can be too low; the byte
// budget in outlook_attachment_bytes still limits what is read.
std::size_t attachment_size(const Json& attachment) {
  const Json* size = find_member(attachment, "size");
  return size != nullptr && size->is_number_unsigned() ? size->get<std::size_t>() : 0;
}

// Files only: attached emails and links to cloud files have no bytes of their
// own, and pictures shown inside the text aren't what "attachments" means.
bool saved_kind(const Json& attachment) {
  if (member_text(attachment, "@odata.type") != kGraphFileAttachment) return false;
  const bool picture = ascii_lower(member_text(attachment, "contentType")).starts_with("image/");
  // Both conditions are needed: an inline image/png is left out, while an inline PDF and a PNG
  // attached in the ordinary way are kept. Some mail programs mark real files as inline.
  return !(bool_member(attachment, "isInline") == true && picture);
}

// An answer without a list gives no items, the same as an empty page; the well_formed test below
// is what tells the two apart.
std::vector<Json> graph_page_items(const HttpResponse& response) {
  const Json* value = find_member(response.json, "value");
  return value != nullptr && value->is_array() ? value->get<std::vector<Json>>() : std::vector<Json>();
}

std::expected<std::vector<ListedAttachment>, StepError> outlook_list_attachments(PipelineHost& host,
                                                                                 std::string_view account,
                                                                                 std::string_view id) {
  auto request = outlook_message_request("GET", id, "/attachments");
  if (!request) return std::unexpected(std::move(request.error()));
  // The file contents are left out of the selection, so listing large attachments doesn't download
  // them.
  request->query = {{"$select", "id,name,contentType,size,isInline"}};
  // Reaching the page limit is set to be an error and not a shortened list, so the step doesn't
  // save some of the files and look complete.
  const Paging paging{
      .service = "Outlook",
      .items = graph_page_items,
      .well_formed = [](const HttpResponse& response) {
        const Json* value = find_member(response.json, "value");
        return value != nullptr && value->is_array();
      },
      .next = [](const Page& page) -> std::optional<HttpRequest> {
        // An absent next link marks the last page; otherwise the new request is made from the
        // earlier one and the link.
        const std::string next = member_text(page.response.json, "@odata.nextLink");
        if (next.empty()) return std::nullopt;
        return at_page_address(page.request, next);
      },
      .max_pages = kOutlookAttachmentPages,
      .fail_at_cap = true,
      .too_many = fmt::format(kOutlookEndlessAttachments, kOutlookAttachmentPages),
  };
  auto pages = read_pages(host, account, std::move(*request), paging);
  if (!pages) return std::unexpected(outlook_email_error(std::move(pages.error())));
  std::vector<ListedAttachment> listed;
  std::size_t total = 0;
  for (const auto& attachment : pages->items) {
    const std::string ref = member_text(attachment, "id");
    // An attachment without an id couldn't be fetched later. Those skipped here don't count
    // towards the total either, so a large inline picture doesn't make the email too big.
    if (ref.empty() || !saved_kind(attachment)) continue;
    total += attachment_size(attachment);
    listed.push_back({member_text(attachment, "name"), attachment_size(attachment), {}, ref});
  }
  // Checked before any file is fetched, so an email that is too big by its own listing fails
  // without a download. A total exactly at the limit passes.
  if (total > kMailFetchTextLimit) return std::unexpected(step_problem(kMailEmailTooBig));
  return listed;
}

// One file's bytes, read no further than what the email may still hold.
std::expected<std::string, StepError> outlook_attachment_bytes(PipelineHost& host, std::string_view account,
                                                               std::string_view id, const ListedAttachment& attachment,
                                                               std::size_t& budget) {
  // outlook_message_request encodes the email's id but adds the tail untouched, so the
  // attachment's id has to be encoded here.
  auto segment = encode_path_segment(attachment.ref);
  if (!segment) return std::unexpected(std::move(segment.error()));
  auto request = outlook_message_request("GET", id, fmt::format("/attachments/{}/$value", *segment));
  if (!request) return std::unexpected(std::move(request.error()));
  // The limit is what remains for the whole email, not a fresh one for each file. With 10 bytes
  // allowed, a file of 4 leaves 6, and a following file of 7 fails.
  request->max_answer_bytes = budget;
  request->answer_as_text = true;
  auto answer = host.send_request(account, std::move(*request));
  // Tested ahead of the general failure, so that passing the limit is told as an email that is too
  // big and not as a failed request.
  if (!answer && answer.error().too_large) return std::unexpected(step_problem(kMailEmailTooBig));
  if (!answer) return std::unexpected(outlook_email_error(std::move(answer.error())));
  std::string bytes = answer->text.value_or(std::string());
  // `budget` is unsigned, so without this test the subtraction below would wrap round to a huge
  // allowance.
  if (bytes.size() > budget) return std::unexpected(step_problem(kMailEmailTooBig));
  budget -= bytes.size();
  return bytes;
}

}  // namespace

// Asks for the id alone, as the answer's content isn't used: success means the email is there, and
// a failure is worded by outlook_email_error.
std::expected<void, StepError> outlook_find_email(PipelineHost& host, std::string_view account, std::string_view id) {
  auto request = outlook_message_request("GET", id);
  if (!request) return std::unexpected(std::move(request.error()));
  request->query = {{"$select", "id"}};
  auto answer = request_json(host, account, std::move(*request));
  if (!answer) return std::unexpected(outlook_email_error(std::move(answer.error())));
  return {};
}

std::expected<StepOutput, StepError> outlook_move_run(RunContext& context, const Json& settings, const Json& input) {
  if (!has_outlook_account(context)) return std::unexpected(step_problem(kOutlookActionNoAccount));
  // The setting is a template, so the folder can come from the input's fields and may turn out
  // empty even when the setting isn't.
  const std::string folder = render_template(member_text(settings, "folder"), input);
  // outlook_folder takes an empty name for Inbox, so without this stop an empty template result
  // would move the email there.
  if (trim_unicode_space(folder).empty()) return std::unexpected(step_problem(kMailNoMoveTarget));
  auto id = outlook_email_id_from_input(input);
  if (!id) return std::unexpected(std::move(id.error()));
  PipelineHost& host = *context.host;
  const std::string& account = *context.account;
  // Returns before the folder is resolved, so the preview shows the rendered name without having
  // looked that folder up.
  if (context.dry_run) return outlook_preview(Json{{"wouldMoveTo", folder}}, outlook_find_email(host, account, *id));
  auto target = outlook_folder(host, account, folder);
  if (!target) return std::unexpected(http_error_to_step_error(std::move(target.error())));
  auto request = outlook_message_request("POST", *id, "/move");
  if (!request) return std::unexpected(std::move(request.error()));
  // path_id is either a well-known name such as "archive" or a folder's id, and Graph accepts both
  // as the destination.
  request->body = JsonBody{Json{{"destinationId", target->path_id}}};
  auto moved = request_json(host, account, std::move(*request));
  // A 404 can mean that the email was deleted or that an earlier attempt already moved it. If it
  // is found in the target folder the move counts as done; otherwise the 404 stands and is
  // reported.
  if (!moved && moved.error().status == 404) {
    if (auto there = outlook_moved_before(host, account, *target, member_text(input, "messageId"))) {
      moved = std::move(*there);
    }
  }
  if (!moved) return std::unexpected(outlook_change_error(std::move(moved.error())));
  // The moved email is a new item with an id and a link of its own.
  Json change{{"folder", folder}, {"labels", Json::array({folder})}};
  // Later steps address the email by "id", so the new one must replace the old. A member missing
  // from the answer leaves the input's value in place. The email found after a 404 was selected
  // with these same three members.
  for (const auto& [member, from] : {std::pair{"id", "id"}, std::pair{"folderId", "parentFolderId"},
                                     std::pair{"link", "webLink"}}) {
    if (const Json* value = find_member(*moved, from); value != nullptr && value->is_string()) change[member] = *value;
  }
  return merge_fields(input, std::move(change));
}

// Graph stores whether an email is read and the record whether it is unread, hence the reversed
// value in the second object.
std::expected<StepOutput, StepError> outlook_mark_read_run(RunContext& context, const Json& settings,
                                                           const Json& input) {
  const bool read = wanted_state(settings, "read");
  return outlook_set_state(context, input, Json{{"isRead", read}}, Json{{"unread", !read}});
}

// Clearing the flag sends "notFlagged", since Graph keeps a status here and not a boolean. The
// record's "starred" follows along because outlook_email_record sets it from the flag as well.
std::expected<StepOutput, StepError> outlook_flag_run(RunContext& context, const Json& settings, const Json& input) {
  const bool flagged = wanted_state(settings, "flagged");
  return outlook_set_state(context, input, Json{{"flag", {{"flagStatus", flagged ? "flagged" : "notFlagged"}}}},
                           Json{{"flagged", flagged}, {"starred", flagged}});
}

std::expected<StepOutput, StepError> outlook_attachments_run(RunContext& context, const Json& settings,
                                                             const Json& input) {
  if (!has_outlook_account(context)) return std::unexpected(step_problem(kOutlookActionNoAccount));
  PipelineHost& host = *context.host;
  const std::string account = *context.account;
  std::string id;
  std::size_t budget = kMailFetchTextLimit;
  // The two callbacks share `id` and `budget` by reference, so both must run before this function
  // returns. `list` fills in the id that `fetch` builds its address from and so has to come first,
  // and one budget across the fetches limits the email as a whole.
  return save_listed_attachments(
      context, settings, input,
      {.list = [&]() -> std::expected<std::vector<ListedAttachment>, StepError> {
         auto found = outlook_email_id_from_input(input);
         if (!found) return std::unexpected(std::move(found.error()));
         id = std::move(*found);
         return outlook_list_attachments(host, account, id);
       },
       .fetch = [&](const ListedAttachment& attachment) {
         return outlook_attachment_bytes(host, account, id, attachment, budget);
       }});
}

}  // namespace vantrel::nodes
