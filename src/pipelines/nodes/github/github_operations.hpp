// The operations the GitHub node kinds are wired with.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/requests.hpp"

namespace vantrel::nodes {

// These four operations share one signature, and a failure comes back as a StepError inside the
// expected, so a caller has to test the result before it reads the output.
std::expected<StepOutput, StepError> create_issue_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> github_comment_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> add_labels_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> close_issue_run(RunContext& context, const Json& settings, const Json& input);
std::vector<std::string> create_issue_validate(const Json& settings);
std::vector<std::string> github_comment_validate(const Json& settings);
std::vector<std::string> add_labels_validate(const Json& settings);

// Lets github_item_trigger_spec, item_list_request and make_item_trigger serve issues, pull
// requests and releases through one parameter.
enum class ItemKind : std::uint8_t { issue, pull_request, release };

// The push trigger returns this text too, when its account is unset or an empty string, so a new
// wording shows up there as well.
inline constexpr char kGitHubTriggerNoAccount[] = "No GitHub account is connected to this trigger.";
inline constexpr char kGitHubTestNoAccount[] = "Connect this trigger to a GitHub account.";
inline constexpr char kNothingMatchesYet[] = "Nothing in this repository matches these settings yet.";
inline constexpr std::size_t kItemsPerCheck = 25;
// Upper bound on the wait that a server can ask for through x-poll-interval. The push trigger
// takes the smaller of the two, so a header of 7200 still gives a wait of 3600 seconds.
inline constexpr std::uint64_t kPollIntervalMaxSeconds = 3600;

NodeSpec github_item_trigger_spec(ItemKind kind);

HttpRequest item_list_request(ItemKind kind, std::string_view repo);
bool item_passes_filters(const Json& settings, const Json& item);
// x-poll-interval in seconds, when it is a number.
std::optional<std::uint64_t> poll_interval_seconds(const TextPairs& headers);

// These three have the same parameters as push_trigger_new, so the item kind is fixed by the
// choice of function; make_item_trigger takes it as an argument.
std::unique_ptr<NodeTrigger> make_issue_trigger(const Json& settings, const TriggerContext& context);
std::unique_ptr<NodeTrigger> make_pull_request_trigger(const Json& settings, const TriggerContext& context);
std::unique_ptr<NodeTrigger> make_release_trigger(const Json& settings, const TriggerContext& context);
std::unique_ptr<NodeTrigger> make_item_trigger(ItemKind kind, const Json& settings, const TriggerContext& context);
std::expected<StepOutput, StepError> issue_trigger_test_run(RunContext& context, const Json& settings,
                                                            const Json& input);
std::expected<StepOutput, StepError> pull_request_trigger_test_run(RunContext& context, const Json& settings,
                                                                   const Json& input);
std::expected<StepOutput, StepError> release_trigger_test_run(RunContext& context, const Json& settings,
                                                              const Json& input);

}  // namespace vantrel::nodes
