/*
 * Changes an email on the server by moving it or setting one flag, and returns the input with the
 * changed members merged in. The four run functions only work out a target or a wanted state;
 * move_mail and set_mail_flag do the rest in the same order: check, locate, preview or change,
 * merge. A test run stops after the lookup, which only reads. The merged output lets a following
 * step see the new folder or flag.
 */
#include "pipelines/nodes/mail/mail_changes.hpp"

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/mail/mailbox_calls.hpp"

namespace vantrel::nodes {
namespace {

constexpr char kMailFlaggedFlag[] = "\\Flagged";
constexpr char kMailSeenFlag[] = "\\Seen";

Json mail_change_preview(Json output, const std::expected<FoundEmail, StepError>& found) {
  output["dryRun"] = true;
  // A failed lookup doesn't fail a test run; its message goes beside the planned change instead.
  if (!found) output["notLookedUp"] = found.error().message;
  return output;
}

// The wanted state: the setting when it is true or false, else on.
bool wanted_mail_state(const Json& settings, std::string_view key) { return bool_member(settings, key).value_or(true); }

}  // namespace

// Takes an email that is already located and does no test-run check of its own, so callers must
// stop a test run before this.
std::expected<void, StepError> store_mail_flags(PipelineHost& host, std::string_view account, const FoundEmail& email,
                                                std::string_view flag, bool on) {
  auto stored = mail_change(host, account, mailbox::SetFlags{email.folder, {email.uid}, {std::string(flag)}, on});
  if (!stored) return std::unexpected(mail_step_error(std::move(stored.error())));
  return {};
}

std::expected<StepOutput, StepError> move_mail(RunContext& context, const Json& input, const std::string& target) {
  // Must come before the lookup, which dereferences context.account.
  if (!has_mail_account(context)) return std::unexpected(step_problem(kMailNoMailbox));
  if (trim_unicode_space(target).empty()) return std::unexpected(step_problem(kMailNoMoveTarget));
  if (!find_member(input, "folder")) return std::unexpected(step_problem(kMailNoEmailHere));
  PipelineHost& host = *context.host;
  const auto found = locate_email(host, *context.account, input);
  // Tested before the lookup's error is, so that a test run still gets its preview when the email
  // is gone.
  if (context.dry_run) {
    return StepOutput{StepOutput::Output{mail_change_preview(Json{{"wouldMoveTo", target}}, found)}};
  }
  if (!found) return std::unexpected(found.error());
  auto moved = mail_change(host, *context.account, mailbox::Move{found->folder, {found->uid}, target});
  if (!moved) return std::unexpected(mail_step_error(std::move(moved.error())));
  // Later steps look for the email in the input's folder, so the new one must replace the old.
  return merge_fields(input, Json{{"folder", target}, {"labels", Json::array({target})}});
}

std::expected<StepOutput, StepError> set_mail_flag(RunContext& context, const Json& input, std::string_view flag,
                                                   bool on) {
  if (!has_mail_account(context)) return std::unexpected(step_problem(kMailNoMailbox));
  if (!find_member(input, "folder")) return std::unexpected(step_problem(kMailNoEmailHere));
  PipelineHost& host = *context.host;
  const auto found = locate_email(host, *context.account, input);
  // Flagged is reported under two names, and any other flag as unread, turned round: \Seen on
  // gives unread false. A third kind of flag would need its own case here.
  const Json change = flag == kMailFlaggedFlag ? Json{{"starred", on}, {"flagged", on}} : Json{{"unread", !on}};
  if (context.dry_run) return StepOutput{StepOutput::Output{mail_change_preview(Json{{"wouldChange", change}}, found)}};
  if (!found) return std::unexpected(found.error());
  if (auto stored = store_mail_flags(host, *context.account, *found, flag, on); !stored) {
    return std::unexpected(stored.error());
  }
  return merge_fields(input, change);
}

std::expected<StepOutput, StepError> run_mail_move(RunContext& context, const Json& settings, const Json& input) {
  // The emptiness check is in move_mail because it must see the filled-in text: {{category}} may
  // come out blank.
  return move_mail(context, input, render_template(member_text(settings, "folder"), input));
}

std::expected<StepOutput, StepError> run_mail_archive(RunContext& context, const Json&, const Json& input) {
  // A special-use name rather than a folder name, as mailboxes call their archive differently. The
  // output's folder is then this same text.
  return move_mail(context, input, "\\Archive");
}

std::expected<StepOutput, StepError> run_mail_flag(RunContext& context, const Json& settings, const Json& input) {
  return set_mail_flag(context, input, kMailFlaggedFlag, wanted_mail_state(settings, "flagged"));
}

std::expected<StepOutput, StepError> run_mail_mark_read(RunContext& context, const Json& settings, const Json& input) {
  // A missing or non-boolean setting counts as on, so the email is marked read.
  return set_mail_flag(context, input, kMailSeenFlag, wanted_mail_state(settings, "read"));
}

}  // namespace vantrel::nodes
