// Outlook mail through Microsoft Graph: a folder named in settings, a Graph
// message as the email record, the new-email trigger that follows a folder's
// message delta, its test sample, and what replies need of an Outlook email.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/approvals.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/nodes/kit/delivery_cap.hpp"
#include "pipelines/nodes/mail/email_record.hpp"

namespace vantrel::nodes {

inline constexpr char kOutlookNoAccount[] = "No Microsoft account is connected to this trigger.";
inline constexpr char kOutlookTestNoAccount[] = "Connect this trigger to a Microsoft account's Outlook.";
inline constexpr char kOutlookNoMatch[] = "No email in this folder matches these settings yet.";
inline constexpr char kOutlookNoFolder[] = "There's no Outlook folder called \u201c{}\u201d.";
inline constexpr char kNoOutlookEmail[] =
    "There's no Outlook email here. Connect this after an Outlook \u201cNew email\u201d trigger.";
inline constexpr char kOutlookDeltaPrefer[] = "odata.maxpagesize=50, outlook.timezone=\"UTC\"";
inline constexpr std::size_t kOutlookDeltaPages = 10;
inline constexpr std::size_t kOutlookPerCheck = 25;

struct OutlookFolder {
  std::string path_id;  // a well-known name or the folder's id
  std::string name;     // as the user sees it
};
// The well-known folders by their usual names, else a folder of that name at
// the top level or inside Inbox.
std::expected<OutlookFolder, HttpError> outlook_folder(PipelineHost& host, std::string_view account,
                                                       std::string_view setting);
// The mailbox's own address.
std::expected<std::string, HttpError> outlook_mailbox_address(PipelineHost& host, std::string_view account);

// A Graph message as the email record, with flagged, folderId and service.
EmailRecord outlook_email_record(const Json& message, std::string_view account, std::string_view folder);

class OutlookTrigger final : public NodeTrigger {
 public:
  OutlookTrigger(std::string memory_key, std::optional<std::string> account, Json settings,
                 std::shared_ptr<PipelineHost> host);

  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override;

 private:
  std::expected<std::vector<Json>, HttpError> look(std::uint64_t at_ms);

  std::string memory_key_;
  std::optional<std::string> account_;
  Json settings_;
  std::shared_ptr<PipelineHost> host_;
  std::optional<OutlookFolder> folder_;
  std::optional<std::string> address_;
  DeliveryCap cap_;
};

std::unique_ptr<NodeTrigger> outlook_trigger_factory(const Json& settings, const TriggerContext& context);
std::expected<StepOutput, StepError> outlook_trigger_sample(RunContext& context, const Json& settings,
                                                            const Json& input);

// The record's Outlook web link when it opens this very email, for Approvals.
std::optional<std::string> outlook_message_id(const EmailRecord& record);
// That link as an approval's, or none.
std::shared_ptr<const ApprovalLink> outlook_approval_link(const EmailRecord& record);
// [{"emailAddress": {"address": …}}, …] of an address list text.
Json graph_recipients(std::string_view addresses);
std::expected<std::string, StepError> outlook_email_id_from_input(const EmailRecord& record);
// "/me/messages/<id>" and `tail` on Graph, the id as one path segment.
std::expected<HttpRequest, StepError> outlook_message_request(std::string method, std::string_view id,
                                                             std::string_view tail = "");

}  // namespace vantrel::nodes
