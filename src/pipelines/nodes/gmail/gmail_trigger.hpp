// The Gmail triggers: a mailbox followed through its history, the messages
// that qualify read in full, and the filter every Gmail trigger applies. The
// auto reply builds the same trigger for its own step. Reading never changes
// the mailbox.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/nodes/gmail/gmail_message.hpp"
#include "pipelines/nodes/kit/delivery_cap.hpp"

namespace vantrel::nodes {

inline constexpr char kGmailBase[] = "https://gmail.googleapis.com/gmail/v1/users/me";
inline constexpr char kGmailNoAccount[] = "No Google account is connected to this trigger.";
inline constexpr char kGmailTestNoAccount[] = "Connect this trigger to a Google account's Gmail.";
inline constexpr char kGmailNoMatch[] = "No email in this mailbox matches these settings yet.";
inline constexpr char kGmailNoLabel[] = "There's no Gmail label called \u201c{}\u201d.";
inline constexpr std::size_t kGmailPerCheck = 25;
// Gmail keeps at most 10,000 labels, whose list fits well within this.
inline constexpr std::size_t kGmailLabelListLimit = std::size_t{8} << 20;

enum class GmailTriggerKind { new_email, starred };

struct GmailFilter {
  std::string label;  // new email only: a label name or id
  std::string from;   // lower case
  std::string ignore;
  std::string subject;
  std::string query;
  std::string sent_to;
  bool has_attachment = false;
};
GmailFilter gmail_filter_from_settings(const Json& settings);
bool gmail_filter_matches(const GmailFilter& filter, const EmailRecord& record);

// One element of the label list, when it has both an id and a name.
std::optional<GmailLabel> gmail_label_entry(const Json& element);
std::expected<std::vector<GmailLabel>, HttpError> gmail_labels(PipelineHost& host, std::string_view account);
// The label whose name or id is the trimmed text, ignoring case.
std::optional<std::string> gmail_label_id(const std::vector<GmailLabel>& labels, std::string_view text);
std::expected<std::string, HttpError> gmail_profile_address(PipelineHost& host, std::string_view account);
std::expected<EmailRecord, HttpError> gmail_fetch_message(PipelineHost& host, std::string_view account,
                                                          std::string_view id, const std::vector<GmailLabel>& labels,
                                                          std::string_view address);

class GmailTrigger final : public NodeTrigger {
 public:
  GmailTrigger(std::string memory_key, std::optional<std::string> account, Json settings,
               std::shared_ptr<PipelineHost> host, GmailTriggerKind kind);

  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override;

 private:
  std::expected<std::vector<Json>, HttpError> follow_history(const std::string& history_id);

  std::string memory_key_;
  std::optional<std::string> account_;
  std::optional<std::vector<GmailLabel>> labels_;
  std::optional<std::string> address_;
  Json settings_;
  std::shared_ptr<PipelineHost> host_;
  GmailTriggerKind kind_;
  DeliveryCap cap_;
};

std::unique_ptr<NodeTrigger> gmail_new_email_trigger_factory(const Json& settings, const TriggerContext& context);
std::unique_ptr<NodeTrigger> gmail_starred_trigger_factory(const Json& settings, const TriggerContext& context);

// A trigger's test: the input passed on, or the newest matching email.
std::expected<StepOutput, StepError> gmail_trigger_sample(RunContext& context, const Json& settings, const Json& input,
                                                          GmailTriggerKind kind);
std::expected<StepOutput, StepError> gmail_new_email_sample(RunContext& context, const Json& settings,
                                                            const Json& input);
std::expected<StepOutput, StepError> gmail_starred_sample(RunContext& context, const Json& settings,
                                                          const Json& input);

inline constexpr char kGmailMaybeSent[] =
    "Gmail didn't confirm the send, so the email may or may not have gone out. Check Sent in Gmail before sending it "
    "again.";

// Sends a whole message; `thread_id` joins it to a conversation when not
// empty. A send that may have reached Gmail fails with kGmailMaybeSent, one
// into a thread that is gone with kGmailEmailGone.
std::expected<Json, StepError> gmail_send_raw(PipelineHost& host, std::string_view account, std::string_view message,
                                              std::string_view thread_id);

}  // namespace vantrel::nodes
