// The Fastmail account tree, signed in through Fastmail and reached over
// JMAP. There are no service boxes: the account leads straight to the steps.
#include "pipelines/kinds/account_boxes.hpp"
#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

// fastmail.trigger.new_email and fastmail.trigger.flagged follow the account
// once the mail module builds their twins (fastmail_trigger_spec).
NodeSpecs fastmail_node_specs() {
  return account_boxes(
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
}

NodeSpecs fastmail_action_specs() { return {}; }

}  // namespace vantrel::nodes
