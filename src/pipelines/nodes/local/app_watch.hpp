// Operations of the two triggers that watch this computer's apps: one for
// apps opening or quitting, one for apps talking to somewhere new.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

inline constexpr char kNameTheApp[] = "Name the app to watch.";

// kNameTheApp while "app" is missing, not a text or blank.
std::vector<std::string> check_app_named(const Json& settings);

// Checked only once an app is named: every 5 s for apps opening or quitting,
// every 10 s for their connections.
std::optional<std::uint64_t> app_watch_poll_interval(const Json& settings);
std::optional<std::uint64_t> connections_poll_interval(const Json& settings);

// The first app, in the sample's order, whose name holds the part in any
// case; none for a blank part.
const MachineSampleApp* find_app_by_name_part(const std::vector<MachineSampleApp>& apps, std::string_view part);
Json app_event_item(std::uint64_t now, std::string_view event, std::string_view app);
std::unique_ptr<NodeTrigger> app_event_trigger(const Json& settings, const TriggerContext& context);
std::expected<StepOutput, StepError> app_event_run(RunContext& context, const Json& settings, const Json& input);

// What a connection trigger remembers per step, and how many places checks
// may add to it.
inline constexpr std::string_view kConnectionMemoryPrefix = "conn/";
inline constexpr std::size_t kMaxRememberedPlaces = 2'000;
inline constexpr std::size_t kMaxPlaceItemsPerCheck = 5;
inline constexpr std::uint64_t kPlaceLearningMs = 120'000;
inline constexpr char kNotTalkingToAnything[] = " isn't talking to anything on the internet right now.";

std::optional<std::string> country_place_key(const AppRemote& connection);
std::optional<std::string> owner_place_key(const AppRemote& connection);
// `new_kinds` are "country" and/or "owner", joined with " and ".
Json connection_item(const AppRemote& connection, const std::vector<std::string>& new_kinds, std::uint64_t at);
std::unique_ptr<NodeTrigger> new_place_trigger(const Json& settings, const TriggerContext& context);
std::expected<StepOutput, StepError> new_place_run(RunContext& context, const Json& settings, const Json& input);

}  // namespace vantrel::nodes
