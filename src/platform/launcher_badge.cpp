#include "platform/launcher_badge.hpp"

#include <algorithm>
#include <mutex>

#include <gio/gio.h>

namespace vantrel::platform {
namespace {

class SessionLauncherBadge final : public LauncherBadge {
 public:
  ~SessionLauncherBadge() override {
    if (bus_) g_object_unref(bus_);
  }

  std::expected<void, std::string> set_count(std::optional<std::uint64_t> count) override {
    std::lock_guard lock(mutex_);
    if (!bus_) {
      GError* error = nullptr;
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (!bus_) return std::unexpected(take_message(error, "there is no session bus"));
    }
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    const auto shown = static_cast<gint64>(std::min<std::uint64_t>(count.value_or(0), G_MAXINT64));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(shown));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
    GError* error = nullptr;
    const gboolean sent =
        g_dbus_connection_emit_signal(bus_, nullptr, kLauncherEntryPath, kLauncherEntryInterface, "Update",
                                      g_variant_new("(sa{sv})", kLauncherAppUri, &properties), &error);
    if (!sent) return std::unexpected(take_message(error, "the session bus refused the signal"));
    return {};
  }

 private:
  static std::string take_message(GError* error, const char* otherwise) {
    std::string text = error && error->message ? error->message : otherwise;
    if (error) g_error_free(error);
    return text;
  }

  std::mutex mutex_;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace

std::unique_ptr<LauncherBadge> session_launcher_badge() { return std::make_unique<SessionLauncherBadge>(); }

}  // namespace vantrel::platform
