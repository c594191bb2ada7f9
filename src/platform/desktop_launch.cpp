#include "platform/desktop_launch.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace vantrel::platform {

std::expected<void, std::string> launch_desktop_file(const std::filesystem::path& path) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
  if (!info) return std::unexpected(path.string() + " isn't a desktop entry");
  GError* error = nullptr;
  const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  g_object_unref(info);
  if (launched) return {};
  std::string reason = error ? error->message : "it didn't start";
  g_clear_error(&error);
  return std::unexpected(reason);
}

}  // namespace vantrel::platform
