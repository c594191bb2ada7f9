// Sending, replying, forwarding and drafts through Graph. Outlook writes
// the message itself from what these send (and quotes the original of a
// reply or forward below the text), so no message text is built here; the
// header checks still run first, so a bad address stops the step before
// anyone is asked.
#include "pipelines/nodes/outlook/outlook_actions.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/mail/list_send.hpp"
#include "pipelines/nodes/mail/mail_send.hpp"
#include "pipelines/nodes/mail/replies.hpp"
#include "pipelines/nodes/mail/send_confirm.hpp"
#include "pipelines/nodes/microsoft/graph.hpp"
#include "pipelines/nodes/outlook/outlook_kinds.hpp"
#include "pipelines/nodes/outlook/outlook_mail.hpp"

namespace vantrel::nodes {
namespace {

// Exchange Online takes at most 30 messages a minute from one mailbox.
constexpr std::chrono::milliseconds kOutlookListPause{2000};

// Leaves the key out altogether when there is nobody to list. An email without Cc therefore has no
// "ccRecipients" member at all, not an empty one.
void put_recipients(Json& message, std::string_view key, std::string_view addresses) {
  Json recipients = graph_recipients(addresses);
  if (!recipients.empty()) message[key] = std::move(recipients);
}

// A message of its own, as sendMail and a new draft take it.
Json graph_message(const OutgoingEmail& email) {
  // The content type is "text", so the body is shown as typed: "<b>" stays four visible characters
  // of punctuation and letter minus none, never bold.
  Json message{{"subject", email.subject}, {"body", {{"contentType", "text"}, {"content", email.body}}}};
  put_recipients(message, "toRecipients", email.to);
  put_recipients(message, "ccRecipients", email.cc);
  put_recipients(message, "bccRecipients", email.bcc);
  return message;
}

// What a reply keeps of the message the user approved; Outlook adds the rest.
Json graph_reply_message(const OutgoingEmail& email) {
  // To and Cc are written even when empty, unlike in graph_message: a Cc the user cleared goes out
  // as an empty list, where a missing key would not say that it had been cleared. The text isn't
  // here because it travels as "comment" beside this message, and Graph refuses a reply that has
  // both a comment and a message body.
  Json message{{"subject", email.subject},
               {"toRecipients", graph_recipients(email.to)},
               {"ccRecipients", graph_recipients(email.cc)}};
  put_recipients(message, "bccRecipients", email.bcc);
  return message;
}

// The path is joined to the base as it stands, so it must begin with a slash, as "/me/sendMail"
// does. The account isn't part of the request; it is given to request_json separately.
HttpRequest graph_post(std::string_view path, Json body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(kGraphBase) + std::string(path);
  request.body = JsonBody{std::move(body)};
  return request;
}

// A write that may have been carried out before it failed says so; the host
// has marked it, so it is never made again. A 404 of a write about an email
// says the email is gone; one of a new message (a send, a new draft) is about
// the mailbox, and Graph's own sentence says what.
StepError outlook_write_error(HttpError error, const char* maybe, bool about_an_email) {
  // This test comes first, so an email that is gone is reported as gone even if the error is also
  // marked as possibly carried out. Otherwise a marked error gets the caller's "maybe" text, and
  // an unmarked one keeps the message it came with.
  if (error.status == 404 && about_an_email) return outlook_email_error(std::move(error));
  if (error.may_have_acted) error.message = maybe;
  return http_error_to_step_error(std::move(error));
}

// The one way out for writes in this code, so each failure passes through outlook_write_error. The
// last argument is false by default, which suits sendMail and new drafts; outlook_write_about
// passes true because its address names an existing email.
std::expected<Json, StepError> outlook_write(PipelineHost& host, const std::string& account, HttpRequest request,
                                             const char* maybe, bool about_an_email = false) {
  auto answer = request_json(host, account, std::move(request));
  if (!answer) return std::unexpected(outlook_write_error(std::move(answer.error()), maybe, about_an_email));
  return std::move(*answer);
}

std::expected<Json, StepError> outlook_write_about(PipelineHost& host, const std::string& account,
                                                   std::string_view id, std::string_view tail, Json body,
                                                   const char* maybe) {
  // The request can fail to be built from the ID, and then the step ends before anything reaches
  // Graph. The tail is the action on that email, for example "/reply".
  auto request = outlook_message_request("POST", id, tail);
  if (!request) return std::unexpected(std::move(request.error()));
  request->body = JsonBody{std::move(body)};
  return outlook_write(host, account, std::move(*request), maybe, true);
}

// Built from the email and not from Graph's answer, because sendMail accepts a message without
// returning it. Bcc addresses are left out of the result, so later steps don't see them.
Json sent_output(const OutgoingEmail& email) {
  return Json{{"sent", true}, {"to", email.to}, {"cc", email.cc}, {"subject", email.subject}};
}

std::expected<Json, StepError> outlook_send_mail(PipelineHost& host, const std::string& account,
                                                 const OutgoingEmail& email) {
  // The answer is checked for failure and otherwise dropped. Single sends and list sends both come
  // through here, so they report the same result and the same "maybe sent" text.
  auto sent = outlook_write(host, account,
                            graph_post("/me/sendMail", Json{{"message", graph_message(email)}, {"saveToSentItems", true}}),
                            kOutlookMaybeSent);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return sent_output(email);
}

// The message as approved; the user may have changed an address into something that isn't one.
std::expected<OutgoingEmail, StepError> approved_email(SendDecision& decision) {
  // Call this only after finished_send has given nothing: std::get throws if the decision doesn't
  // hold a Send. The email is moved out, so the decision can't be used for it again.
  OutgoingEmail email = std::get<SendDecision::Send>(std::move(decision.value)).email;
  if (auto checked = check_mail_message(email); !checked) return std::unexpected(checked.error());
  return email;
}

// The ID and link come from Graph, the rest from the email as it was posted. For a reply draft the
// body is thus the user's own text, without the original that Outlook quotes below it.
Json draft_output(const Json& saved, const OutgoingEmail& email) {
  return Json{{"draftId", member_text(saved, "id")},
              {"to", email.to},
              {"subject", email.subject},
              {"body", email.body},
              {"link", member_text(saved, "webLink")}};
}

// Reached in a dry run or with the practice setting on, and exactly one of the two flags is true.
// A dry run with practice also on gives dryRun true and practice false: the dry run wins.
StepOutput draft_preview(const RunContext& context, const OutgoingEmail& email) {
  return StepOutput{StepOutput::Output{
      Json{{"dryRun", context.dry_run}, {"practice", !context.dry_run}, {"wouldSave", outgoing_email_json(email)}}}};
}

}  // namespace

// The run functions below call this first because they then dereference the account without
// another test. An account that is set but blank counts as none.
bool has_outlook_account(const RunContext& context) { return context.account && !context.account->empty(); }

StepError outlook_email_error(HttpError error) {
  if (error.status == 404) return step_problem(kOutlookEmailGone);
  return http_error_to_step_error(std::move(error));
}

std::expected<StepOutput, StepError> outlook_send_run(RunContext& context, const Json& settings, const Json& input) {
  if (!has_outlook_account(context)) return std::unexpected(step_problem(kOutlookActionNoAccount));
  PipelineHost& host = *context.host;
  const std::string account = *context.account;
  if (member_text(settings, "sendTo") == "list") {
    // The settings and input go over unrendered, and each finished email comes back through the
    // callback. It holds host and account by reference, so it must not be kept beyond this call. A
    // pause of 2000 ms allows 60,000 / 2000 = 30 sends a minute, the mailbox's limit.
    return send_to_email_list(context, settings, input,
                              ListSender{.send = [&](const OutgoingEmail& email) {
                                           return outlook_send_mail(host, account, email);
                                         },
                                         .pause = kOutlookListPause});
  }
  OutgoingEmail email = send_email_from_settings(settings, input);
  if (auto checked = check_mail_message(email); !checked) return std::unexpected(checked.error());
  // The email is moved into the question, so from here on the decision holds the only usable copy.
  // What is sent must come from approved_email, since the user may have edited it.
  SendDecision decision = confirm_send(context, settings, "Send this email?", std::move(email));
  // A result here means the step is over without a send from this function, so it has to be
  // returned before approved_email is called.
  if (auto done = finished_send(decision)) return std::move(*done);
  auto approved = approved_email(decision);
  if (!approved) return std::unexpected(std::move(approved.error()));
  auto sent = outlook_send_mail(host, account, *approved);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return StepOutput{StepOutput::Output{std::move(*sent)}};
}

std::expected<StepOutput, StepError> outlook_reply_run(RunContext& context, const Json& settings, const Json& input) {
  if (!has_outlook_account(context)) return std::unexpected(step_problem(kOutlookActionNoAccount));
  auto id = outlook_email_id_from_input(input);
  if (!id) return std::unexpected(std::move(id.error()));
  OutgoingEmail email = reply_email_from_input(input, settings);
  // Text of nothing but spaces counts as empty, so a body that rendered to blanks stops here,
  // before the lookup and the question.
  if (trim_unicode_space(email.body).empty()) return std::unexpected(step_problem(kMailReplyEmpty));
  if (auto checked = check_mail_message(email); !checked) return std::unexpected(checked.error());
  // An email that is gone isn't replied to, nor is the user asked to.
  auto not_looked_up = found_before_sending(context, outlook_find_email(*context.host, *context.account, *id));
  // An error ends the step. Otherwise the value is a note about the lookup, kept so that
  // add_not_looked_up can attach it to a result that ends without sending. After a real send it
  // isn't needed, as a missing email would have failed the write itself.
  if (!not_looked_up) return std::unexpected(std::move(not_looked_up.error()));
  SendDecision decision =
      confirm_send(context, settings, "Send this reply?", std::move(email), outlook_approval_link(input));
  if (auto done = finished_send(decision)) {
    add_not_looked_up(*done, *not_looked_up);
    return std::move(*done);
  }
  auto approved = approved_email(decision);
  if (!approved) return std::unexpected(std::move(approved.error()));
  // Outlook keeps the reply in the email's conversation and quotes it below the text.
  const bool everyone = bool_member(settings, "replyAll") == true;
  auto sent = outlook_write_about(*context.host, *context.account, *id, everyone ? "/replyAll" : "/reply",
                                  Json{{"comment", approved->body}, {"message", graph_reply_message(*approved)}},
                                  kOutlookMaybeSent);
  if (!sent) return std::unexpected(std::move(sent.error()));
  Json output = sent_output(*approved);
  // Taken from the approved email, not from the ID used in the request address, so the two need
  // not be the same text.
  output["inReplyTo"] = approved->in_reply_to;
  return StepOutput{StepOutput::Output{std::move(output)}};
}

std::expected<StepOutput, StepError> outlook_forward_run(RunContext& context, const Json& settings,
                                                         const Json& input) {
  if (!has_outlook_account(context)) return std::unexpected(step_problem(kOutlookActionNoAccount));
  // Cc and Bcc start empty, as the step has no settings for them; they are still passed on below
  // in case the approved email has some. The note may be empty, because the forwarded email is
  // content enough.
  OutgoingEmail email{.to = rendered_mail_setting(settings, "to", input),
                      .subject = forward_subject(member_text(input, "subject")),
                      .body = rendered_mail_setting(settings, "body", input)};
  if (auto checked = check_mail_message(email); !checked) return std::unexpected(checked.error());
  auto id = outlook_email_id_from_input(input);
  if (!id) return std::unexpected(std::move(id.error()));
  PipelineHost& host = *context.host;
  auto not_looked_up = found_before_sending(context, outlook_find_email(host, *context.account, *id));
  if (!not_looked_up) return std::unexpected(std::move(not_looked_up.error()));
  SendDecision decision =
      confirm_send(context, settings, "Forward this email?", std::move(email), outlook_approval_link(input));
  if (auto done = finished_send(decision)) {
    add_not_looked_up(*done, *not_looked_up);
    return std::move(*done);
  }
  auto approved = approved_email(decision);
  if (!approved) return std::unexpected(std::move(approved.error()));
  // Outlook forwards the email whole, attachments included.
  Json message{{"subject", approved->subject}};
  // To is missing from this message on purpose: it goes beside it in the request, and Graph
  // refuses a forward that names the recipients in both places.
  put_recipients(message, "ccRecipients", approved->cc);
  put_recipients(message, "bccRecipients", approved->bcc);
  auto sent = outlook_write_about(
      host, *context.account, *id, "/forward",
      Json{{"comment", approved->body}, {"toRecipients", graph_recipients(approved->to)}, {"message", message}},
      kOutlookMaybeSent);
  if (!sent) return std::unexpected(std::move(sent.error()));
  Json output = sent_output(*approved);
  // A missing messageId gives null and not an error: the email has been forwarded by now, and
  // failing the step would say otherwise.
  const Json* message_id = find_member(input, "messageId");
  output["forwarded"] = message_id != nullptr ? *message_id : Json();
  return StepOutput{StepOutput::Output{std::move(output)}};
}

std::expected<StepOutput, StepError> outlook_draft_run(RunContext& context, const Json& settings, const Json& input) {
  if (!has_outlook_account(context)) return std::unexpected(step_problem(kOutlookActionNoAccount));
  PipelineHost& host = *context.host;
  const std::string account = *context.account;
  // Anything but "new", a missing mode included, is treated as a reply draft and needs an email in
  // the input. Neither mode asks the user first, since a draft isn't sent.
  if (member_text(settings, "mode") == "new") {
    if (member_text(settings, "sendTo") == "list") {
      // The callback returns Graph's raw answer, not draft_output's shape. Dry run and practice
      // aren't tested on this path; the context and settings are handed over with the call.
      return draft_to_email_list(context, settings, input, DraftMaker{.save = [&](const OutgoingEmail& email) {
                                   return outlook_write(host, account, graph_post("/me/messages", graph_message(email)),
                                                        kOutlookMaybeSaved);
                                 }});
    }
    OutgoingEmail email{.to = rendered_mail_setting(settings, "to", input),
                        .subject = rendered_mail_setting(settings, "subject", input),
                        .body = rendered_mail_setting(settings, "body", input)};
    if (auto checked = check_mail_message(email); !checked) return std::unexpected(checked.error());
    // Must stay ahead of the write, or a dry run would leave a real draft in the mailbox. The
    // address check comes earlier still, so a preview fails on a bad address just as a real run
    // does.
    if (context.dry_run || bool_member(settings, "practice") == true) return draft_preview(context, email);
    auto saved = outlook_write(host, account, graph_post("/me/messages", graph_message(email)), kOutlookMaybeSaved);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return StepOutput{StepOutput::Output{draft_output(*saved, email)}};
  }
  auto id = outlook_email_id_from_input(input);
  if (!id) return std::unexpected(std::move(id.error()));
  OutgoingEmail email = reply_email_from_input(input, settings);
  if (auto checked = check_mail_message(email); !checked) return std::unexpected(checked.error());
  // The lookup is made before the preview test, so it also happens in a dry run, and an email
  // reported as gone ends the step instead of showing a draft that couldn't be made.
  auto not_looked_up = found_before_sending(context, outlook_find_email(host, account, *id));
  if (!not_looked_up) return std::unexpected(std::move(not_looked_up.error()));
  if (context.dry_run || bool_member(settings, "practice") == true) {
    StepOutput preview = draft_preview(context, email);
    add_not_looked_up(preview, *not_looked_up);
    return preview;
  }
  const bool everyone = bool_member(settings, "replyAll") == true;
  // These two calls save the reply without sending it and answer with the new draft, which is
  // where draft_output finds the ID and link. The email was never moved, so it can still be read
  // afterwards.
  auto saved = outlook_write_about(host, account, *id, everyone ? "/createReplyAll" : "/createReply",
                                   Json{{"comment", email.body}, {"message", graph_reply_message(email)}},
                                   kOutlookMaybeSaved);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return StepOutput{StepOutput::Output{draft_output(*saved, email)}};
}

}  // namespace vantrel::nodes
