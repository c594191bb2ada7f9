// The node operations every follow-up kind shares: the test run, the
// describe texts and the documented output fields.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/nodes/followup/followup_source.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel::nodes {

inline constexpr char kNoOpenTask[] = "No open task here yet.";
inline constexpr char kNothingPastDue[] = "No open task here is past due.";
inline constexpr char kNothingDone[] = "No task here was done in the last 30 days.";

// A test of the step: the input handed on, or what the service shows now.
std::expected<StepOutput, StepError> followup_test_run(const FollowupSource& source, FollowupKind kind,
                                                       const RunContext& context, const Json& settings,
                                                       const Json& input);

// The describe text of a follow-up step; `max_open` is its service's.
std::optional<std::string> describe_followup(FollowupKind kind, std::size_t max_open, const std::vector<Node>& nodes,
                                             std::string_view node_id);

// Sample texts of a service, for the documented output fields.
struct FollowupSamples {
  std::string ids[2];
  std::string links[2];
  std::string project;
  std::string status;
  std::optional<std::string> keys[2]{};
};

// What a kind's output fields say: the item noun and the scope word.
std::vector<FieldDoc> followup_output_fields(const FollowupSamples& samples, std::string_view noun,
                                             std::string_view scope_noun, FollowupKind kind);

}  // namespace vantrel::nodes
