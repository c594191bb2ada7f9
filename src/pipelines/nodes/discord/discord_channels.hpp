// The Discord channels a bot can post in, for a step setting's choices, read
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

inline constexpr char kDiscordApiBase[] = "https://discord.com/api/v10/";
// Servers beyond these aren't listed: one request each.
inline constexpr std::size_t kDiscordChoiceServers = 25;

// The text and announcement channels of the bot's first 25 servers, in
// Discord's server order and each server's channels by position:
// {"guild", "guildId", "id", "name"} each.
std::expected<std::vector<OrderedJson>, StepError> discord_channels(PipelineHost& host, std::string_view account_id);

}  // namespace vantrel::nodes
