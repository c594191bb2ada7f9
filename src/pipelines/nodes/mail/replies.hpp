// Who a reply goes to, and the subjects of replies and forwards.
#pragma once

#include <string>
#include <string_view>

#include "pipelines/nodes/mail/email_record.hpp"
#include "pipelines/nodes/mail/outgoing.hpp"

namespace vantrel::nodes {

struct ReplyRecipients {
  std::string to;
  std::string cc;
};
// To the Reply-To (else the From); with reply-all, a copy to everyone else in
// To and Cc but the mailbox itself, each once.
ReplyRecipients reply_recipients(const EmailRecord& record, bool reply_all);
std::string reply_subject(std::string_view subject);
std::string forward_subject(std::string_view subject);
OutgoingEmail reply_email_from_input(const EmailRecord& record, const Json& settings);

}  // namespace vantrel::nodes
