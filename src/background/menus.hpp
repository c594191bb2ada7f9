// The application menu, the tray item and what their choices and window
// events do.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace vantrel {

inline constexpr char kAboutItem[] = "vantrel-about";
inline constexpr char kQuitItem[] = "vantrel-quit";
inline constexpr char kTrayOpenItem[] = "vantrel-tray-open";
inline constexpr char kTraySettingsItem[] = "vantrel-tray-settings";
inline constexpr char kTrayQuitItem[] = "vantrel-tray-quit";
inline constexpr char kTrayId[] = "vantrel";
inline constexpr char kTrayTooltip[] = "Vantrel";
inline constexpr char kShowAboutEvent[] = "show-about";

// A plain, enabled item; a shortcut that can't be read gives none.
platform::MenuItem make_menu_item(std::string id, std::string label, std::optional<std::string_view> shortcut);

// The standard menu bar with its application submenu opening on "About
// Vantrel" and closing on "Quit Vantrel".
std::expected<platform::Menu, std::string> build_app_menu(platform::AppHandle& app);
std::expected<void, std::string> build_tray(platform::AppHandle& app);

void on_app_menu_event(platform::AppHandle& app, std::string_view id);
void on_tray_menu_event(platform::AppHandle& app, std::string_view id);
void on_window_event(platform::AppHandle& app, platform::Window& window, platform::WindowEvent& event);

}  // namespace vantrel
