// The application configuration compiled into the program.
#pragma once

#include "platform/desktop.hpp"

namespace vantrel {

inline constexpr char kProductName[] = "Vantrel";
// Behind every window's page until it draws.
inline constexpr platform::Rgba kPageBackground{6, 18, 31, 255};
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src ipc: http://ipc.localhost";

// The one declared window: "main", created hidden.
platform::WindowOptions main_window_options();

// The updater's section of the configuration.
platform::UpdaterConfig updater_config();

// Configuration, command permissions and the page's assets, for the builder.
platform::AppContext build_app_context(platform::AssetTable assets);

}  // namespace vantrel
