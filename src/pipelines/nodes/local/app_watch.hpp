// Operations of the two triggers that watch this computer's apps: one for
// apps opening or quitting, one for apps talking to somewhere new.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace vantrel::nodes {

inline constexpr char kNameTheApp[] = "Name the app to watch.";

// kNameTheApp while "app" is missing, not a text or blank.
std::vector<std::string> check_app_named(const Json& settings);

// Checked only once an app is named: every 5 s for apps opening or quitting,
// every 10 s for their connections.
std::optional<std::uint64_t> app_watch_poll_interval(const Json& settings);
std::optional<std::uint64_t> connections_poll_interval(const Json& settings);

}  // namespace vantrel::nodes
