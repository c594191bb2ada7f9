// The Fastmail account tree, signed in through Fastmail and reached over
// JMAP. There are no service boxes: the account leads straight to the steps.
#include <algorithm>

#include "pipelines/kinds/account_boxes.hpp"
#include "pipelines/kinds/builders.hpp"
#include "pipelines/nodes/fastmail/fastmail_actions.hpp"
#include "pipelines/nodes/fastmail/fastmail_checks.hpp"
#include "pipelines/nodes/jmap/jmap_client.hpp"
#include "pipelines/nodes/mail/mail_kinds.hpp"

namespace vantrel::nodes {
namespace {

// Handed to mail_action_kinds as the family's finish hook, to put the Fastmail details on a step
// spec that the shared mail code describes.
NodeSpec finish_fastmail_action_spec(NodeSpec spec) {
  spec.category = "mail";
  spec.provider = "fastmail";
  // The search keeps the word from being listed twice when the spec already carries it.
  if (std::find(spec.keywords.begin(), spec.keywords.end(), "fastmail") == spec.keywords.end()) {
    spec.keywords.emplace_back("fastmail");
  }
  // Scopes are filled in just where there are none. A sending step needs kJmapSubmission besides
  // kJmapMail, as sender_scopes below says, and overwriting its list would lose the permission to
  // submit.
  if (spec.scopes.empty()) spec.scopes = {kJmapMail};
  spec.describe = fastmail_action_describe;
  return spec;
}

}  // namespace

// The suggest_next ids lead from provider to account and from there to a trigger or the send step,
// so they have to match the type ids given to those kinds elsewhere.
NodeSpecs fastmail_node_specs() {
  NodeSpecs specs = account_boxes(
      "mail",
      {
          {.type_id = "fastmail.provider",
           .name = "Fastmail",
           .kind = NodeKind::provider,
           .icon = "mail",
           .description = "Fastmail, signed in with your Fastmail account (no app password). Add the account after it.",
           .provider = "fastmail",
           .output = {"accounts", "Accounts"},
           .suggest_next = {"fastmail.account"},
           .keywords = {"email", "mail", "fastmail", "jmap"}},
          {.type_id = "fastmail.account",
           .name = "Fastmail account",
           .kind = NodeKind::account,
           .icon = "account",
           .description = "One Fastmail account. Add a trigger or a step after it.",
           .provider = "fastmail",
           .input = std::pair{"provider", "Provider"},
           .output = {"account", "Account"},
           .suggest_next = {"fastmail.trigger.new_email", "fastmail.trigger.flagged", "fastmail.action.send"},
           .keywords = {"login", "mailbox", "email", "fastmail"}},
      });
  // The loop variable is a non-const reference so that each spec can be moved out of the temporary
  // list, which lives until the loop ends.
  for (auto& trigger : fastmail_trigger_kinds()) specs.push_back(std::move(trigger));
  return specs;
}

NodeSpecs fastmail_action_specs() {
  // Built on the first call and kept for the rest of the program. Two texts here follow
  // fastmail_send by hand: sent_copy_about lists the values it puts in sentCopy, and
  // warning_example repeats kFastmailNotMovedToSent, so a change there has to be made here too.
  static const MailActionFamily fastmail{
      .prefix = "fastmail",
      .title_end = "(Fastmail)",
      .move_description =
          "Moves the email to another folder: one of yours by name, or \\Archive, \\Trash or \\Junk for the account's "
          "own.",
      .sent_copy_about = "Where its copy in Sent came from: server, drafts",
      .warning_example = "Sent, but Fastmail didn't move the copy to Sent: it's in Drafts.",
      .sender_scopes = {kJmapMail, kJmapSubmission},
      // Keyword and mailbox patches set a state: sending one again does no harm.
      .changes_repeat_safe = true,
      .changes_pass_on = true,
      .send = run_fastmail_send,
      .reply = run_fastmail_reply,
      .forward = run_fastmail_forward,
      .draft = run_fastmail_draft,
      .mark_read = run_fastmail_mark_read,
      .flag = run_fastmail_flag,
      .move = run_fastmail_move,
      .archive = run_fastmail_archive,
      .attachments = run_fastmail_attachments,
      .finish = finish_fastmail_action_spec,
  };
  return mail_action_kinds(fastmail);
}

}  // namespace vantrel::nodes
