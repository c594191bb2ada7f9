// The script every window's page gets before its own code runs: the frozen
// `window.vantrel` bridge (commands and events) over the window's message
// handler, and the function through which the back end hands it events.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::platform {

inline constexpr char kMessageHandlerName[] = "vantrel";

// The script the back end runs to deliver one event to the page's listeners
// `ids` (a JSON array). The event's values go in as JSON string literals,
// never as code; not as a function call's arguments either, which WebKit
// never freed, in the program nor in the page.
std::string deliver_event_script(std::string_view event, std::string_view ids, std::string_view payload);

// `label` is a checked window label (letters, digits, "-", "/", ":", "_").
std::string bridge_script(std::string_view label);

}  // namespace vantrel::platform
