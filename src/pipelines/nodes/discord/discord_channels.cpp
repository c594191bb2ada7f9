/*
 * Lists postable channels by asking for the bot's servers and then for each server's channels, one
 * request after another. Each server's channels are filtered and sorted, then added to one flat
 * list that repeats the server's name and id. A failed request ends the whole listing with its
 * error, so a caller never gets part of a list as if it were complete.
 */
#include "pipelines/nodes/discord/discord_channels.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/requests.hpp"

namespace vantrel::nodes {
namespace {
namespace discord_channels_detail {

// Text and announcement channels; voice, categories, threads and forums can't take a post.
bool can_post_in(const Json& channel) {
  const auto type = channel.find("type");
  if (type == channel.end()) return false;
  const auto kind = json_i64(*type);
  return kind && (*kind == 0 || *kind == 5);
}

// A channel without a whole-number position sorts as if it were at 0.
std::int64_t position_of(const Json& channel) {
  const auto position = channel.find("position");
  if (position == channel.end()) return 0;
  return json_i64(*position).value_or(0);
}

OrderedJson member_or_null(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? OrderedJson() : to_ordered_json(*it);
}

// The path is added to the base as it stands, so callers must encode any part that comes from
// data.
std::expected<Json, StepError> get_list(PipelineHost& host, std::string_view account_id, std::string path) {
  HttpRequest request;
  request.url = std::string(kDiscordApiBase) + path;
  auto answer = request_json(host, account_id, std::move(request));
  if (!answer) return std::unexpected(http_error_to_step_error(std::move(answer.error())));
  // An answer that isn't a list counts as an empty one, not as an error.
  return answer->is_array() ? std::move(*answer) : Json::array();
}

}  // namespace discord_channels_detail
}  // namespace

std::expected<std::vector<OrderedJson>, StepError> discord_channels(PipelineHost& host, std::string_view account_id) {
  using namespace discord_channels_detail;
  auto guilds = get_list(host, account_id, "users/@me/guilds");
  if (!guilds) return std::unexpected(std::move(guilds.error()));
  std::vector<OrderedJson> out;
  std::size_t servers = 0;
  for (const Json& guild : *guilds) {
    // Only servers with a text id count towards the limit; malformed entries are skipped without
    // using up a place.
    if (servers == kDiscordChoiceServers) break;
    if (!guild.is_object() || !guild.contains("id") || !guild["id"].is_string()) continue;
    ++servers;
    const std::string id = guild["id"].get<std::string>();
    auto segment = encode_path_segment(id);
    if (!segment) return std::unexpected(std::move(segment.error()));
    auto listed = get_list(host, account_id, "guilds/" + *segment + "/channels");
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::vector<const Json*> channels;
    for (const Json& channel : *listed) {
      // These point into listed, which must stay alive and unchanged until the entries below are
      // built.
      if (channel.is_object() && can_post_in(channel)) channels.push_back(&channel);
    }
    // Stable, so channels with equal positions keep the order of the answer.
    std::stable_sort(channels.begin(), channels.end(),
                     [](const Json* a, const Json* b) { return position_of(*a) < position_of(*b); });
    for (const Json* channel : channels) {
      OrderedJson entry;
      entry["guild"] = member_or_null(guild, "name");
      entry["guildId"] = id;
      entry["id"] = member_or_null(*channel, "id");
      entry["name"] = member_or_null(*channel, "name");
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace vantrel::nodes
