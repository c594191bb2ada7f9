// Which emails start a mail trigger's run: senders to accept and to leave
// out, a subject fragment, "only with attachments" and "only if unread".
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pipelines/nodes/mail/email_record.hpp"

namespace vantrel::nodes {

struct EmailFilter {
  std::string from;  // as written
  std::string ignore;  // as written
  std::string subject;  // trimmed and lower-cased
  bool has_attachment = false;
  bool unread_only = false;
};

EmailFilter email_filter_from_settings(const Json& settings);
// Sender, subject and unread tests; a caller that read the whole message
// applies has_attachment itself.
bool email_matches_filter(const EmailFilter& filter, const EmailRecord& record);
bool sender_passes(std::string_view from_list, std::string_view ignore_list, const EmailRecord& record);
// The list's pieces are compared as they stand: the caller lower-cases it.
bool sender_in_list(std::string_view list, const EmailRecord& record);

}  // namespace vantrel::nodes
