/*
 * Puts an item with an icon and a menu in the desktop's tray, and finds out whether the desktop
 * has a host to show it. make_tray_icon loads the library, writes the icon file and then builds an
 * AyatanaTray, which owns the menu and the library's indicator. A GLib log handler reaches that
 * tray through shown_tray and has it replace its indicator when the library's registration has
 * failed. Apart from the tray, HostWatch asks the watcher over D-Bus whether a host is registered,
 * each time something suggests the answer may have changed.
 */
#include "platform/gtk/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string_view>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/files.hpp"

namespace vantrel::platform {
namespace {

// Serves both as the icon name given to the library and as the stem of the file make_tray_icon
// writes, so the two can't drift apart.
constexpr char kIconName[] = "vantrel-tray-symbolic";
// Bounds both the blocking question in status_notifier_host, which holds up its caller for that
// long at worst, and the asynchronous one in HostWatch.
constexpr int kHostQueryLimitMs = 1000;

// The library's header supplies only the types here. The functions are looked up at run time, so
// the program has no link-time need for the library.
struct AyatanaApi {
  decltype(&app_indicator_new_with_path) new_with_path = nullptr;
  decltype(&app_indicator_set_status) set_status = nullptr;
  decltype(&app_indicator_set_menu) set_menu = nullptr;
  decltype(&app_indicator_set_title) set_title = nullptr;
};

// The lookup runs once and its result is kept, failure included: a library installed while the
// program runs is noticed only after a restart. The returned pointer refers to the static and
// stays valid for trays to keep.
std::expected<const AyatanaApi*, std::string> ayatana() {
  static const std::expected<AyatanaApi, std::string> api = []() -> std::expected<AyatanaApi, std::string> {
    // The handle isn't closed after success, since the function pointers are good only while the
    // library stays loaded.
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

constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kNoHost[] = "there's no StatusNotifier host on this desktop";

// Returns a floating variant that the D-Bus call takes over, so each call needs a new one.
GVariant* host_question() { return g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"); }

// Reads the reply of a property Get, which is a variant wrapped in a tuple. A null reply, as after
// a failed or timed-out call, counts as no host, and so does a value that isn't a boolean. The
// reply stays the caller's to release.
bool says_host_registered(GVariant* reply) {
  if (!reply) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  return present;
}

// Asks the watcher whenever its name appears or a host registers, and reports only a yes. Both
// triggers are needed: the watcher can start before its first host does, and a host can already be
// registered when the name is first seen. `came` can therefore run more than once for the same
// host.
class HostWatch final : public TrayHostWatch {
 public:
  // Takes over the caller's reference to bus, which the destructor releases.
  HostWatch(GDBusConnection* bus, std::function<void()> came)
      : bus_(bus), came_(std::move(came)), cancel_(g_cancellable_new()) {
    // Called at once too when the watcher is there already (without a host yet).
    name_watch_ = g_bus_watch_name_on_connection(
        bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) { static_cast<HostWatch*>(self)->ask(); },
        nullptr, this, nullptr);
    // The sender is left open, which is enough because the signal only prompts a question; the
    // answer comes from the watcher itself.
    registered_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, kWatcher, "StatusNotifierHostRegistered", kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
          static_cast<HostWatch*>(self)->ask();
        },
        this, nullptr);
  }
  ~HostWatch() override {
    // A question may still be under way. Cancelling makes its callback end with
    // G_IO_ERROR_CANCELLED, which tells it not to touch this object any more.
    g_cancellable_cancel(cancel_);
    g_bus_unwatch_name(name_watch_);
    g_dbus_connection_signal_unsubscribe(bus_, registered_);
    g_object_unref(cancel_);
    g_object_unref(bus_);
  }

 private:
  void ask() {
    // G_DBUS_CALL_FLAGS_NO_AUTO_START keeps the question from launching a watcher where none runs.
    g_dbus_connection_call(bus_, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get", host_question(),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kHostQueryLimitMs, cancel_,
                           +[](GObject* bus, GAsyncResult* result, gpointer self) {
                             GError* error = nullptr;
                             GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
                             // Cancelled: the watch is gone and `self` with it.
                             bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                             g_clear_error(&error);
                             bool present = says_host_registered(reply);
                             if (reply) g_variant_unref(reply);
                             if (!cancelled && present) static_cast<HostWatch*>(self)->came_();
                           },
                           this);
  }

  GDBusConnection* bus_;
  std::function<void()> came_;
  GCancellable* cancel_;
  guint name_watch_ = 0;
  guint registered_ = 0;
};

class AyatanaTray;

// What a menu item's handler needs to report a choice. Each text item has its own on the heap, and
// GLib deletes it along with the signal connection.
struct ItemChoice {
  AyatanaTray* tray;
  std::string id;
};

// libayatana-appindicator asks for the session bus and starts watching the
// StatusNotifier watcher's name at the same time, and makes its proxy for the
// watcher on the bus it was given. When the watcher's owner is known first, as
// on a loaded machine, the proxy is asked for on no bus: GLib says so in this
// line, and the item never registers. The library tells nothing else of it, so
// the line is how the tray knows to make its item again; it isn't shown.
constexpr std::string_view kProxyWithoutBus = "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed";

// The item being shown; main thread only.
AyatanaTray* shown_tray = nullptr;

void hear_proxy_without_bus();

class AyatanaTray final : public TrayIcon {
 public:
  AyatanaTray(AppHandle& app, TrayOptions options) : app_(app), options_(std::move(options)) {}
  // The log handler and the idle callback both hold a bare pointer to this tray, so they are cut
  // off before the objects they use are released.
  ~AyatanaTray() override {
    if (shown_tray == this) shown_tray = nullptr;
    if (remake_) g_source_remove(remake_);
    if (indicator_) g_object_unref(indicator_);
    if (menu_) g_object_unref(menu_);
  }

  std::expected<void, std::string> build(const AyatanaApi& api, const std::filesystem::path& icon_dir) {
    menu_ = GTK_MENU(gtk_menu_new());
    // Turns the new menu's floating reference into one this object owns, so the menu outlives an
    // indicator and can be given to the next one.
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
        // The menu made so far is released by the destructor. shown_tray isn't set yet, so the log
        // handler hasn't seen this tray.
        return std::unexpected(fmt::format("the tray menu can't hold \"{}\"", item.label));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
    gtk_widget_show_all(GTK_WIDGET(menu_));

    api_ = &api;
    icon_dir_ = icon_dir.string();
    // The handler and shown_tray have to be in place before make_indicator, because the line they
    // wait for can be logged from within the library's calls there.
    hear_proxy_without_bus();
    shown_tray = this;
    return make_indicator();
  }

  void chosen(const std::string& id) {
    if (options_.on_menu) options_.on_menu(app_, id);
  }

  // From the log handler, within the library's call: the item is made again
  // once that call is over.
  void remake_soon() {
    // One remake is enough however often the line is logged before the idle callback runs.
    if (remake_) return;
    remake_ = g_idle_add(
        +[](gpointer self) -> gboolean {
          auto* tray = static_cast<AyatanaTray*>(self);
          // Cleared before the new item is made: if that one fails in the same way, remake_soon
          // can queue another round, and the destructor won't remove a source that is already
          // finished.
          tray->remake_ = 0;
          // The library's failed call kept a reference to the item: disposed
          // here, it lets go of its bus object, its name watch and its menu.
          g_object_run_dispose(G_OBJECT(tray->indicator_));
          g_object_unref(tray->indicator_);
          tray->indicator_ = nullptr;
          (void)tray->make_indicator();
          return G_SOURCE_REMOVE;
        },
        this);
  }

 private:
  // Used for the first item and for each remake, so it reads only what build has stored. On
  // failure indicator_ is left null, which the destructor accepts.
  std::expected<void, std::string> make_indicator() {
    indicator_ = api_->new_with_path(options_.id.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                     icon_dir_.c_str());
    if (!indicator_) return std::unexpected(std::string("the tray item couldn't be made"));
    api_->set_title(indicator_, options_.tooltip.c_str());
    api_->set_menu(indicator_, menu_);
    // Set last, so that the item turns active with its title and menu already in place.
    api_->set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  AppHandle& app_;
  TrayOptions options_;
  const AyatanaApi* api_ = nullptr;
  std::string icon_dir_;
  GtkMenu* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  guint remake_ = 0;
};

void hear_proxy_without_bus() {
  // The static installs the handler once for the whole program, however many trays are built, and
  // it stays after they are gone. With no tray shown it passes everything on to the default
  // handler.
  static const guint handler = g_log_set_handler(
      "GLib-GIO", G_LOG_LEVEL_CRITICAL,
      +[](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
        // Only a thread that owns the default main context may act on the line, since the tray
        // belongs to the main thread. The same text logged from elsewhere is printed as usual.
        if (shown_tray && message && message == kProxyWithoutBus && g_main_context_is_owner(g_main_context_default())) {
          diag("background", "the tray library missed the tray's watcher; the tray item is made again");
          shown_tray->remake_soon();
          return;
        }
        g_log_default_handler(domain, level, message, nullptr);
      },
      nullptr);
  (void)handler;
}

}  // namespace

// The library would fall back to an old-style tray icon that nothing shows
// on today's desktops; without a StatusNotifier host there is no tray.
std::expected<void, std::string> status_notifier_host() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::unexpected(std::string(kNoHost));
  // A missing watcher, a timeout and a plain no all end in the same reason; the error details
  // aren't asked for.
  GVariant* reply = g_dbus_connection_call_sync(bus, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                                                host_question(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                kHostQueryLimitMs, nullptr, nullptr);
  g_object_unref(bus);
  bool present = says_host_registered(reply);
  if (reply) g_variant_unref(reply);
  if (!present) return std::unexpected(std::string(kNoHost));
  return {};
}

std::unique_ptr<TrayHostWatch> watch_for_tray_host(std::function<void()> came) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  // The bus reference passes to the HostWatch.
  return std::make_unique<HostWatch>(bus, std::move(came));
}

std::expected<std::unique_ptr<TrayIcon>, std::string> make_tray_icon(AppHandle& app, TrayOptions options,
                                                                      const std::optional<std::filesystem::path>& icon_dir) {
  auto api = ayatana();
  if (!api) return std::unexpected(api.error());
  if (!icon_dir) return std::unexpected(std::string("there's no data folder for the tray icon"));
  if (auto made = ensure_private_dir(*icon_dir); !made) {
    return std::unexpected(fmt::format("can't create {}: {}", icon_dir->string(), made.error()));
  }
  // The icon has to be on disk before the item exists, because the item only names it and the
  // folder. It is also written before options is moved into the tray below.
  if (auto written = write_file_atomic(*icon_dir / (std::string(kIconName) + ".svg"), options.icon_svg); !written) {
    return std::unexpected(written.error());
  }
  auto tray = std::make_unique<AyatanaTray>(app, std::move(options));
  if (auto built = tray->build(**api, *icon_dir); !built) return std::unexpected(built.error());
  return std::unique_ptr<TrayIcon>(std::move(tray));
}

}  // namespace vantrel::platform
