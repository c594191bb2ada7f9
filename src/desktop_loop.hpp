// The desktop program's life on its event loop: bringing the main window
// back from the background, and which requests to exit go through.
#pragma once

#include "platform/app.hpp"

namespace vantrel {

inline constexpr char kBackgroundShownEvent[] = "background_shown";
inline constexpr char kOpenSettingsEvent[] = "background_open_settings";

// Shows, unminimizes and focuses the main window, brings it forward now and
// twice more shortly after (window managers may refuse the first), tells
// the pages and wakes the sampler. Any thread; nothing without a main window.
void show_main_window(platform::AppHandle& app, bool open_settings);

// Main thread: raises a visible main window that doesn't have the focus.
void bring_main_window_forward(platform::AppHandle& app);

// Reopen shows the main window; an exit request without a code goes
// through only once a quit path set `quitting`; every exit gives up the app
// channel.
void on_run_event(platform::AppHandle& app, platform::RunEvent& event);

}  // namespace vantrel
