// Fetched JMAP Email objects as the email records every mail trigger hands
// on: oldest first, drafts left out, the filter tried on the headers before
// anything is downloaded and again on the whole message.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/nodes/jmap/jmap_client.hpp"
#include "pipelines/nodes/mail/email_filter.hpp"
#include "pipelines/nodes/mail/email_record.hpp"

namespace vantrel::nodes {

// What triggers ask Email/get for when emails are to become records.
const std::vector<std::string>& jmap_record_properties();

std::expected<std::vector<EmailRecord>, HttpError> jmap_emails_to_records(const JmapRequester& requester,
                                                                         const JmapSession& session,
                                                                         std::string_view folder,
                                                                         std::string_view account,
                                                                         std::vector<Json> emails,
                                                                         const EmailFilter& filter);
EmailRecord jmap_email_record(const Json& email, std::string_view bytes, std::string_view folder,
                              std::string_view account);
std::vector<std::string> jmap_keywords_to_flags(const Json& keywords);

}  // namespace vantrel::nodes
