// Writing mail on an email account: send, reply, forward over SMTP with a
// copy kept in Sent, and drafts stored in Drafts over IMAP.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/nodes/mail/outgoing.hpp"
#include "pipelines/nodes/mail/send_confirm.hpp"

namespace vantrel {
class PipelineHost;
}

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

// The addresses of To, Cc and Bcc in that order, each once whatever its case.
std::vector<std::string> mail_envelope_recipients(const OutgoingEmail& email);
// The text as submitted: its header part without Bcc fields (folded lines
// included); the rest unchanged.
std::string mail_without_bcc(std::string_view text);

// A text setting with the input's fields filled in; empty when missing.
std::string rendered_mail_setting(const Json& settings, std::string_view key, const Json& input);
// To, Cc, Bcc, Subject and Message of a send step, filled in.
OutgoingEmail send_email_from_settings(const Json& settings, const Json& input);
// The message's header checks as a step failure.
std::expected<void, StepError> check_mail_message(const OutgoingEmail& email);
// A preview of a step whose email couldn't be found says so.
void add_not_looked_up(StepOutput& outcome, const std::optional<std::string>& reason);

// What one kind of account gives the send, reply, forward and draft runs
// they share.
struct MailWriter {
  const char* no_account;
  const char* no_email;  // reply and forward without an email of this account
  bool (*has_email)(const Json& input);
  std::expected<StepOutput, StepError> (*send)(RunContext& context, const OutgoingEmail& email,
                                               const MessageBuilder& builder, const Json& extra);
  // Only whether the input's email is still there.
  std::expected<void, StepError> (*locate)(PipelineHost& host, std::string_view account, const Json& input);
  std::expected<std::string, StepError> (*fetch)(PipelineHost& host, std::string_view account, const Json& input);
  void (*mark_answered)(PipelineHost& host, std::string_view account, const Json& input);
  std::expected<std::string, StepError> (*sender_address)(PipelineHost& host, std::string_view account);
  std::expected<void, StepError> (*save_draft)(PipelineHost& host, std::string_view account, std::string message);
};

// Finds the input's email again before the user is asked or anything goes
// out: its failure, or in a test run why it wasn't found (none when it was).
std::expected<std::optional<std::string>, StepError> locate_before_sending(const MailWriter& writer,
                                                                          RunContext& context, const Json& input);
// The same for a lookup the caller made.
std::expected<std::optional<std::string>, StepError> found_before_sending(const RunContext& context,
                                                                         std::expected<void, StepError> found);

std::expected<StepOutput, StepError> write_mail_send(const MailWriter& writer, RunContext& context,
                                                     const Json& settings, const Json& input);
std::expected<StepOutput, StepError> write_mail_reply(const MailWriter& writer, RunContext& context,
                                                      const Json& settings, const Json& input);
std::expected<StepOutput, StepError> write_mail_forward(const MailWriter& writer, RunContext& context,
                                                        const Json& settings, const Json& input);
std::expected<StepOutput, StepError> write_mail_draft(const MailWriter& writer, RunContext& context,
                                                      const Json& settings, const Json& input);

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
