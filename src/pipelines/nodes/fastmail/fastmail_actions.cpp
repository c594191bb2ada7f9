/*
 * Runs the Fastmail action steps: sending, replying, forwarding, drafting, marking read, flagging,
 * moving, archiving and saving attachments. The four writing steps hand one table of callbacks to
 * the shared mail writer. The keyword and move steps check the account and the input's jmapId
 * here, look the email up, then either describe the change (dry run) or apply it as a JMAP update,
 * using the id the lookup returned rather than the one in the input. Failures come back as
 * StepError values, with HTTP errors converted on the way.
 */
#include "pipelines/nodes/fastmail/fastmail_actions.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/fastmail/fastmail_checks.hpp"
#include "pipelines/nodes/fastmail/fastmail_send.hpp"
#include "pipelines/nodes/jmap/jmap_mailboxes.hpp"
#include "pipelines/nodes/mail/locate_email.hpp"
#include "pipelines/nodes/mail/mail_attachments.hpp"
#include "pipelines/nodes/mail/mail_changes.hpp"
#include "pipelines/nodes/mail/mail_kinds.hpp"
#include "pipelines/nodes/mail/mail_send.hpp"
#include "pipelines/nodes/mail/mailbox_calls.hpp"

namespace vantrel::nodes {
namespace {

// Indexed by the numeric value of JmapKeyword, so the order must match the enum: flagged = 1 picks
// "$flagged". A new enumerator needs its entry here too, or the index runs past the end.
constexpr std::array<std::string_view, 3> kJmapKeywordNames = {"$seen", "$flagged", "$answered"};

// Tests the shape only, without a request: a missing jmapId, a number, null or an empty string all
// count as no email.
bool fastmail_email_in(const Json& input) {
  const Json* id = find_member(input, "jmapId");
  return id && id->is_string() && !id->get_ref<const std::string&>().empty();
}

// Drops the id it finds, so the caller learns only whether the lookup worked and, if not, why.
std::expected<void, StepError> fastmail_locate(PipelineHost& host, std::string_view account, const Json& input) {
  auto found = fastmail_email_from_input(JmapRequester{host, std::string(account)}, input);
  if (!found) return std::unexpected(std::move(found.error()));
  return {};
}

// Best effort: a failed lookup skips the update and a failed update is dropped, so neither one
// reaches the caller.
void fastmail_mark_answered(PipelineHost& host, std::string_view account, const Json& input) {
  const JmapRequester requester{host, std::string(account)};
  if (auto found = fastmail_email_from_input(requester, input)) {
    (void)set_jmap_keyword(requester, *found, JmapKeyword::answered, true);
  }
}

std::expected<std::string, StepError> fastmail_from(PipelineHost& host, std::string_view account) {
  return fastmail_sender_address(JmapRequester{host, std::string(account)});
}

std::expected<void, StepError> fastmail_save_draft(PipelineHost& host, std::string_view account,
                                                   std::string message) {
  return jmap_import_draft(JmapRequester{host, std::string(account)}, std::move(message));
}

// The callbacks defined here take host and account per call and keep nothing between calls, so one
// constant table serves all four writing steps, whichever account they run with.
const MailWriter kFastmailWriter{
    .no_account = kFastmailNoAccount,
    .no_email = kFastmailNoEmailHere,
    .has_email = fastmail_email_in,
    .send = fastmail_send,
    .locate = fastmail_locate,
    .fetch = fetch_fastmail_raw_email,
    .mark_answered = fastmail_mark_answered,
    .sender_address = fastmail_from,
    .save_draft = fastmail_save_draft,
};

bool has_fastmail_account(const RunContext& context) { return has_mail_account(context); }

// A failed lookup is part of the preview, not an error. {"wouldMoveTo": "Bills"} gains "dryRun":
// true, and "notLookedUp" with the message only when the lookup failed.
Json fastmail_preview(Json output, const std::expected<std::string, StepError>& found) {
  output["dryRun"] = true;
  if (!found) output["notLookedUp"] = found.error().message;
  return output;
}

enum class FastmailChange { flag, read };

// The account check must come first, because the requester dereferences context.host and
// context.account.
std::expected<StepOutput, StepError> set_fastmail_keyword_action(RunContext& context, const Json& input,
                                                                 FastmailChange which, bool value) {
  if (!has_fastmail_account(context)) return std::unexpected(step_problem(kFastmailNoAccount));
  if (!fastmail_email_in(input)) return std::unexpected(step_problem(kFastmailNoEmailHere));
  const JmapRequester requester{*context.host, *context.account};
  const auto found = fastmail_email_from_input(requester, input);
  // A failed lookup ends a real run, while a dry run goes on and reports it. Past the dry-run
  // return below, found is sure to hold an id, which is what makes *found valid.
  if (!found && !context.dry_run) return std::unexpected(found.error());
  // The read choice is reported as its opposite: value true gives {"unread": false}. A flag change
  // sets both of its fields to the same value.
  const Json change =
      which == FastmailChange::flag ? Json{{"starred", value}, {"flagged", value}} : Json{{"unread", !value}};
  if (context.dry_run) return StepOutput{StepOutput::Output{fastmail_preview(Json{{"wouldChange", change}}, found)}};
  const JmapKeyword keyword = which == FastmailChange::flag ? JmapKeyword::flagged : JmapKeyword::seen;
  if (auto set = set_jmap_keyword(requester, *found, keyword, value); !set) return std::unexpected(set.error());
  // The change is merged into the output only after the update succeeded, so later steps don't see
  // a change that was refused.
  return merge_fields(input, change);
}

std::expected<StepOutput, StepError> move_fastmail_email(RunContext& context, const Json& input,
                                                         const std::string& folder) {
  if (!has_fastmail_account(context)) return std::unexpected(step_problem(kFastmailNoAccount));
  // A folder template can render to nothing, hence the check. Only the test is trimmed: "  " is
  // refused, while " Bills " goes on to the mailbox lookup with its spaces.
  if (trim_unicode_space(folder).empty()) return std::unexpected(step_problem(kMailNoMoveTarget));
  if (!fastmail_email_in(input)) return std::unexpected(step_problem(kFastmailNoEmailHere));
  const JmapRequester requester{*context.host, *context.account};
  const auto found = fastmail_email_from_input(requester, input);
  if (!found && !context.dry_run) return std::unexpected(found.error());
  // The folder itself isn't looked up in a dry run, so the preview can name one the account
  // doesn't have.
  if (context.dry_run) return StepOutput{StepOutput::Output{fastmail_preview(Json{{"wouldMoveTo", folder}}, found)}};
  if (auto moved = move_jmap_email_to_folder(requester, *found, folder); !moved) return std::unexpected(moved.error());
  // One label is enough, because the move leaves the email in the target mailbox alone.
  return merge_fields(input, Json{{"folder", folder}, {"labels", Json::array({folder})}});
}

// Without a saved value the answer is true, so a step left as it is marks as read or flags. Only a
// saved false turns that round.
bool fastmail_wanted(const Json& settings, std::string_view key) { return bool_member(settings, key).value_or(true); }

}  // namespace

// Patches a single keyword by its path, so the email's other keywords stay as they are. Sending a
// whole "keywords" object would replace them.
std::expected<void, StepError> set_jmap_keyword(const JmapRequester& requester, std::string_view email_id,
                                                JmapKeyword keyword, bool on) {
  Json patch = Json::object();
  // In a JMAP patch null removes the key, so turning the flag off sends {"keywords/$flagged":
  // null}. A false wouldn't do, since JMAP keyword values can only be true.
  patch["keywords/" + std::string(kJmapKeywordNames[static_cast<std::size_t>(keyword)])] = on ? Json(true) : Json();
  return jmap_email_update(requester, email_id, std::move(patch));
}

std::expected<void, StepError> move_jmap_email_to_folder(const JmapRequester& requester, std::string_view email_id,
                                                         std::string_view folder) {
  auto session = fastmail_session(requester);
  if (!session) return std::unexpected(http_error_to_step_error(std::move(session.error())));
  auto mailboxes = jmap_mailbox_get(requester, *session);
  if (!mailboxes) return std::unexpected(http_error_to_step_error(std::move(mailboxes.error())));
  const JmapMailbox* target = find_jmap_mailbox(*mailboxes, folder);
  if (!target) return std::unexpected(step_problem(fmt::format(kFastmailNoFolder, folder)));
  // mailboxIds is replaced as a whole, not patched by path, so the email leaves every other
  // mailbox it was in. For a target id "m7" the update is {"mailboxIds": {"m7": true}}.
  Json mailbox_ids = Json::object();
  mailbox_ids[target->id] = true;
  return jmap_email_update(requester, email_id, Json{{"mailboxIds", std::move(mailbox_ids)}});
}

std::expected<std::string, StepError> fetch_fastmail_raw_email(PipelineHost& host, std::string_view account,
                                                               const Json& input) {
  // Checked here as well because run_fastmail_attachments tests only the account before handing
  // this function on.
  if (!fastmail_email_in(input)) return std::unexpected(step_problem(kFastmailNoEmailHere));
  const JmapRequester requester{host, std::string(account)};
  auto id = fastmail_email_from_input(requester, input);
  if (!id) return std::unexpected(std::move(id.error()));
  auto session = fastmail_session(requester);
  if (!session) return std::unexpected(http_error_to_step_error(std::move(session.error())));
  // Asks for the size before the download, so an email that is too big is refused without fetching
  // its text.
  auto emails = jmap_email_get(requester, *session, {*id}, {"blobId", "size"});
  if (!emails) return std::unexpected(http_error_to_step_error(std::move(emails.error())));
  // The email can be deleted between the lookup and this request, and then the list comes back
  // empty.
  if (emails->empty()) return std::unexpected(step_problem(kJmapEmailGone));
  const Json& email = emails->front();
  const Json* size = find_member(email, "size");
  // Unsigned is tested first because is_number_integer is true for unsigned values too. The signed
  // branch compares as signed, so a negative size isn't turned into a huge one. A missing or
  // non-integer size passes, and the download limit decides.
  const bool too_big = size && (size->is_number_unsigned() ? size->get<std::uint64_t>() > kJmapFetchBlobLimit
                                : size->is_number_integer() && size->get<std::int64_t>() > std::int64_t(kJmapFetchBlobLimit));
  if (too_big) {
    return std::unexpected(step_problem(kMailEmailTooBig));
  }
  auto bytes = jmap_download_blob(requester, *session, member_text(email, "blobId"), kJmapFetchBlobLimit);
  // Tested before the general conversion, so an email over the limit gives the same message
  // whether its stated size or the download showed it.
  if (!bytes && bytes.error().too_large) return std::unexpected(step_problem(kMailEmailTooBig));
  if (!bytes) return std::unexpected(http_error_to_step_error(std::move(bytes.error())));
  return std::move(*bytes);
}

std::expected<StepOutput, StepError> run_fastmail_send(RunContext& context, const Json& settings, const Json& input) {
  return write_mail_send(kFastmailWriter, context, settings, input);
}

std::expected<StepOutput, StepError> run_fastmail_reply(RunContext& context, const Json& settings, const Json& input) {
  return write_mail_reply(kFastmailWriter, context, settings, input);
}

std::expected<StepOutput, StepError> run_fastmail_forward(RunContext& context, const Json& settings,
                                                          const Json& input) {
  return write_mail_forward(kFastmailWriter, context, settings, input);
}

std::expected<StepOutput, StepError> run_fastmail_draft(RunContext& context, const Json& settings, const Json& input) {
  return write_mail_draft(kFastmailWriter, context, settings, input);
}

// With "read" set to false this marks the email unread: $seen is removed and the output says
// {"unread": true}.
std::expected<StepOutput, StepError> run_fastmail_mark_read(RunContext& context, const Json& settings,
                                                            const Json& input) {
  return set_fastmail_keyword_action(context, input, FastmailChange::read, fastmail_wanted(settings, "read"));
}

std::expected<StepOutput, StepError> run_fastmail_flag(RunContext& context, const Json& settings, const Json& input) {
  return set_fastmail_keyword_action(context, input, FastmailChange::flag, fastmail_wanted(settings, "flagged"));
}

// The folder is filled in from the input, so one step can move different emails to different
// places.
std::expected<StepOutput, StepError> run_fastmail_move(RunContext& context, const Json& settings, const Json& input) {
  return move_fastmail_email(context, input, render_template(member_text(settings, "folder"), input));
}

// The literal is \Archive with one backslash, the IMAP special-use name. It goes through the same
// lookup as a typed folder, and the output's "folder" and "labels" carry it unchanged.
std::expected<StepOutput, StepError> run_fastmail_archive(RunContext& context, const Json&, const Json& input) {
  return move_fastmail_email(context, input, "\\Archive");
}

std::expected<StepOutput, StepError> run_fastmail_attachments(RunContext& context, const Json& settings,
                                                              const Json& input) {
  if (!has_fastmail_account(context)) return std::unexpected(step_problem(kFastmailNoAccount));
  return save_email_attachments(context, settings, input, fetch_fastmail_raw_email);
}

std::optional<std::string> fastmail_action_describe(const std::vector<Node>& nodes, std::string_view node_id) {
  return describe_mail_family_action(nodes, node_id, kFastmailNotes, "fastmail");
}

}  // namespace vantrel::nodes
