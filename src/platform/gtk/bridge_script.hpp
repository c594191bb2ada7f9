// The script every window's page gets before its own code runs: the frozen
// `window.vantrel` bridge (commands and events) over the window's message
// handler, and the function through which the back end hands it events.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::platform {

inline constexpr char kMessageHandlerName[] = "vantrel";

// The body the back end runs to deliver an event. The event's values come
// as the arguments `event`, `ids` and `payload` (JSON texts), never as code.
inline constexpr char kDeliverEventBody[] =
    "return typeof __vantrelDeliver === \"function\" && __vantrelDeliver(event, ids, payload);";

// `label` is a checked window label (letters, digits, "-", "/", ":", "_").
std::string bridge_script(std::string_view label);

}  // namespace vantrel::platform
