// The script every window's page gets before its own code runs: the frozen
// `window.vantrel` bridge (commands and events) over the window's message
// handler, and the function through which the back end hands it events.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::platform {

inline constexpr char kMessageHandlerName[] = "vantrel";

// The script that tells a page events wait for it; the page takes them with
// the command "plugin:event|take". Always the same few words: WebKit keeps
// something of every script it runs, in the program and in the page, so
// events never travel as scripts (nor as a script's arguments).
inline constexpr std::string_view kEventsWaitScript = "typeof __vantrelTake === \"function\" && __vantrelTake();";

// `label` is a checked window label (letters, digits, "-", "/", ":", "_").
std::string bridge_script(std::string_view label);

}  // namespace vantrel::platform
