// Writing mail in Gmail: sends, replies in the email's thread, forwards with
// the whole email attached, and drafts. Gmail puts in From, Date and
// Message-ID itself and keeps the sent copy, so only the message goes.
#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/nodes/gmail/gmail_actions.hpp"
#include "pipelines/nodes/gmail/gmail_kinds.hpp"
#include "pipelines/nodes/gmail/gmail_trigger.hpp"
#include "pipelines/nodes/mail/list_send.hpp"
#include "pipelines/nodes/mail/mail_send.hpp"
#include "pipelines/nodes/mail/mailbox_calls.hpp"
#include "pipelines/nodes/mail/replies.hpp"
#include "pipelines/nodes/mail/send_confirm.hpp"

namespace vantrel::nodes {
namespace {

// Gmail's answer supplies only the two ids; addresses and subject come from the email that was
// sent.
Json gmail_sent_output(const OutgoingEmail& email, const Json& answer) {
  return Json{{"sent", true},
              {"to", email.to},
              {"cc", email.cc},
              {"subject", email.subject},
              {"id", member_text(answer, "id")},
              {"threadId", member_text(answer, "threadId")}};
}

// Stops at the first failure, so a message that can't be built fails before any request is made.
// An empty `thread` means a new conversation: gmail_send_raw then leaves `threadId` out.
std::expected<StepOutput, StepError> gmail_send_built(RunContext& context, const OutgoingEmail& email,
                                                      const MessageBuilder& builder, std::string_view thread) {
  auto text = builder(email);
  if (!text) return std::unexpected(step_problem(std::move(text.error())));
  auto sent = gmail_send_raw(*context.host, *context.account, *text, thread);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return StepOutput{StepOutput::Output{gmail_sent_output(email, *sent)}};
}

// Drops the reason an id can't be read, so callers give their own message, such as
// kGmailNothingToReplyTo.
bool gmail_email_in(const Json& input) { return gmail_email_id_from_input(input).has_value(); }

// A send or a forward starts a conversation of its own; the extra members
// are other services' (Gmail's answer names the email).
std::expected<StepOutput, StepError> gmail_writer_send(RunContext& context, const OutgoingEmail& email,
                                                       const MessageBuilder& builder, const Json&) {
  return gmail_send_built(context, email, builder, "");
}

// The id is read from the input first, so without one Gmail isn't asked. What gmail_locate finds
// is dropped: a caller learns only whether it succeeded.
std::expected<void, StepError> gmail_writer_locate(PipelineHost& host, std::string_view account, const Json& input) {
  auto id = gmail_email_id_from_input(input);
  if (!id) return std::unexpected(std::move(id.error()));
  auto found = gmail_locate(host, account, *id);
  if (!found) return std::unexpected(std::move(found.error()));
  return {};
}

// Gmail keeps no answered mark: the reply in the thread shows it.
void gmail_leave_unmarked(PipelineHost&, std::string_view, const Json&) {}

// Gmail's functions and messages for the mail code shared between services. Ordinary sends and
// forwards hand their whole flow to that code; a reply and a reply draft use this table only for
// locate_before_sending. mark_answered is a function that does nothing rather than null, so it can
// be called like the others.
const MailWriter kGmailWriter{
    .no_account = kGmailActionNoAccount,
    .no_email = kGmailNoEmailHere,
    .has_email = gmail_email_in,
    .send = gmail_writer_send,
    .locate = gmail_writer_locate,
    .fetch = fetch_gmail_raw_email,
    .mark_answered = gmail_leave_unmarked,
    // Drafts go through gmail_draft_run, which Gmail answers with the draft's id.
    .sender_address = nullptr,
    .save_draft = nullptr,
};

// Returns Gmail's answer, whose `id` becomes the output's `draftId`. The first test comes before
// the others because a request that may have gone through may have left a draft, and a repeat
// could make a second.
std::expected<Json, StepError> gmail_save_draft(RunContext& context, std::string_view message,
                                                std::string_view thread) {
  Json draft{{"raw", base64url_encode(message)}};
  if (!thread.empty()) draft["threadId"] = thread;
  HttpRequest request = gmail_request("POST", "/drafts");
  // A draft has the raw text one level down, under `message`; a send has it at the top.
  request.body = JsonBody{Json{{"message", std::move(draft)}}};
  auto saved = request_json(*context.host, *context.account, std::move(request));
  if (!saved && saved.error().may_have_acted) return std::unexpected(step_problem(kGmailMaybeSaved));
  // Gmail refuses a draft into a thread that is gone as not found.
  if (!saved && !thread.empty()) return std::unexpected(gmail_email_error(std::move(saved.error())));
  if (!saved) return std::unexpected(http_error_to_step_error(std::move(saved.error())));
  return std::move(*saved);
}

// Makes the drafts for an email list. These are new emails, so the thread is empty and a failure
// isn't read as a deleted email.
std::expected<Json, StepError> gmail_save_built_draft(RunContext& context, const OutgoingEmail& email) {
  auto text = build_plain_message(email);
  if (!text) return std::unexpected(step_problem(std::move(text.error())));
  return gmail_save_draft(context, *text, "");
}

// Fills the {{field}} places from the input: `Re: {{subject}}` with an input subject of `Invoice`
// gives `Re: Invoice`.
std::string rendered_setting(const Json& settings, std::string_view key, const Json& input) {
  return render_template(member_text(settings, key), input);
}

}  // namespace

std::expected<StepOutput, StepError> gmail_send_run(RunContext& context, const Json& settings, const Json& input) {
  if (!has_mail_account(context)) return std::unexpected(step_problem(kGmailActionNoAccount));
  // Only the exact value `list` leads to an email list; any other `sendTo` is an ordinary send.
  if (member_text(settings, "sendTo") != "list") return write_mail_send(kGmailWriter, context, settings, input);
  // Returns Gmail's answer as it came, since send_to_email_list makes the step's output. It holds
  // the context by reference, so it mustn't outlive this call.
  const ListSender sender{[&context](const OutgoingEmail& email) -> std::expected<Json, StepError> {
                            auto text = build_plain_message(email);
                            if (!text) return std::unexpected(step_problem(std::move(text.error())));
                            return gmail_send_raw(*context.host, *context.account, *text, "");
                          },
                          kGmailListPause};
  return send_to_email_list(context, settings, input, sender);
}

// Account, email id, text, message build and the lookup in Gmail all come before confirm_send, so
// nobody is asked to approve a reply that these would stop.
std::expected<StepOutput, StepError> gmail_reply_run(RunContext& context, const Json& settings, const Json& input) {
  if (!has_mail_account(context)) return std::unexpected(step_problem(kGmailActionNoAccount));
  if (auto id = gmail_email_id_from_input(input); !id) return std::unexpected(std::move(id.error()));
  OutgoingEmail email = reply_email_from_input(input, settings);
  // Trimmed, so a body of only spaces or line breaks counts as empty.
  if (trim_unicode_space(email.body).empty()) return std::unexpected(step_problem(kMailReplyEmpty));
  // A trial build, thrown away: the message is built again below from the email confirm_send hands
  // back.
  if (auto built = build_plain_message(email); !built) return std::unexpected(step_problem(std::move(built.error())));
  // A thread that is gone reads as the email deleted, as for every action on it.
  auto not_looked_up = locate_before_sending(kGmailWriter, context, input);
  if (!not_looked_up) return std::unexpected(std::move(not_looked_up.error()));
  SendDecision decision = confirm_send(context, settings, "Send this reply?", std::move(email));
  // Returns here when the decision already ends the step, with the lookup note added. Past this
  // point the decision must hold a Send, as std::get throws for any other alternative.
  if (auto done = finished_send(decision)) {
    add_not_looked_up(*done, *not_looked_up);
    return std::move(*done);
  }
  const OutgoingEmail& confirmed = std::get<SendDecision::Send>(decision.value).email;
  // Gmail files it in the email's thread only when asked to, besides the
  // In-Reply-To, References and subject that match it.
  return gmail_send_built(context, confirmed, build_plain_message, member_text(input, "threadId"));
}

std::expected<StepOutput, StepError> gmail_forward_run(RunContext& context, const Json& settings, const Json& input) {
  return write_mail_forward(kGmailWriter, context, settings, input);
}

std::expected<StepOutput, StepError> gmail_draft_run(RunContext& context, const Json& settings, const Json& input) {
  if (!has_mail_account(context)) return std::unexpected(step_problem(kGmailActionNoAccount));
  // Any mode but `new` is a reply.
  const bool fresh = member_text(settings, "mode") == "new";
  // `sendTo` counts only for a new email; a reply with `list` left in its settings still goes to
  // its one thread.
  if (fresh && member_text(settings, "sendTo") == "list") {
    const DraftMaker maker{[&context](const OutgoingEmail& email) { return gmail_save_built_draft(context, email); }};
    return draft_to_email_list(context, settings, input, maker);
  }
  OutgoingEmail email;
  std::string thread;
  if (fresh) {
    email.to = rendered_setting(settings, "to", input);
    email.subject = rendered_setting(settings, "subject", input);
    email.body = rendered_setting(settings, "body", input);
  } else {
    if (!gmail_email_in(input)) return std::unexpected(step_problem(kGmailNothingToReplyTo));
    email = reply_email_from_input(input, settings);
    thread = member_text(input, "threadId");
  }
  // Built before the preview below, so a dry run fails on the same message errors as a real save.
  auto text = build_plain_message(email);
  if (!text) return std::unexpected(step_problem(std::move(text.error())));
  // A reply's thread that is gone reads as the email deleted, as for a reply sent.
  std::optional<std::string> not_looked_up;
  // Only a reply has an email to look up; for a new one the note stays unset.
  if (!fresh) {
    auto found = locate_before_sending(kGmailWriter, context, input);
    if (!found) return std::unexpected(std::move(found.error()));
    not_looked_up = std::move(*found);
  }
  // A dry run wins over practice: with both on, the preview says dryRun true and practice false.
  // With practice alone it is the reverse.
  if (context.dry_run || bool_member(settings, "practice") == true) {
    StepOutput preview{StepOutput::Output{
        Json{{"dryRun", context.dry_run}, {"practice", !context.dry_run}, {"wouldSave", outgoing_email_json(email)}}}};
    add_not_looked_up(preview, not_looked_up);
    return preview;
  }
  auto saved = gmail_save_draft(context, *text, thread);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return StepOutput{StepOutput::Output{Json{{"draftId", member_text(*saved, "id")},
                                            {"to", email.to},
                                            {"subject", email.subject},
                                            {"body", email.body}}}};
}

}  // namespace vantrel::nodes
