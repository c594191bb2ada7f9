#include "platform/gtk/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include "base/files.hpp"

namespace vantrel::platform {
namespace {

constexpr char kIconName[] = "vantrel-tray-symbolic";
constexpr int kHostQueryLimitMs = 1000;

struct AyatanaApi {
  decltype(&app_indicator_new_with_path) new_with_path = nullptr;
  decltype(&app_indicator_set_status) set_status = nullptr;
  decltype(&app_indicator_set_menu) set_menu = nullptr;
  decltype(&app_indicator_set_title) set_title = nullptr;
};

std::expected<const AyatanaApi*, std::string> ayatana() {
  static const std::expected<AyatanaApi, std::string> api = []() -> std::expected<AyatanaApi, std::string> {
    void* lib = ::dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return std::unexpected(std::string("the tray library libayatana-appindicator3 isn't installed"));
    AyatanaApi found;
    found.new_with_path = reinterpret_cast<decltype(found.new_with_path)>(::dlsym(lib, "app_indicator_new_with_path"));
    found.set_status = reinterpret_cast<decltype(found.set_status)>(::dlsym(lib, "app_indicator_set_status"));
    found.set_menu = reinterpret_cast<decltype(found.set_menu)>(::dlsym(lib, "app_indicator_set_menu"));
    found.set_title = reinterpret_cast<decltype(found.set_title)>(::dlsym(lib, "app_indicator_set_title"));
    if (!found.new_with_path || !found.set_status || !found.set_menu || !found.set_title) {
      return std::unexpected(std::string("the tray library libayatana-appindicator3 is too old"));
    }
    return found;
  }();
  if (!api) return std::unexpected(api.error());
  return &*api;
}

// The library would fall back to an old-style tray icon that nothing shows
// on today's desktops; without a StatusNotifier host there is no tray.
std::expected<void, std::string> status_notifier_host() {
  constexpr char kNoHost[] = "there's no StatusNotifier host on this desktop";
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string reason = fmt::format("{}: {}", kNoHost, error ? error->message : "no session bus");
    g_clear_error(&error);
    return std::unexpected(reason);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kHostQueryLimitMs, nullptr, nullptr);
  g_object_unref(bus);
  bool present = false;
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  if (!present) return std::unexpected(std::string(kNoHost));
  return {};
}

class AyatanaTray;

struct ItemChoice {
  AyatanaTray* tray;
  std::string id;
};

class AyatanaTray final : public TrayIcon {
 public:
  AyatanaTray(AppHandle& app, TrayOptions options) : app_(app), options_(std::move(options)) {}
  ~AyatanaTray() override {
    if (indicator_) g_object_unref(indicator_);
    if (menu_) g_object_unref(menu_);
  }

  std::expected<void, std::string> build(const AyatanaApi& api, const std::filesystem::path& icon_dir) {
    menu_ = GTK_MENU(gtk_menu_new());
    g_object_ref_sink(menu_);
    for (const auto& item : options_.menu) {
      GtkWidget* widget = nullptr;
      if (item.kind == MenuItem::Kind::separator) {
        widget = gtk_separator_menu_item_new();
      } else if (item.kind == MenuItem::Kind::text) {
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        g_signal_connect_data(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                auto* choice = static_cast<ItemChoice*>(data);
                                choice->tray->chosen(choice->id);
                              }),
                              new ItemChoice{this, item.id},
                              [](gpointer data, GClosure*) { delete static_cast<ItemChoice*>(data); },
                              GConnectFlags{});
      } else {
        return std::unexpected(fmt::format("the tray menu can't hold \"{}\"", item.label));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
    gtk_widget_show_all(GTK_WIDGET(menu_));

    std::string dir = icon_dir.string();
    indicator_ = api.new_with_path(options_.id.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    if (!indicator_) return std::unexpected(std::string("the tray item couldn't be made"));
    api.set_title(indicator_, options_.tooltip.c_str());
    api.set_menu(indicator_, menu_);
    api.set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  void chosen(const std::string& id) {
    if (options_.on_menu) options_.on_menu(app_, id);
  }

 private:
  AppHandle& app_;
  TrayOptions options_;
  GtkMenu* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<TrayIcon>, std::string> make_tray_icon(AppHandle& app, TrayOptions options,
                                                                      const std::optional<std::filesystem::path>& icon_dir) {
  auto api = ayatana();
  if (!api) return std::unexpected(api.error());
  if (auto host = status_notifier_host(); !host) return std::unexpected(host.error());
  if (!icon_dir) return std::unexpected(std::string("there's no data folder for the tray icon"));
  if (auto made = ensure_private_dir(*icon_dir); !made) {
    return std::unexpected(fmt::format("can't create {}: {}", icon_dir->string(), made.error()));
  }
  if (auto written = write_file_atomic(*icon_dir / (std::string(kIconName) + ".svg"), options.icon_svg); !written) {
    return std::unexpected(written.error());
  }
  auto tray = std::make_unique<AyatanaTray>(app, std::move(options));
  if (auto built = tray->build(**api, *icon_dir); !built) return std::unexpected(built.error());
  return std::unique_ptr<TrayIcon>(std::move(tray));
}

}  // namespace vantrel::platform
