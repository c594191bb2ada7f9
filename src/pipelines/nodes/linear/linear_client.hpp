// How every Linear step reaches Linear: one GraphQL request per call, the
// readings of issue keys and links, and a team's workflow states in
// Linear's order. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // HttpError holds Json members

#include "base/json.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/kinds/step_error.hpp"
#include "pipelines/kinds/task_refs.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

inline constexpr char kLinearGraphqlUrl[] = "https://api.linear.app/graphql";
inline constexpr char kLinearWebHost[] = "linear.app";

inline constexpr char kLinearForbidden[] =
    "Linear says this API key isn't allowed to do that (a key with chosen permissions needs Read and Create "
    "comments: Linear \u2192 Settings \u2192 Account \u2192 Security & access). ";
inline constexpr char kLinearRateLimited[] = "Linear asked Vantrel to slow down (too many requests this hour).";
inline constexpr char kLinearBadKey[] = "Linear didn't accept the API key.";
inline constexpr std::uint64_t kLinearRateLimitWaitMs = 60'000;

inline constexpr char kLinearNotAReference[] = "That isn't a Linear issue link or ID (such as ENG-123).";
inline constexpr char kLinearNoIssueHere[] =
    "There's no Linear issue here. Paste the issue's link or ID (such as ENG-123) in Issue.";
inline constexpr char kLinearInTrash[] = "That Linear issue is in the trash.";

// A failure Linear code finds itself, with no wait.
HttpError linear_refusal(std::uint16_t status, std::string message);

// The answer's `data` (null when it has none), or the failure as a sentence.
// A document that begins with "query" is sent marked as only reading.
std::expected<Json, HttpError> linear_graphql(PipelineHost& host, std::string_view account, std::string_view query,
                                              Json variables);
HttpError map_linear_errors(std::uint16_t status, Json body);

struct LinearIssueRef {
  std::string key;                       // upper case
  std::optional<std::string> workspace;  // lower case; none for a bare key
  friend bool operator==(const LinearIssueRef&, const LinearIssueRef&) = default;
};

std::optional<LinearIssueRef> linear_issue_key(std::string_view text);
// "https://linear.app/{workspace}/issue/{key}"
std::string linear_issue_link(std::string_view workspace, std::string_view key);
std::expected<LinearIssueRef, StepError> linear_issue_from_step(const Json& settings, std::string_view setting,
                                                                const Json& input);
// Refuses a link of another workspace than the account's (400).
std::expected<void, HttpError> linear_workspace_check(const LinearIssueRef& ref, const Json& data);

struct LinearTeamState {
  std::optional<std::int64_t> order;  // none for a state of an unknown type
  std::string id;
  std::string name;
  std::string type;
  friend bool operator==(const LinearTeamState&, const LinearTeamState&) = default;
};
std::optional<int> linear_state_type_rank(std::string_view type);
// Rank first (unknown types last), then position by IEEE total order.
bool linear_state_less(const Json& a, const Json& b);
// At most 5 pages of 100, sorted; a null team is an empty list.
std::expected<std::vector<LinearTeamState>, HttpError> linear_team_states(PipelineHost& host,
                                                                          std::string_view account,
                                                                          std::string_view team);

// A user node as a person: only when its id is text; the profile link in `link`.
std::optional<TaskPerson> linear_person(const Json& node);

// The text of a member, or "" for anything else.
std::string linear_text(const Json& object, std::string_view key);
// The value at a path of object members, or null.
const Json* linear_at(const Json& value, std::initializer_list<std::string_view> path);
// The trimmed text of a setting; "" when missing or not text.
std::string linear_setting(const Json& settings, std::string_view key);

}  // namespace vantrel::nodes
