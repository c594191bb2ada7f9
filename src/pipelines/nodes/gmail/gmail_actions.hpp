// The nine Gmail actions for the step's Google account: sending, replying,
// forwarding and drafts through the Gmail API, label changes, and saving
// attachments. Those that act on an email take it from a Gmail trigger (its
// "id") and ask Gmail for it again first.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/nodes/mail/locate_email.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

inline constexpr char kGmailNoEmailHere[] =
    "There's no Gmail email here. Connect this after a Gmail trigger (New email or Email starred).";
inline constexpr char kGmailNothingToReplyTo[] =
    "There's no email to reply to here. Connect this after a Gmail trigger, or choose \u201cA new email\u201d.";
inline constexpr char kGmailEmailGone[] = "The email isn't in this Gmail account any more (it may have been deleted).";
inline constexpr char kGmailMaybeSaved[] =
    "Gmail didn't confirm the draft, so it may or may not have been saved. Check Drafts in Gmail before running this "
    "again.";
inline constexpr char kGmailNoLabelsNamed[] = "Choose the labels to add or remove.";
// A Gmail answer that holds a 25 MiB email (or attachment) in base64, with
// room for the members around it.
inline constexpr std::size_t kGmailEmailAnswerLimit = (kMailFetchTextLimit + 2) / 3 * 4 + (std::size_t{1} << 20);
// One email in each mode of a list send goes out at most this often.
inline constexpr std::chrono::milliseconds kGmailListPause{1000};

// Requests the actions share: `path` follows the signed-in user's address.
HttpRequest gmail_request(std::string method, std::string_view path);
// "/messages/<id>", the id encoded as one segment.
std::expected<std::string, StepError> gmail_message_path(std::string_view id);
// A failed request about one email: gone when Gmail no longer has it.
StepError gmail_email_error(HttpError error);

// The Gmail id of the input's email, when a Gmail trigger found it.
std::expected<std::string, StepError> gmail_email_id_from_input(const Json& input);
// The email as Gmail holds it now, in its minimal form (ids and labels).
std::expected<Json, StepError> gmail_locate(PipelineHost& host, std::string_view account, std::string_view id);
// At least one and at most 25 MiB of the input email's RFC 5322 text, read
// no further than that.
std::expected<std::string, StepError> fetch_gmail_raw_email(PipelineHost& host, std::string_view account,
                                                            const Json& input);

std::expected<StepOutput, StepError> gmail_send_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> gmail_reply_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> gmail_forward_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> gmail_draft_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> gmail_label_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> gmail_archive_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> gmail_mark_read_run(RunContext& context, const Json& settings,
                                                         const Json& input);
std::expected<StepOutput, StepError> gmail_star_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> gmail_attachments_run(RunContext& context, const Json& settings,
                                                           const Json& input);

}  // namespace vantrel::nodes
