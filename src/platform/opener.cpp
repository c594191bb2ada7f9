#include "platform/opener.hpp"

#include <gio/gio.h>
#include <gio/gdesktopappinfo.h>

#include "base/text.hpp"

namespace vantrel::platform {
namespace {

class GioOpener final : public Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override {
    std::string text(url);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
      std::string reason = error ? error->message : "no program handles that address";
      g_clear_error(&error);
      return std::unexpected(reason);
    }
    return {};
  }

  std::expected<void, std::string> launch_app(std::string_view desktop_id) override {
    std::string id(desktop_id);
    GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
    if (!info) return std::unexpected(id + " isn't installed");
    GError* error = nullptr;
    bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    g_object_unref(info);
    if (launched) return {};
    std::string reason = error ? error->message : "it didn't start";
    g_clear_error(&error);
    return std::unexpected(reason);
  }
};

}  // namespace

bool opener_scope_allows(std::string_view url) {
  // Each pattern is a scheme followed by "*"; schemes compare without case.
  std::string head = ascii_lower(url.substr(0, 8));
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (std::string_view(head).starts_with(prefix)) return true;
  }
  return false;
}

Opener& system_opener() {
  static GioOpener opener;
  return opener;
}

}  // namespace vantrel::platform
