// The operations the Linear node kinds bind: the comment action, the status
// move and the follow-up source with its readings of Linear's answers.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/kinds/run_context.hpp"
#include "pipelines/kinds/step_error.hpp"
#include "pipelines/nodes/followup/followup_source.hpp"

namespace vantrel::nodes {

class StatusTarget;

// Comment.
std::expected<StepOutput, StepError> linear_comment_run(RunContext& context, const Json& settings, const Json& input);
std::vector<std::string> linear_comment_validate(const Json& settings);
std::optional<std::string> linear_comment_describe(const std::vector<Node>& nodes, std::string_view node_id);

// Status move.
const StatusTarget* linear_status_target();
std::vector<std::string> linear_set_status_validate(const Json& settings);

// Follow-up.
const FollowupSource* linear_followup_source();
std::vector<std::string> linear_followup_validate(const Json& settings);
// The IssueFilter of the trigger's team, project and cycle; no team is a 400.
std::expected<Json, HttpError> linear_followup_scope(const Json& settings);
// Pages of 50 in Linear's order; past `cap` nodes it stops at the next page
// boundary; more than 20 pages is a 400.
std::expected<std::vector<Json>, HttpError> linear_list_issues(PipelineHost& host, std::string_view account,
                                                               const Json& filter, bool with_comment_times,
                                                               std::optional<std::size_t> cap);
FollowupItem linear_issue_to_item(const Json& node);
std::optional<FollowupComment> linear_comment(const Json& node);
// Of a page's comments not in `seen`, the latest; of equal times the later one.
std::optional<FollowupComment> linear_newest_unseen_comment(const Json& nodes, const std::set<std::string>& seen);

}  // namespace vantrel::nodes
