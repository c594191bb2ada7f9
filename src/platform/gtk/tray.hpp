// The tray item on libayatana-appindicator3, opened at run time so the
// program runs where the library is missing.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/app.hpp"

namespace vantrel::platform {

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
};

// Whether the desktop has a StatusNotifier host to show an item in.
std::expected<void, std::string> status_notifier_host();

// Main thread only. `icon_dir` receives the icon file the panel reads.
std::expected<std::unique_ptr<TrayIcon>, std::string> make_tray_icon(AppHandle& app, TrayOptions options,
                                                                      const std::optional<std::filesystem::path>& icon_dir);

class TrayHostWatch {
 public:
  virtual ~TrayHostWatch() = default;
};

// Watches the session bus for a StatusNotifier host: the watcher's name
// appearing, or a host registering with it. Calls `came` on the main thread
// each time the watcher says a host is there. Main thread only; none
// without a session bus.
std::unique_ptr<TrayHostWatch> watch_for_tray_host(std::function<void()> came);

}  // namespace vantrel::platform
