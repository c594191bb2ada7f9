// The node kinds of email accounts reached over IMAP and SMTP: the two
// triggers and the nine actions, as the catalogue lists them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

// mail.trigger.new_email, complete; the Fastmail twins start from it too.
NodeSpec mail_new_email_trigger_spec();
// mail.trigger.flagged, made from a fresh new-email record.
NodeSpec mail_flagged_trigger_spec(NodeSpec new_email);

// Category and provider "mail", the keyword "imap", and the describe.
NodeSpec finish_mail_action_spec(NodeSpec spec);
// Retries (1), the email in and out, the flagged and folder fields; then finished.
NodeSpec mail_change_spec(NodeSpec spec);
// Flag or mark read: one boolean setting.
NodeSpec mail_flag_spec(std::string type_id, std::string name, std::string description, std::string icon,
                        std::vector<std::string> keywords, std::string key, std::string title, RunOperation run);

std::optional<std::string> describe_mail_action(const std::vector<Node>& nodes, std::string_view node_id);
std::vector<std::string> validate_mail_move(const Json& settings);

}  // namespace vantrel::nodes
