// Saving the attached files of a Gmail email: the message's part list says
// which files it holds, and each wanted file is fetched on its own, the
// whole email's 25 MiB shared out among them.
#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/file_helpers.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/gmail/gmail_actions.hpp"
#include "pipelines/nodes/gmail/gmail_kinds.hpp"
#include "pipelines/nodes/gmail/gmail_message.hpp"
#include "pipelines/nodes/mail/mail_attachments.hpp"
#include "pipelines/nodes/mail/mailbox_calls.hpp"

namespace vantrel::nodes {
namespace {

// Room for the members around an attachment's base64 data.
constexpr std::size_t kGmailAttachmentSlack = 65'536;

// Sends one account request that stops reading at `limit` bytes, for the part list and for each
// file. A cut-off answer has to be recognised before the general mapping: gmail_email_error looks
// only at the status, so it would miss that the email was too big.
std::expected<Json, StepError> gmail_bounded_get(PipelineHost& host, std::string_view account, HttpRequest request,
                                                 std::size_t limit) {
  auto answer = request_json_within(host, account, std::move(request), limit);
  if (!answer && answer.error().too_large) return std::unexpected(step_problem(kMailEmailTooBig));
  if (!answer) return std::unexpected(gmail_email_error(std::move(answer.error())));
  return std::move(*answer);
}

// A size that is missing or isn't an unsigned number counts as within the limit, and so does one
// of exactly the limit. This is an early refusal only; the bounded reads and the shared budget do
// the real limiting.
bool over_limit(const Json* size) {
  return size != nullptr && size->is_number_unsigned() && size->get<std::uint64_t>() > kMailFetchTextLimit;
}

// The files the email's part list names; a test run goes no further.
std::expected<std::vector<ListedAttachment>, StepError> gmail_list_attachments(PipelineHost& host,
                                                                               std::string_view account,
                                                                               const std::string& path) {
  // The "full" form carries the part tree that gmail_walk_parts needs.
  auto message = gmail_bounded_get(host, account, with_query(gmail_request("GET", path), "format", "full"),
                                   kGmailEmailAnswerLimit);
  if (!message) return std::unexpected(std::move(message.error()));
  // Gmail's own estimate turns the email down here, before any file is fetched.
  if (over_limit(find_member(*message, "sizeEstimate"))) return std::unexpected(step_problem(kMailEmailTooBig));
  GmailParts parts;
  // An email without a payload gives an empty list, not an error.
  if (const Json* payload = find_member(*message, "payload")) gmail_walk_parts(*payload, parts);
  std::vector<ListedAttachment> listed;
  for (const Json& part : parts.attachments) {
    const Json* size = find_member(part, "size");
    // The attachment id has to reach `ref`, which gmail_attachment_bytes later puts in the request
    // path.
    listed.push_back({member_text(part, "name"), size != nullptr ? json_u64(*size).value_or(0) : 0, {},
                      member_text(part, "attachmentId")});
  }
  return listed;
}

// One file's bytes, read no further than what the email may still hold.
std::expected<std::string, StepError> gmail_attachment_bytes(PipelineHost& host, std::string_view account,
                                                             const std::string& path,
                                                             const ListedAttachment& attachment, std::size_t& left) {
  auto segment = encode_path_segment(attachment.ref);
  if (!segment) return std::unexpected(std::move(segment.error()));
  // Base64 takes four characters for every three bytes, rounded up: with 10 bytes left, (10 + 2) /
  // 3 * 4 allows 16 characters, plus the slack for the JSON around them.
  auto answer = gmail_bounded_get(host, account, gmail_request("GET", path + "/attachments/" + *segment),
                                  (left + 2) / 3 * 4 + kGmailAttachmentSlack);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Json* data = find_member(*answer, "data");
  // Data that is missing, isn't a string or doesn't decode all ends up as nullopt, and so as the
  // same error.
  auto bytes = data != nullptr && data->is_string()
                   ? base64url_decode(trim_unicode_space(data->get_ref<const std::string&>()))
                   : std::nullopt;
  if (!bytes) return std::unexpected(http_error_to_step_error(unexpected_answer("Gmail")));
  // The slack lets through more than `left` bytes, so the decoded size is checked exactly. Without
  // this check the unsigned subtraction below would wrap round to a huge budget.
  if (bytes->size() > left) return std::unexpected(step_problem(kMailEmailTooBig));
  left -= bytes->size();
  return std::move(*bytes);
}

}  // namespace

// Account, email id and path are settled first, so a step that can't work stops before Gmail is
// asked for anything.
std::expected<StepOutput, StepError> gmail_attachments_run(RunContext& context, const Json& settings,
                                                           const Json& input) {
  if (!has_mail_account(context)) return std::unexpected(step_problem(kGmailActionNoAccount));
  auto id = gmail_email_id_from_input(input);
  if (!id) return std::unexpected(std::move(id.error()));
  auto path = gmail_message_path(*id);
  if (!path) return std::unexpected(std::move(path.error()));
  PipelineHost& host = *context.host;
  const std::string account = *context.account;
  // One budget for the whole step: each fetch takes its file's bytes off it, so after a 10 MiB
  // file the rest may hold 15 MiB together.
  std::size_t left = kMailFetchTextLimit;
  // Both callbacks hold references to this function's locals, `left` and `path` among them, so
  // they may run only during this call and must not be kept.
  return save_listed_attachments(
      context, settings, input,
      {.list = [&] { return gmail_list_attachments(host, account, *path); },
       .fetch = [&](const ListedAttachment& attachment) {
         return gmail_attachment_bytes(host, account, *path, attachment, left);
       }});
}

}  // namespace vantrel::nodes
