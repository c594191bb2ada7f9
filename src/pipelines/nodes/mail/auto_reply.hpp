// Auto reply: mail sent to one address of a Gmail or Outlook mailbox gets a
// fixed answer, once per sender within a cooldown and at most so many a
// day, never to machines, no-reply senders or the mailbox itself. The
// service's own new-email trigger finds the mail; the runs keep the log of
// replies in trigger memory.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/nodes/mail/auto_reply_kinds.hpp"
#include "pipelines/nodes/mail/email_record.hpp"

namespace vantrel::nodes {

inline constexpr char kFillInAddress[] = "Fill in the address people write to";
inline constexpr char kNotAnAddress[] = "\u201c{}\u201d isn't an email address";
inline constexpr char kNoSampleEmail[] = "No email sent to {} is in this mailbox yet.";
inline constexpr char kReplyTextEmpty[] = "The reply text is empty.";
inline constexpr std::uint64_t kDayMs = 86'400'000;
inline constexpr std::size_t kReplyLogLimit = 5'000;

// The record without scopes, suggestions, cost and operations, which the
// catalogue sets (complete_auto_reply).
NodeSpec auto_reply_node_specs(AutoReplyVariant service);
std::vector<std::string> validate_auto_reply(const Json& settings);

struct AutoReplySettings {
  std::string address;  // trimmed, lower case
  std::uint64_t cooldown_ms = 4 * kDayMs;
  std::uint64_t daily_cap = 50;
};
AutoReplySettings read_auto_reply_settings(const Json& settings);

// Sender address (lower case) and when the reply went out, oldest first.
using ReplyLog = std::vector<std::pair<std::string, std::uint64_t>>;
struct LoadedReplyLog {
  std::string key;
  ReplyLog entries;
};
LoadedReplyLog load_reply_log(PipelineHost& host, std::string_view step_key);
void record_reply(LoadedReplyLog& log, PipelineHost& host, std::string_view sender, std::uint64_t now,
                  std::uint64_t cooldown_ms);

std::string reply_sender(const EmailRecord& record);
// Why the email gets no reply, or none to answer it.
std::optional<std::string> skip_reason(const EmailRecord& record, const AutoReplySettings& settings,
                                       const ReplyLog& entries, std::uint64_t now, std::size_t accepted);
// Outlook only: "automated" from the message's own header fields.
std::expected<EmailRecord, StepError> add_outlook_automated(AutoReplyVariant service, PipelineHost& host,
                                                            std::string_view account, EmailRecord record);
Json inner_trigger_settings(AutoReplyVariant service, const Json& settings);

class AutoReplyTrigger final : public NodeTrigger {
 public:
  AutoReplyTrigger(AutoReplyVariant service, Json settings, const TriggerContext& context);
  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override;

 private:
  AutoReplyVariant service_;
  std::string step_key_;
  std::optional<std::string> account_;
  Json settings_;
  std::unique_ptr<NodeTrigger> inner_;
  std::shared_ptr<PipelineHost> host_;
};

std::unique_ptr<NodeTrigger> auto_reply_trigger(AutoReplyVariant service, const Json& settings,
                                                const TriggerContext& context);
std::expected<StepOutput, StepError> auto_reply_run(AutoReplyVariant service, RunContext& context,
                                                    const Json& settings, const Json& input);

// The two kinds' factory and run.
AutoReplyOperations auto_reply_operations(AutoReplyVariant service);

}  // namespace vantrel::nodes
