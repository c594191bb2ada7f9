// The Gmail kinds as the catalogue holds them.
#pragma once

#include <expected>
#include <string>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

// Returned by the label, archive, read, star and attachment steps when has_mail_account finds no
// account, before they look at the email or send any request.
inline constexpr char kGmailActionNoAccount[] =
    "Choose an account in this step's settings (Send from), or put it after a Gmail trigger.";

NodeSpec gmail_new_email_spec();

enum class GmailMailboxAction { archive, read, star };
NodeSpec gmail_mailbox_action_spec(std::string id, std::string title, std::string description,
                                   GmailMailboxAction selector);

}  // namespace vantrel::nodes
