// Writing mail on an email account: send, reply, forward over SMTP with a
// copy kept in Sent, and drafts stored in Drafts over IMAP.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/nodes/mail/outgoing.hpp"

namespace vantrel::nodes {

inline constexpr char kMailReplyEmpty[] =
    "The reply is empty. Put an AI \u201cDraft a reply\u201d step before this, or write the reply here.";
inline constexpr char kMailNothingToReplyTo[] =
    "There's no email to reply to here. Connect this after an email-account trigger, or choose \u201cA new "
    "email\u201d.";
inline constexpr char kMailNoSentCopy[] = "Sent, but no copy in Sent: {}";
// How long a server that files sent mail itself is given before a copy is stored.
inline constexpr std::chrono::seconds kSentCopyWait{3};

// Turns the email into the message text (without From, Date and Message-ID).
using MessageBuilder = std::function<MailText(const OutgoingEmail& email)>;

// Submits the message and keeps its copy in Sent; `extra` members join the output.
std::expected<StepOutput, StepError> send_mail_message(PipelineHost& host, std::string_view account,
                                                       std::uint64_t attempt_ms, const OutgoingEmail& email,
                                                       const MessageBuilder& builder, const Json& extra);
// The email with the forwarded message attached whole as forwarded.eml.
MailText forward_message_text(const OutgoingEmail& email, std::string_view forwarded, std::string_view boundary);
std::expected<void, StepError> append_draft(PipelineHost& host, std::string_view account, std::string message);

std::expected<StepOutput, StepError> run_mail_send(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> run_mail_reply(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> run_mail_forward(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> run_mail_draft(RunContext& context, const Json& settings, const Json& input);

}  // namespace vantrel::nodes
