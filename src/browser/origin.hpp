// Who may use the browser tabs bridge: the companion extension that ships
// beside the program, known by its fixed id.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::browser {

// Derived from the public key in browser-extension/chrome/manifest.json, so
// the unpacked extension keeps this id wherever it is loaded from.
inline constexpr std::string_view kCompanionExtensionId = "nlhnofeliphbkebaacbhbhecoepnmddf";
inline constexpr std::string_view kOriginPrefix = "chrome-extension://";
inline constexpr std::string_view kHostName = "app.vantrel.tabs";
// Installed beside the program: the host mode without the desktop's libraries.
inline constexpr char kHostHelperName[] = "vantrel-browser-host";

// "chrome-extension://<id>/", as Chrome names the companion to its host.
std::string companion_origin();

// "chrome-extension://" and the companion's id, then any number of "/".
bool is_allowed_origin(std::string_view origin);

}  // namespace vantrel::browser
