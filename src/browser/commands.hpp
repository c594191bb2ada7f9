// The page's browser commands: the bridge's status, connecting and
// disconnecting Chrome, and showing the extension's files.
#pragma once

#include <string>

#include "base/json.hpp"
#include "browser/bridge.hpp"
#include "browser/manifest.hpp"
#include "collectors/monitor_states.hpp"
#include "commands/dispatcher.hpp"

namespace vantrel::browser {

// {"listen", "host", "connected", "extensionFolder"}; never fails.
RawJson browser_status(Bridge& bridge, BrowserTabs& tabs, collectors::LatestSnapshot& latest, const ProgramPath& program);

void bind_browser_commands(commands::CommandRegistry& registry);

}  // namespace vantrel::browser
