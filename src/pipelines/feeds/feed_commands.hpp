// The page's feed commands: a feed window's own (show, preferences, clear,
// rename, open a link), the feed list, opening a feed's window, and the
// named feeds and tags with their labels.
#pragma once

namespace vantrel::commands {
class CommandRegistry;
}

namespace vantrel::platform {
class AppHandle;
class Window;
class WindowEvent;
}  // namespace vantrel::platform

namespace vantrel {

void bind_feed_commands(commands::CommandRegistry& registry);

// Hands the feed windows' events, and the main window's going, to the feeds.
void route_feed_window_event(platform::AppHandle& app, platform::Window& window, platform::WindowEvent& event);

}  // namespace vantrel
