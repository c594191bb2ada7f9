// The web module's node kinds: the HTTP request step and the feed and page
// watchers as the catalogue lists them, with their test runs and checks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

inline constexpr char kFeedDidntChange[] = "The feed didn't change.";
inline constexpr char kFeedNoMatchingItems[] = "The feed has no items with these settings.";
inline constexpr char kPageDidntChange[] = "The page didn't change.";

// The "Check every" choice of minutes, with its labels.
Json web_check_every_setting(const std::vector<std::string>& choices);
// A minute while the step has an address; none without one.
std::optional<std::uint64_t> web_poll_interval(const Json& settings);

// "<label> is required" or "<label> isn't a web address", or nothing.
std::vector<std::string> web_address_problems(const Json& settings, std::string_view label);
std::vector<std::string> feed_validate(const Json& settings);
std::vector<std::string> page_validate(const Json& settings);

std::expected<StepOutput, StepError> feed_node_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> page_node_run(RunContext& context, const Json& settings, const Json& input);

}  // namespace vantrel::nodes
