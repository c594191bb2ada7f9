// The browsers' reported tabs joined with the processes the monitor sampled.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "browser/bridge.hpp"
#include "collectors/apps.hpp"
#include "collectors/snapshot.hpp"

namespace vantrel::collectors {

// The app a browser belongs to: the first with a renderer that the browser
// started (renderers hang under a zygote, so up to four parents up), else
// the first holding the browser's own process; null when none does.
const AppEntry* app_of_browser(std::span<const AppEntry> apps, std::uint32_t browser_pid);

// For each browser whose app is among `detail_ids`, its tabs under that app,
// each with the pids of the renderers serving it.
std::map<std::string, std::vector<TabRow>> tabs_with_processes(const std::vector<browser::HostTabs>& hosts,
                                                               std::span<const AppEntry> apps,
                                                               const std::set<std::string>& detail_ids);

}  // namespace vantrel::collectors
