// Under a private session bus (tests/CMakeLists.txt): the launcher badge as a
// dock listening for the launcher-entry signal receives it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/launcher_badge.hpp"
#include "support/test_budget.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// A listener on a connection of its own, as a dock would be.
class DockListener {
 public:
  // Opens a private connection, where g_bus_get_sync would hand back the one shared by the whole
  // process. If that fails, bus_ stays null, which connected() reports and the destructor allows
  // for.
  DockListener() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!bus_) return;
    // Sender and object path are left open, so the path is recorded with the text for the test to
    // compare. The callback runs in the main context current at this call, that is, only while
    // wait_for iterates it, so heard_ needs no lock.
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, platform::kLauncherEntryInterface, "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          // FALSE leaves out type annotations at the top level; a value boxed in a variant still
          // shows its own, as in <int64 3>.
          gchar* text = g_variant_print(parameters, FALSE);
          static_cast<DockListener*>(data)->heard_.push_back(std::string(path) + " " + text);
          g_free(text);
        },
        this, nullptr);
    // The match rule stands once the bus answered a call made after it.
    GVariant* ping = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, nullptr);
    if (ping) g_variant_unref(ping);
  }
  ~DockListener() {
    if (!bus_) return;
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
  bool connected() const { return bus_ != nullptr; }

  // Iterates without blocking, so a signal that never comes ends the wait at the deadline. The
  // result may then hold fewer than count entries, and the comparison shows which are missing.
  std::vector<std::string> wait_for(std::size_t count) {
    const auto deadline = testing::test_deadline();
    while (heard_.size() < count && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(2000);
    }
    return heard_;
  }

 private:
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  std::vector<std::string> heard_;
};

TEST(LauncherBadgeSession, ADockHearsTheCountAndItsRemoval) {
  // The listener has to subscribe before the badge sends: the bus keeps no signals for those who
  // come later.
  DockListener dock;
  ASSERT_TRUE(dock.connected());
  auto badge = platform::session_launcher_badge();
  ASSERT_TRUE(badge->set_count(3));
  // Removing the count is a signal too: count 0 with count-visible false.
  ASSERT_TRUE(badge->set_count(std::nullopt));
  EXPECT_EQ(dock.wait_for(2),
            (std::vector<std::string>{
                "/app/vantrel/LauncherEntry ('application://app.vantrel.desktop', {'count': <int64 3>, "
                "'count-visible': <true>})",
                "/app/vantrel/LauncherEntry ('application://app.vantrel.desktop', {'count': <int64 0>, "
                "'count-visible': <false>})"}));
}

TEST(LauncherBadgeSession, NobodyListeningIsNoError) {
  // A signal expects no reply, so sending one succeeds whether or not a dock is there.
  auto badge = platform::session_launcher_badge();
  EXPECT_TRUE(badge->set_count(1));
}

}  // namespace
}  // namespace vantrel
