// The e-mail account tree (any mailbox over IMAP and SMTP with an app
// password) and the places of the mail module's kinds in the catalogue.
#include "pipelines/kinds/account_boxes.hpp"
#include "pipelines/kinds/builders.hpp"
#include "pipelines/nodes/mail/auto_reply.hpp"
#include "pipelines/nodes/mail/auto_reply_kinds.hpp"

namespace vantrel::nodes {

// Builds a two-step chain: the provider box suggests mail.account, and the mailbox takes the
// provider as its input and suggests two triggers and the send action. The links are plain type id
// strings, so renaming a kind means changing its id here as well.
NodeSpecs mail_account_node_specs() {
  return account_boxes(
      "mail",
      {
          {.type_id = "mail.provider",
           .name = "Email account",
           .kind = NodeKind::provider,
           .icon = "mail",
           .description = "Groups your email accounts (Gmail, iCloud, Proton Mail, Zoho, Fastmail, GMX and others, "
                          "through an app password). Add an account after it.",
           .provider = "mail",
           .output = {"accounts", "Accounts"},
           .suggest_next = {"mail.account"},
           .keywords = {"email", "mail", "imap", "smtp", "icloud", "proton", "zoho", "fastmail", "gmx", "yandex"}},
          {.type_id = "mail.account",
           .name = "Mailbox",
           .kind = NodeKind::account,
           .icon = "account",
           .description = "One mailbox, through an app password you paste in Accounts. Add a trigger after it.",
           .provider = "mail",
           .input = std::pair{"provider", "Provider"},
           .output = {"account", "Mailbox"},
           .suggest_next = {"mail.trigger.new_email", "mail.trigger.flagged", "mail.action.send"},
           .keywords = {"login", "password", "mailbox", "email", "imap"}},
      });
}

// One constant goes into the specs, the operations and the completing call, so the Gmail node
// texts can't be paired with another variant's operations.
NodeSpecs gmail_auto_reply_node_specs() {
  constexpr auto gmail = AutoReplyVariant::gmail;
  return {complete_auto_reply(auto_reply_node_specs(gmail), gmail, auto_reply_operations(gmail))};
}

// Takes the same path as the Gmail list with the Outlook variant; what differs between the two
// comes from the variant value alone.
NodeSpecs outlook_auto_reply_node_specs() {
  constexpr auto outlook = AutoReplyVariant::outlook;
  return {complete_auto_reply(auto_reply_node_specs(outlook), outlook, auto_reply_operations(outlook))};
}

}  // namespace vantrel::nodes
