// The page's monitor commands: the newest snapshot, the apps to show in
// detail, the hardware description, and the network helper, which only
// Windows uses.
#pragma once

#include "commands/dispatcher.hpp"
#include "collectors/monitor_states.hpp"

namespace vantrel::collectors {

inline constexpr char kNetHelperWindowsOnly[] = "The network helper is only used on Windows.";

// The snapshot's JSON, or null before the first sample.
RawJson latest_snapshot(LatestSnapshot& latest);
// Replaces the detail set and answers those apps' process rows now.
RawJson set_detail_apps(DetailApps& detail, LatestSnapshot& latest, const std::vector<std::string>& ids);
RawJson net_helper_status();

void bind_monitor_commands(commands::CommandRegistry& registry);

}  // namespace vantrel::collectors
