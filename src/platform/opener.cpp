/*
 * Opens addresses, programs and folders through GIO. open_url and launch_app return GIO's own
 * message when a launch fails, while reveal_item sends its request without waiting and falls back
 * to opening the parent folder. opener_scope_allows is a separate check that open_url doesn't
 * consult, so limiting the addresses is up to the caller.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>
#include <gio/gdesktopappinfo.h>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/text.hpp"

namespace vantrel::platform {
namespace {

// Once this has passed without a reply, the request counts as failed and the folder is opened
// instead.
constexpr int kFileManagerLimitMs = 10'000;

// The file manager may have to be started first; nothing here waits for it.
void open_folder_of(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr);
  // No URI can be made from a relative path; nothing is opened or printed then.
  if (!uri) return;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    diag("vantrel", fmt::format("can't show {}: {}", path.string(), error ? error->message : "no file manager"));
    g_clear_error(&error);
  }
  g_free(uri);
}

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

  // Reports success in every case, since the outcome is known only after it has returned. Without
  // a URI or a session bus it goes straight to the folder.
  std::expected<void, std::string> reveal_item(const std::filesystem::path& path) override {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    GDBusConnection* bus = uri ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr) : nullptr;
    if (!bus) {
      g_free(uri);
      open_folder_of(path);
      return {};
    }
    const gchar* uris[] = {uri, nullptr};
    // "^as" copies the strings into the message, so `uri` can be freed below while the call is
    // pending. The callback is delivered through the main context of the calling thread, which has
    // to be running for the fallback to happen.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kFileManagerLimitMs, nullptr,
                           +[](GObject* source, GAsyncResult* result, gpointer data) {
                             // A heap copy made for this call, as the caller's path may be gone by
                             // now. It is deleted whether or not a reply came.
                             auto* folder_of = static_cast<std::filesystem::path*>(data);
                             GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                             if (reply) {
                               g_variant_unref(reply);
                             } else {
                               open_folder_of(*folder_of);
                             }
                             delete folder_of;
                           },
                           new std::filesystem::path(path));
    // The pending call holds its own reference to the connection.
    g_object_unref(bus);
    g_free(uri);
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
