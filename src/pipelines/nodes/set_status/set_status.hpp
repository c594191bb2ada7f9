// The status-move engine every set-status kind runs: find the item, check
// the move goes forward, ask the user, read the item again, move it once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/nodes/set_status/status_target.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel::nodes {

inline constexpr char kChooseTheStatus[] = "Choose the status";

std::expected<StepOutput, StepError> set_status_run(const StatusTarget& target, RunContext& context,
                                                    const Json& settings, const Json& input);

// None to go ahead, a sentence saying why the item stays, or the service's failure.
TargetAnswer<std::optional<std::string>> status_move_check(const StatusTarget& target, PipelineHost& host,
                                                           std::string_view account, std::string_view item,
                                                           const Json& settings, const StatusEntry& current,
                                                           const StatusEntry& wanted);

// The input with "status" set to {from, to, moved, why}.
Json status_move_output(const Json& input, std::string_view from, std::string_view to,
                        const std::optional<std::string>& why);

// A GitHub push's summary when the run came from one, else `text`.
std::string approval_detail_text(const Json& input, std::string text);

std::vector<std::string> validate_set_status(const Json& settings);
std::optional<std::string> describe_set_status(std::string_view noun, const std::vector<Node>& nodes,
                                               std::string_view node_id);

// The run of a service's set-status kind, reaching its StatusTarget by id;
// null for a service that has no set-status kind.
RunOperation set_status_run_operation(std::string_view service);
// The describe operation for one item noun: "issue", "card", "task", "page".
DescribeOperation describe_set_status_operation(std::string_view noun);

}  // namespace vantrel::nodes
