// A Fastmail account's folders as JMAP mailboxes, the folder a setting
// names (a role word such as \Sent, or a path such as Clients/2024), one
// email's Email/set patch, and the wording of JMAP's per-item errors.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/nodes/jmap/jmap_client.hpp"

namespace vantrel::nodes {

struct JmapMailbox {
  std::string id;
  std::string name;
  std::optional<std::string> role;  // lower-cased
  std::optional<std::string> parent_id;
};

std::expected<std::vector<JmapMailbox>, HttpError> jmap_mailbox_get(const JmapRequester& requester,
                                                                    const JmapSession& session);
std::optional<JmapMailbox> jmap_mailbox_from_json(const Json& entry);
const JmapMailbox* find_jmap_mailbox(const std::vector<JmapMailbox>& mailboxes, std::string_view folder);

std::expected<void, StepError> jmap_email_update(const JmapRequester& requester, std::string_view email_id,
                                                 Json patch);
// `member` is "notUpdated" or "notCreated"; nothing when that item has no error.
std::optional<std::string> jmap_set_error_text(const Json& arguments, std::string_view member, std::string_view id);

}  // namespace vantrel::nodes
