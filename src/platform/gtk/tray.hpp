// The tray item on libayatana-appindicator3, opened at run time so the
// program runs where the library is missing.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/app.hpp"

namespace vantrel::platform {

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
};

// Main thread only. `icon_dir` receives the icon file the panel reads.
std::expected<std::unique_ptr<TrayIcon>, std::string> make_tray_icon(AppHandle& app, TrayOptions options,
                                                                      const std::optional<std::filesystem::path>& icon_dir);

}  // namespace vantrel::platform
