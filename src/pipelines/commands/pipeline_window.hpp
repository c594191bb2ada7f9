// A pipeline dragged out of the sidebar opens in a window of its own, placed
// where it was dropped.
#pragma once

#include <string_view>
#include <vector>

#include "platform/app.hpp"

namespace vantrel {

namespace commands {
class CommandRegistry;
}

inline constexpr char kCantOpenInWindow[] = "That pipeline can't open in its own window.";
inline constexpr char kCouldntOpenWindow[] = "Couldn't open a window: ";

// ASCII letters, digits, "-" and "_" only: the id goes into the label and the page address.
bool opens_in_own_window(std::string_view pipeline_id);

// The window's place and inner size for a drop at (x, y), in logical pixels:
// the dropped point 160 to the right of its left edge and 14 below its top,
// kept on the monitor under the point (else the first); unclamped without
// monitors.
platform::Rect pipeline_window_area(const std::vector<platform::Rect>& monitors, double x, double y);

void bind_pipeline_window_command(commands::CommandRegistry& registry);

}  // namespace vantrel
