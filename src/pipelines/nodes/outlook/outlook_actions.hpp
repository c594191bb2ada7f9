// The Outlook mail actions over Microsoft Graph: sending, replying and
// forwarding through Outlook itself (which keeps the copy in Sent Items),
// drafts, moving, marking and flagging the email an Outlook trigger found,
// and saving its attached files. Every request goes out as the step's account.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/requests.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

inline constexpr char kOutlookEmailGone[] = "The email isn't in this Outlook mailbox any more (it may have been deleted).";
inline constexpr char kOutlookMaybeSent[] =
    "Outlook didn't confirm the send, so the email may or may not have gone out. Check Sent Items before sending it "
    "again.";
inline constexpr char kOutlookMaybeSaved[] =
    "Outlook didn't confirm the draft, so it may or may not be in Drafts. Check Drafts before running this again.";
inline constexpr char kOutlookEndlessAttachments[] =
    "Outlook kept listing this email's attachments past {} pages, so Vantrel saved none of them.";
inline constexpr std::size_t kOutlookAttachmentPages = 10;

bool has_outlook_account(const RunContext& context);
// A failed request about the input's email: a 404 means it's gone.
StepError outlook_email_error(HttpError error);
// Whether the email is still in the mailbox; it only reads.
std::expected<void, StepError> outlook_find_email(PipelineHost& host, std::string_view account, std::string_view id);

std::expected<StepOutput, StepError> outlook_send_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> outlook_reply_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> outlook_forward_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> outlook_draft_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> outlook_move_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> outlook_mark_read_run(RunContext& context, const Json& settings,
                                                           const Json& input);
std::expected<StepOutput, StepError> outlook_flag_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> outlook_attachments_run(RunContext& context, const Json& settings,
                                                             const Json& input);

}  // namespace vantrel::nodes
