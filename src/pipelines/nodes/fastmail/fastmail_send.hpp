// Sending over JMAP: the finished message is uploaded, imported into Drafts
// and submitted in one request, which on success also moves the copy to
// Sent and clears its draft mark. Drafts are saved the same way, unsent.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/nodes/jmap/jmap_client.hpp"
#include "pipelines/nodes/mail/mail_send.hpp"

namespace vantrel::nodes {

inline constexpr char kFastmailNoIdentity[] = "This Fastmail account has no sending identity.";
inline constexpr char kFastmailNoDrafts[] = "This Fastmail account has no Drafts folder.";
inline constexpr char kFastmailNotMovedToSent[] = "Sent, but Fastmail didn't move the copy to Sent: it's in Drafts.";
inline constexpr char kFastmailNoSentFolder[] = "Sent, but this account has no Sent folder: the copy is in Drafts.";

struct JmapIdentity {
  std::string id;
  std::string email;
};

struct FastmailDraftsAndSent {
  std::string drafts;
  std::optional<std::string> sent;
};

std::expected<StepOutput, StepError> fastmail_send(RunContext& context, const OutgoingEmail& email,
                                                   const MessageBuilder& builder, const Json& extra);
std::expected<void, StepError> jmap_import_draft(const JmapRequester& requester, std::string message);
std::expected<std::string, StepError> fastmail_sender_address(const JmapRequester& requester);
std::expected<JmapIdentity, StepError> jmap_sending_identity(const JmapRequester& requester,
                                                             const JmapSession& session, std::string_view address);
std::expected<FastmailDraftsAndSent, StepError> fastmail_drafts_and_sent(const JmapRequester& requester,
                                                                         const JmapSession& session);
Json jmap_email_import_call(std::string_view account_id, std::string_view blob_id, std::string_view mailbox_id);

}  // namespace vantrel::nodes
