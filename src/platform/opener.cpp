#include "platform/opener.hpp"

#include <gio/gio.h>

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
