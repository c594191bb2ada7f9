// The one way an action changes something at a service: check the account,
// make what would be done from the settings and input, check it, let a test
// run or practice mode only show it, ask the user when the step says so,
// take back what the user edited and check it again, then send it once.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/run_context.hpp"
#include "pipelines/kinds/step_error.hpp"

namespace vantrel::nodes {

inline constexpr char kEditNotUsable[] =
    "What was changed in Approvals isn't the kind of value this step sends, so nothing was done.";

struct GatedAction {
  std::string no_account;  // the failure when the step has no account
  std::string member;      // the output member that records what was done: "sent", "posted"
  bool confirm_by_default = true;
  // Members of the would-do object the user may change in Approvals.
  std::vector<std::string> editable;

  // What would be done, as an object: shown in a test run, in practice mode
  // and in Approvals, and what is sent.
  std::function<std::expected<Json, StepError>(const RunContext& context, const Json& settings, const Json& input)>
      render;
  // A reason the service would refuse it (a text past its limit), for the user.
  std::function<std::optional<std::string>(const Json& would_do)> check;
  // The question in Approvals and the text under it.
  std::function<std::pair<std::string, std::string>(const Json& would_do)> ask;
  // Does it, once; the answer becomes the output member.
  std::function<std::expected<Json, StepError>(const RunContext& context, const Json& would_do)> send;
};

// The base of an action's output: the input when it is an object, {} for
// null, else {"input": <input>}.
Json output_with_input(const Json& input);

std::expected<StepOutput, StepError> run_gated_action(const GatedAction& action, const RunContext& context,
                                                      const Json& settings, const Json& input);

}  // namespace vantrel::nodes
