/*
 * Shows notifications through blocking D-Bus calls to the session's notification server. notify
 * first asks what the server can do, escapes the body if it reads markup, and then sends the
 * notification, both calls under one deadline. Failures travel up as BusFailure and are put into
 * words for the user only in notify. The connection is kept between calls behind a mutex, and each
 * call works on a reference of its own.
 */
#include "platform/notifications.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace vantrel::platform {
namespace {

using Steady = std::chrono::steady_clock;

constexpr char kServer[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
// The budget for a whole notify, not for each of its two calls.
constexpr auto kLimit = std::chrono::seconds(5);
// Always our own name: a notice never borrows another program's identity.
constexpr char kAppName[] = "Vantrel";
constexpr char kDesktopEntry[] = "app.vantrel";

// Keeps a timeout apart from other failures, because sentence() words it differently and leaves
// `text` out.
struct BusFailure {
  bool timed_out = false;
  std::string text;
};

// Takes ownership of `error` and frees it, so the caller must not touch it afterwards. A null
// error still gives a usable text.
BusFailure take_error(GError* error) {
  BusFailure failure;
  if (!error) return {false, "the session bus didn't answer"};
  failure.timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  // Removes the D-Bus error name GIO puts before a remote message, which would mean nothing to a
  // user.
  g_dbus_error_strip_remote_error(error);
  failure.text = error->message;
  g_error_free(error);
  return failure;
}

// A connection of our own rather than the shared one, whose loss would end
// the process; made again when the bus went away.
std::expected<GDBusConnection*, BusFailure> session_bus() {
  static std::mutex mutex;
  static GDBusConnection* connection = nullptr;
  // Held while connecting too, so two threads can't both replace a lost connection.
  std::lock_guard lock(mutex);
  // The caller gets a new reference and must drop it; the static one keeps the connection alive
  // for the next call.
  if (connection && !g_dbus_connection_is_closed(connection)) return G_DBUS_CONNECTION(g_object_ref(connection));
  g_clear_object(&connection);
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return std::unexpected(take_error(error));
  // An address alone gives a bare connection: the message bus flag makes GIO register with the
  // bus, without which calls to named services can't be routed.
  connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection) return std::unexpected(take_error(error));
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return G_DBUS_CONNECTION(g_object_ref(connection));
}

// One method call of the server, answered before `deadline`.
std::expected<GVariant*, BusFailure> call_server(const char* method, GVariant* arguments, const char* reply_type,
                                                 Steady::time_point deadline) {
  auto bus = session_bus();
  if (!bus) {
    // The arguments arrive as a floating reference that the call below would consume. No call is
    // made on this path, so they are sunk and released here.
    if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
    return std::unexpected(bus.error());
  }
  // May be zero or negative once an earlier call has used up the time. It is raised to 1 ms below,
  // since GDBus takes -1 to mean its own default timeout.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(*bus, kServer, kPath, kServer, method, arguments,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<int>(std::max<long long>(left, 1)), nullptr, &error);
  g_object_unref(*bus);
  if (!reply) return std::unexpected(take_error(error));
  return reply;
}

// Only reads `capabilities`; the caller still owns it. The "&s" format borrows each string from
// it, so none is freed here.
bool announces_body_markup(GVariant* capabilities) {
  GVariantIter* iter = nullptr;
  const gchar* capability = nullptr;
  bool found = false;
  g_variant_get(capabilities, "(as)", &iter);
  while (g_variant_iter_loop(iter, "&s", &capability)) {
    if (std::string_view(capability) == "body-markup") found = true;
  }
  g_variant_iter_free(iter);
  return found;
}

// A server that reads markup would turn outside text into links or images.
std::string as_plain_text(std::string_view body) {
  // One pass over the bytes, so the "&" of an inserted entity isn't escaped again: "a<b" becomes
  // "a&lt;b". Bytes of multi-byte UTF-8 characters never equal these three and pass through
  // unchanged.
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string sentence(const BusFailure& failure) {
  return failure.timed_out ? std::string(kNotificationTimedOut) : kNotificationNotShown + failure.text;
}

class SessionNotifier final : public Notifier {
 public:
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
    const auto deadline = Steady::now() + kLimit;
    auto capabilities = call_server("GetCapabilities", nullptr, "(as)", deadline);
    if (!capabilities) return std::unexpected(sentence(capabilities.error()));
    const bool markup = announces_body_markup(*capabilities);
    g_variant_unref(*capabilities);
    const std::string summary(title);
    const std::string text = markup ? as_plain_text(body) : std::string(body);
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopEntry));
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Takes over the contents of both builders, so neither needs clearing. The 0 replaces no
    // earlier notification, and -1 leaves the display time to the server.
    GVariant* arguments = g_variant_new("(susssasa{sv}i)", kAppName, 0u, "", summary.c_str(), text.c_str(),
                                        &actions, &hints, -1);
    auto shown = call_server("Notify", arguments, "(u)", deadline);
    if (!shown) return std::unexpected(sentence(shown.error()));
    g_variant_unref(*shown);
    return {};
  }
};

}  // namespace

Notifier& desktop_notifier() {
  static SessionNotifier notifier;
  return notifier;
}

// The reply's contents are dropped: that a server answered at all is the result. Every failure, a
// timeout included, reads as unknown.
NotificationPermission notification_permission_status() {
  auto answer = call_server("GetServerInformation", nullptr, "(ssss)", Steady::now() + kLimit);
  if (!answer) return NotificationPermission::unknown;
  g_variant_unref(*answer);
  return NotificationPermission::allowed;
}

std::string_view permission_word(NotificationPermission permission) {
  return permission == NotificationPermission::allowed ? "allowed" : "unknown";
}

}  // namespace vantrel::platform
