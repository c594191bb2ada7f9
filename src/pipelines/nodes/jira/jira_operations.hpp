// The operations the Jira node kinds bind: the comment action, the status
// move and the follow-up source with its JQL searches and readings of
// Jira's issues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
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
std::expected<StepOutput, StepError> jira_comment_run(RunContext& context, const Json& settings, const Json& input);
std::vector<std::string> jira_comment_validate(const Json& settings);
std::optional<std::string> jira_comment_describe(const std::vector<Node>& nodes, std::string_view node_id);
// Jira's 404 and 413 on an issue or its comments in words naming the key.
StepError jira_comment_error(std::string_view key, HttpError error);

// Status move.
const StatusTarget* jira_status_target();
// The id of the first transition the issue offers to `status_id`.
std::expected<std::optional<std::string>, HttpError> find_jira_transition(PipelineHost& host,
                                                                          std::string_view account,
                                                                          std::string_view key,
                                                                          std::string_view status_id);

// Follow-up.
const FollowupSource* jira_followup_source();
std::vector<std::string> jira_followup_validate(const Json& settings);
// `project = "KAN"`, with the sprint's condition; no project or an unusable sprint is a 400.
std::expected<std::string, HttpError> jira_scope_jql(const Json& settings);
struct JiraSearch {
  std::vector<Json> issues;
  std::optional<std::string> site;
};
// Pages of 100 in Jira's order; past `limit` issues it stops at the page's
// end; more than 20 pages is a 400.
std::expected<JiraSearch, HttpError> jira_search(PipelineHost& host, std::string_view account, std::string_view jql,
                                                 std::optional<std::size_t> limit);
FollowupItem jira_followup_item(const Json& issue, const std::optional<std::string>& site, bool done);
bool is_cancelled_status(std::string_view name);
// A Jira time ("2026-10-27T11:29:12.000+0100") in ms since 1970.
std::optional<std::int64_t> jira_time_ms(std::string_view text);
// The done check's "statusCategoryChangedDate >= …" bound: 15 hours before
// `since`, in UTC, quoted ("\"2026/10/26 19:05\"").
std::string jira_changed_since_date(std::int64_t since);

}  // namespace vantrel::nodes
