// The one gate every mail sender passes before a message goes out: a test
// run or practice mode shows what would be sent, "Ask me before sending"
// waits for the user (who may edit the message), otherwise it goes at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/run_context.hpp"
#include "pipelines/nodes/mail/outgoing.hpp"

namespace vantrel::nodes {

inline constexpr char kSendDeclinedMessage[] = "You chose not to send it";
inline constexpr char kSendNoAnswerMessage[] = "No answer within 24 hours; not sent";

struct SendDecision {
  struct Send {
    OutgoingEmail email;  // possibly edited in Approvals
  };
  struct Finish {
    Json output;  // the step's output; nothing is sent
  };
  struct Rejected {
    std::string message;
  };
  struct Expired {
    std::string message;
  };
  std::variant<Send, Finish, Rejected, Expired> value;
};

SendDecision confirm_send(const RunContext& context, const Json& settings, std::string title, OutgoingEmail email,
                          std::shared_ptr<const ApprovalLink> link_for = nullptr);

// What the gate ended the step with, when it isn't a go-ahead.
std::optional<StepOutput> finished_send(SendDecision& decision);

// "confirm" and "practice", with the senders' titles.
void send_confirm_settings(Json& schema, Json& defaults);
// sent, to, cc and subject, then the caller's fields.
std::vector<FieldDoc> sent_output_docs(std::vector<FieldDoc> extra);
// ["To is empty"] for a missing, non-text or blank "to".
std::vector<std::string> to_setting_problems(const Json& settings);

}  // namespace vantrel::nodes
