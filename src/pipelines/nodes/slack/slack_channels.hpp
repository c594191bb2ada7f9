// The channels of a Slack workspace that a step setting may name, read
// through the host for one account.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/step_error.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

inline constexpr char kSlackConversationsList[] = "https://slack.com/api/conversations.list";
inline constexpr std::size_t kSlackChannelPageSize = 200;
// 5,000 channels: a workspace with more gets the first ones.
inline constexpr std::size_t kSlackChannelPages = 25;

// The public and private channels that aren't archived, in Slack's order:
// {"id", "name", "isMember", "isPrivate"} each. Paging stops after 25 pages
// or at a cursor seen before.
std::expected<std::vector<OrderedJson>, StepError> slack_channels(PipelineHost& host, std::string_view account_id);

}  // namespace vantrel::nodes
