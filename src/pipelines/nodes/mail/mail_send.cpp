/*
 * Writes new emails, replies, forwards and drafts from a node's settings and input. The write_
 * functions hold the order of steps and reach the mailbox through the function table of a
 * MailWriter; kImapWriter fills that table for IMAP accounts, and the run_ functions at the end
 * pass it in. Sending, replying and forwarding check that the message can be built, then go
 * through confirm_send, and only then hand the confirmed email to the writer. For IMAP that ends
 * in send_mail_message, which sends and then sees to the copy in the sent folder. Drafts skip the
 * confirmation and are stored instead of sent.
 */
#include "pipelines/nodes/mail/mail_send.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/nodes/mail/addresses.hpp"
#include "pipelines/nodes/mail/locate_email.hpp"
#include "pipelines/nodes/mail/mail_changes.hpp"
#include "pipelines/nodes/mail/mailbox_calls.hpp"
#include "pipelines/nodes/mail/replies.hpp"
#include "pipelines/nodes/mail/send_confirm.hpp"

namespace vantrel::nodes {
namespace {

// The doubled backslash is C++ escaping: the values are \Sent and \Drafts, written like IMAP
// special-use attributes, not like folder names a user would see.
constexpr char kMailSentFolder[] = "\\Sent";
constexpr char kMailDraftsFolder[] = "\\Drafts";

}  // namespace

std::string rendered_mail_setting(const Json& settings, std::string_view key, const Json& input) {
  return render_template(member_text(settings, key), input);
}

// Only the five rendered fields are set; the rest, such as in_reply_to, keep their defaults, so
// the result is a fresh email and not an answer.
OutgoingEmail send_email_from_settings(const Json& settings, const Json& input) {
  return OutgoingEmail{.to = rendered_mail_setting(settings, "to", input),
                       .cc = rendered_mail_setting(settings, "cc", input),
                       .bcc = rendered_mail_setting(settings, "bcc", input),
                       .subject = rendered_mail_setting(settings, "subject", input),
                       .body = rendered_mail_setting(settings, "body", input)};
}

// Collects the delivery addresses in the order To, Cc, Bcc, dropping repeats without regard to
// ASCII case. The first spelling wins: To "A, b" with Cc "B, c" gives A, b, c. Bcc has to be
// included because its header is cut from the text that is sent, which leaves the envelope as the
// only place naming those people.
std::vector<std::string> mail_envelope_recipients(const OutgoingEmail& email) {
  std::vector<std::string> recipients;
  std::vector<std::string> seen;
  for (const std::string* list : {&email.to, &email.cc, &email.bcc}) {
    for (auto& address : parse_address_list(*list)) {
      std::string lowered = ascii_lower(address);
      if (std::find(seen.begin(), seen.end(), lowered) != seen.end()) continue;
      seen.push_back(std::move(lowered));
      recipients.push_back(std::move(address));
    }
  }
  return recipients;
}

// Copies a message without its Bcc header, including the header's continuation lines. The body is
// copied unchanged, even if one of its lines starts with "bcc:".
std::string mail_without_bcc(std::string_view text) {
  const auto blank = text.find("\r\n\r\n");
  // The 2 added keeps the line break of the last header inside the header part and leaves the
  // blank line to the rest. For "A: 1\r\n\r\nHi", blank is 4 and header_end is 6, so "\r\nHi" is
  // copied as it stands. Without a blank line the whole text counts as headers.
  const std::size_t header_end = blank == std::string_view::npos ? text.size() : blank + 2;
  std::string out;
  out.reserve(text.size());
  bool dropping = false;
  for (std::size_t at = 0; at < header_end;) {
    auto end = text.find("\r\n", at);
    // The end includes the line break and never passes header_end. It is also always greater than
    // at, so the loop moves forward even when the last line has no break.
    end = end == std::string_view::npos || end + 2 > header_end ? header_end : end + 2;
    const std::string_view line = text.substr(at, end - at);
    const bool folded = line.starts_with(' ') || line.starts_with('\t');
    // A line starting with a space or tab continues the header above it, so it keeps that header's
    // decision; only an unfolded line makes a new one.
    if (!folded) dropping = ascii_lower(line.substr(0, 4)) == "bcc:";
    if (!dropping) out += line;
    at = end;
  }
  out += text.substr(header_end);
  return out;
}

namespace {

// The account's own address, which mail goes out from.
std::expected<std::string, StepError> mail_sender_address(PipelineHost& host, std::string_view account) {
  // Two layers are unpacked here: the call itself may fail, and a successful call may still bring
  // no address. The address goes into the envelope, the headers and the message id, so anything
  // but a plain address stops the step.
  auto address = mail_account_address(host, account);
  if (!address) return std::unexpected(mail_step_error(std::move(address.error())));
  if (!*address || !is_plain_address(**address)) return std::unexpected(step_problem(kMailUnexpectedAnswer));
  return std::move(**address);
}

// Tells where the sent copy ended up; a warning is set only together with "none".
struct MailSentCopy {
  std::string where;  // "server", "vantrel" or "none"
  std::optional<std::string> warning;
};

// Makes sure the sent folder holds a copy without storing a second one where the server files its
// own. It runs after the email has gone out, so its failures come back as a warning and not as a
// step error.
MailSentCopy keep_mail_sent_copy(PipelineHost& host, std::string_view account, const std::string& message_id,
                        const std::string& full) {
  auto first = search_message_id(host, account, kMailSentFolder, message_id);
  // If the first search fails, nothing is stored, since it is unknown whether the server already
  // has a copy.
  if (!first) return {"none", fmt::format(kMailNoSentCopy, first.error().message)};
  if (!first->empty()) return {"server", std::nullopt};
  // A server may file its copy a little after accepting the email, so one pause and a second
  // search come before storing one.
  host.sleep(kSentCopyWait);
  auto second = search_message_id(host, account, kMailSentFolder, message_id);
  if (second && !second->empty()) return {"server", std::nullopt};
  // Stores the full text, not the one stripped for sending, so a Bcc header stays visible to the
  // sender. The \Seen flag keeps the copy from showing up as unread.
  auto stored = mail_change(host, account, mailbox::Append{kMailSentFolder, {"\\Seen"}, full});
  if (!stored) return {"none", fmt::format(kMailNoSentCopy, stored.error().message)};
  return {"vantrel", std::nullopt};
}

}  // namespace

// Builds the message only to learn whether it can be built and discards the text, so a bad field
// is reported before confirmation or any sending.
std::expected<void, StepError> check_mail_message(const OutgoingEmail& email) {
  auto built = build_plain_message(email);
  if (!built) return std::unexpected(step_problem(std::move(built.error())));
  return {};
}

// Changes nothing unless there is a reason and the outcome is an output holding a JSON object;
// other outcomes pass through untouched.
void add_not_looked_up(StepOutput& outcome, const std::optional<std::string>& reason) {
  auto* output = std::get_if<StepOutput::Output>(&outcome.result);
  if (reason && output && output->value.is_object()) output->value["notLookedUp"] = *reason;
}

// Sends one email and reports it. The message id is made first because it goes into the headers
// and is later the key for finding the sent copy. Every failure up to the send call fails the
// step; after it, the result is a success.
std::expected<StepOutput, StepError> send_mail_message(PipelineHost& host, std::string_view account,
                                                       std::uint64_t attempt_ms, const OutgoingEmail& email,
                                                       const MessageBuilder& builder, const Json& extra) {
  auto from = mail_sender_address(host, account);
  if (!from) return std::unexpected(std::move(from.error()));
  const std::string message_id = new_message_id(*from);
  auto text = builder(email);
  if (!text) return std::unexpected(step_problem(std::move(text.error())));
  const std::string full = origin_headers(*text, *from, static_cast<std::int64_t>(attempt_ms), message_id);
  // Bcc recipients are in the envelope list while the text goes without their header, so they get
  // the email unseen by the others.
  auto sent = mail_change(host, account, mailbox::Send{*from, mail_envelope_recipients(email), mail_without_bcc(full)});
  if (!sent) return std::unexpected(mail_step_error(std::move(sent.error())));

  const MailSentCopy copy = keep_mail_sent_copy(host, account, message_id, full);
  Json output = {{"sent", true},
                 {"to", email.to},
                 {"cc", email.cc},
                 {"subject", email.subject},
                 {"messageId", message_id},
                 {"sentCopy", copy.where}};
  // Extra members are written over the standard ones, so a key such as "to" in extra would replace
  // the value above; the warning is added last and wins over both.
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) output[key] = value;
  }
  if (copy.warning) output["warning"] = *copy.warning;
  return StepOutput{StepOutput::Output{std::move(output)}};
}

MailText forward_message_text(const OutgoingEmail& email, std::string_view forwarded, std::string_view boundary) {
  return forward_as_attachment(email, forwarded, boundary);
}

std::expected<void, StepError> append_draft(PipelineHost& host, std::string_view account, std::string message) {
  auto stored = mail_change(host, account, mailbox::Append{kMailDraftsFolder, {"\\Draft", "\\Seen"}, std::move(message)});
  if (!stored) return std::unexpected(mail_step_error(std::move(stored.error())));
  return {};
}

// Sorts a lookup result into three cases: found gives an empty optional, a failure in a real run
// is an error, and a failure in a dry run becomes a text, so that the preview can still be shown
// with the reason beside it.
std::expected<std::optional<std::string>, StepError> found_before_sending(const RunContext& context,
                                                                         std::expected<void, StepError> found) {
  if (found) return std::nullopt;
  if (!context.dry_run) return std::unexpected(std::move(found.error()));
  return std::move(found.error().message);
}

std::expected<std::optional<std::string>, StepError> locate_before_sending(const MailWriter& writer,
                                                                          RunContext& context, const Json& input) {
  return found_before_sending(context, writer.locate(*context.host, *context.account, input));
}

std::expected<StepOutput, StepError> write_mail_send(const MailWriter& writer, RunContext& context,
                                                     const Json& settings, const Json& input) {
  if (!has_mail_account(context)) return std::unexpected(step_problem(writer.no_account));
  OutgoingEmail email = send_email_from_settings(settings, input);
  if (auto checked = check_mail_message(email); !checked) return std::unexpected(checked.error());
  // The email is moved into the decision, so the code below must read the confirmed one; that is a
  // reference into decision, which has to stay alive until the send returns.
  SendDecision decision = confirm_send(context, settings, "Send this email?", std::move(email));
  if (auto done = finished_send(decision)) return std::move(*done);
  const OutgoingEmail& confirmed = std::get<SendDecision::Send>(decision.value).email;
  return writer.send(context, confirmed, build_plain_message, Json::object());
}

// Follows the order of a new send, with two more conditions: the input must hold an email, and the
// body must contain more than white space.
std::expected<StepOutput, StepError> write_mail_reply(const MailWriter& writer, RunContext& context,
                                                      const Json& settings, const Json& input) {
  if (!has_mail_account(context)) return std::unexpected(step_problem(writer.no_account));
  if (!writer.has_email(input)) return std::unexpected(step_problem(writer.no_email));
  OutgoingEmail email = reply_email_from_input(input, settings);
  if (trim_unicode_space(email.body).empty()) return std::unexpected(step_problem(kMailReplyEmpty));
  if (auto checked = check_mail_message(email); !checked) return std::unexpected(checked.error());
  SendDecision decision = confirm_send(context, settings, "Send this reply?", std::move(email));
  if (auto done = finished_send(decision)) return std::move(*done);
  const OutgoingEmail& confirmed = std::get<SendDecision::Send>(decision.value).email;
  auto sent = writer.send(context, confirmed, build_plain_message, Json{{"inReplyTo", confirmed.in_reply_to}});
  // Returning here keeps the original from being marked as answered when the reply did not go out.
  if (!sent) return sent;
  // Marking it answered is a courtesy: the reply went out either way.
  writer.mark_answered(*context.host, *context.account, input);
  return sent;
}

// Looks the original up before confirm_send, so a missing email ends a real run early, but fetches
// its text only afterwards, so a run that finishes without sending downloads nothing.
std::expected<StepOutput, StepError> write_mail_forward(const MailWriter& writer, RunContext& context,
                                                        const Json& settings, const Json& input) {
  if (!has_mail_account(context)) return std::unexpected(step_problem(writer.no_account));
  OutgoingEmail email{.to = rendered_mail_setting(settings, "to", input),
                      .subject = forward_subject(member_text(input, "subject")),
                      .body = rendered_mail_setting(settings, "note", input)};
  if (auto checked = check_mail_message(email); !checked) return std::unexpected(checked.error());
  if (!writer.has_email(input)) return std::unexpected(step_problem(writer.no_email));
  PipelineHost& host = *context.host;
  auto not_looked_up = locate_before_sending(writer, context, input);
  if (!not_looked_up) return std::unexpected(std::move(not_looked_up.error()));
  SendDecision decision = confirm_send(context, settings, "Forward this email?", std::move(email));
  if (auto done = finished_send(decision)) {
    add_not_looked_up(*done, *not_looked_up);
    return std::move(*done);
  }
  const OutgoingEmail& confirmed = std::get<SendDecision::Send>(decision.value).email;
  auto forwarded = writer.fetch(host, *context.account, input);
  if (!forwarded) return std::unexpected(std::move(forwarded.error()));
  // Made once outside the lambda, so building the message again would give the same boundary. The
  // lambda holds references to this and to the fetched text, so it must be called before this
  // function returns.
  const std::string boundary = random_mime_boundary();
  const Json* message_id = find_member(input, "messageId");
  return writer.send(
      context, confirmed, [&](const OutgoingEmail& e) { return forward_message_text(e, *forwarded, boundary); },
      Json{{"forwarded", message_id ? *message_id : Json()}});
}

// Mode "new" renders the settings; any other value, or none, drafts a reply and so needs an email
// in the input.
std::expected<StepOutput, StepError> write_mail_draft(const MailWriter& writer, RunContext& context,
                                                      const Json& settings, const Json& input) {
  if (!has_mail_account(context)) return std::unexpected(step_problem(writer.no_account));
  OutgoingEmail email;
  if (member_text(settings, "mode") == "new") {
    email.to = rendered_mail_setting(settings, "to", input);
    email.subject = rendered_mail_setting(settings, "subject", input);
    email.body = rendered_mail_setting(settings, "body", input);
  } else {
    if (!writer.has_email(input)) return std::unexpected(step_problem(kMailNothingToReplyTo));
    email = reply_email_from_input(input, settings);
  }
  if (auto checked = check_mail_message(email); !checked) return std::unexpected(checked.error());
  // A missing practice setting compares unequal to true and so counts as off.
  const bool practice = bool_member(settings, "practice") == true;
  if (context.dry_run || practice) {
    // Exactly one of the two marks is true: with a dry run and practice both on, dryRun is true
    // and practice false. The mailbox is not contacted on this path.
    return StepOutput{StepOutput::Output{
        Json{{"dryRun", context.dry_run}, {"practice", !context.dry_run}, {"wouldSave", outgoing_email_json(email)}}}};
  }
  PipelineHost& host = *context.host;
  auto from = writer.sender_address(host, *context.account);
  if (!from) return std::unexpected(std::move(from.error()));
  const std::string message_id = new_message_id(*from);
  auto text = build_plain_message(email);
  if (!text) return std::unexpected(step_problem(std::move(text.error())));
  auto saved = writer.save_draft(host, *context.account,
                                 origin_headers(*text, *from, static_cast<std::int64_t>(context.attempt_ms), message_id));
  if (!saved) return std::unexpected(std::move(saved.error()));
  return StepOutput{StepOutput::Output{Json{
      {"saved", true}, {"messageId", message_id}, {"to", email.to}, {"subject", email.subject}, {"body", email.body}}}};
}

namespace {

// An input counts as an email when it has a "folder" member; whether that email still exists is
// left to locate_email.
bool imap_email_in(const Json& input) { return find_member(input, "folder") != nullptr; }

std::expected<StepOutput, StepError> imap_send(RunContext& context, const OutgoingEmail& email,
                                               const MessageBuilder& builder, const Json& extra) {
  return send_mail_message(*context.host, *context.account, context.attempt_ms, email, builder, extra);
}

std::expected<void, StepError> imap_locate(PipelineHost& host, std::string_view account, const Json& input) {
  auto found = locate_email(host, account, input);
  if (!found) return std::unexpected(std::move(found.error()));
  return {};
}

// Looks the email up again and ignores both a failed lookup and a failed flag change, since the
// caller has already sent the reply.
void imap_mark_answered(PipelineHost& host, std::string_view account, const Json& input) {
  if (auto found = locate_email(host, account, input)) (void)store_mail_flags(host, account, *found, "\\Answered", true);
}

// Designated initializers must follow the order in which MailWriter declares its members, so a new
// entry has to go in at the matching place.
const MailWriter kImapWriter{
    .no_account = kMailNoMailbox,
    .no_email = kMailNoEmailHere,
    .has_email = imap_email_in,
    .send = imap_send,
    .locate = imap_locate,
    .fetch = fetch_email_text,
    .mark_answered = imap_mark_answered,
    .sender_address = mail_sender_address,
    .save_draft = append_draft,
};

}  // namespace

// This and the three functions below bind the shared steps to the IMAP writer, giving them the
// three-argument form of a node operation.
std::expected<StepOutput, StepError> run_mail_send(RunContext& context, const Json& settings, const Json& input) {
  return write_mail_send(kImapWriter, context, settings, input);
}

std::expected<StepOutput, StepError> run_mail_reply(RunContext& context, const Json& settings, const Json& input) {
  return write_mail_reply(kImapWriter, context, settings, input);
}

std::expected<StepOutput, StepError> run_mail_forward(RunContext& context, const Json& settings, const Json& input) {
  return write_mail_forward(kImapWriter, context, settings, input);
}

std::expected<StepOutput, StepError> run_mail_draft(RunContext& context, const Json& settings, const Json& input) {
  return write_mail_draft(kImapWriter, context, settings, input);
}

}  // namespace vantrel::nodes
