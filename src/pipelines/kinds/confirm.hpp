// The gate every action that changes something outside the program passes
// before it acts: a test run or practice mode only shows what would be done,
// and "Ask me first" waits for the user's answer in Approvals.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "base/json.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/run_context.hpp"

namespace vantrel::nodes {

inline constexpr char kDeclinedMessage[] = "You said no; nothing was done";
inline constexpr char kNoAnswerMessage[] = "No answer within 24 hours; nothing was done";
inline constexpr std::chrono::seconds kApprovalAnswerLimit{86'400};

struct ConfirmOutcome {
  struct GoAhead {
    Json data;  // what to act on: the caller's data, or as the user left it
  };
  struct Stop {
    StepOutput output;  // the step's result; nothing is sent
  };
  std::variant<GoAhead, Stop> value;
};

// The request every gate sends: the run's identity, 24 hours to answer, a desktop notice.
ApprovalRequest send_approval_request(const RunContext& context, std::string title, std::string message, Json data,
                                      std::shared_ptr<const ApprovalLink> link_for = nullptr);

ConfirmOutcome confirm_or_practice(const RunContext& context, const Json& settings, bool default_confirm,
                                   std::string title, std::string message, Json data,
                                   std::shared_ptr<const ApprovalLink> link_for = nullptr);

}  // namespace vantrel::nodes
