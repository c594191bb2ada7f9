// The node kinds of email accounts reached over IMAP and SMTP: the two
// triggers and the nine actions, as the catalogue lists them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

// mail.trigger.new_email, complete; the Fastmail twins start from it too.
NodeSpec mail_new_email_trigger_spec();
// mail.trigger.flagged, made from a fresh new-email record.
NodeSpec mail_flagged_trigger_spec(NodeSpec new_email);

// What sets one family of mail actions (email accounts, Fastmail) apart;
// the settings, ports and fields of its nine kinds are the same.
struct MailActionFamily {
  std::string_view prefix;  // "<prefix>.action.send"
  std::string_view title_end;
  std::string_view move_description;
  std::string_view sent_copy_about;
  std::string_view warning_example;
  std::vector<std::string> sender_scopes;  // send, reply and forward
  bool changes_repeat_safe = false;  // move and archive
  bool changes_pass_on = false;  // mark read, flag, move and archive
  RunOperation send = nullptr;
  RunOperation reply = nullptr;
  RunOperation forward = nullptr;
  RunOperation draft = nullptr;
  RunOperation mark_read = nullptr;
  RunOperation flag = nullptr;
  RunOperation move = nullptr;
  RunOperation archive = nullptr;
  RunOperation attachments = nullptr;
  NodeSpec (*finish)(NodeSpec spec) = nullptr;  // category, provider, keyword, describe
};

// Send, reply, forward, draft, mark read, flag, move, archive, attachments.
NodeSpecs mail_action_kinds(const MailActionFamily& family);
// Category and provider "mail", the keyword "imap", and the describe.
NodeSpec finish_mail_action_spec(NodeSpec spec);
// Retries (1), the email in and out, the flagged and folder fields; then finished.
NodeSpec mail_change_spec(const MailActionFamily& family, NodeSpec spec);
// Flag or mark read: one boolean setting.
NodeSpec mail_flag_spec(const MailActionFamily& family, std::string_view action, std::string_view title,
                        std::string description, std::string icon, std::vector<std::string> keywords, std::string key,
                        std::string setting_title, RunOperation run);

// The family's notes, and for its send, reply and forward the sending limit.
std::optional<std::string> describe_mail_family_action(const std::vector<Node>& nodes, std::string_view node_id,
                                                       std::string_view notes, std::string_view prefix);
std::optional<std::string> describe_mail_action(const std::vector<Node>& nodes, std::string_view node_id);
std::vector<std::string> validate_mail_move(const Json& settings);

}  // namespace vantrel::nodes
