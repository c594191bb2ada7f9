// Under a private display and session bus (tests/CMakeLists.txt): notices as
// a real notification server receives them, and the permission commands
// while the server is missing or never answers.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <pango/pango.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/task_pool.hpp"
#include "commands/command_list.hpp"
#include "commands/commands.hpp"
#include "base/clock.hpp"
#include "pipelines/engine/host_bindings.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/nodes/local/notify_steps.hpp"
#include "pipelines/store/store.hpp"
#include "platform/notifications.hpp"
#include "support/child_process.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"
#include "support/test_budget.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Asks the bus about the name instead of calling the server, so a server that never answers still
// counts as present. A failed command counts as absent.
bool server_on_bus() {
  auto owned = testing::run_command(
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications");
  return owned && owned->starts_with("(true,");
}

bool wait_for_server(bool present) {
  return testing::wait_until([present] { return server_on_bus() == present; }, 25ms);
}

// dunst reading markup in bodies, as many desktops set it up.
class Dunst {
 public:
  Dunst() : process_(start(dir_)) {}
  // Waits until the bus has dropped the name; otherwise the next test could find it still taken or
  // mistake this server for its own.
  ~Dunst() {
    if (process_) process_->kill_and_wait();
    wait_for_server(false);
  }
  bool running() { return process_ && wait_for_server(true); }
  // Every notice it was given, once they are closed into its history.
  nlohmann::json history() {
    testing::run_command("dunstctl close-all");
    auto text = testing::run_command("dunstctl history");
    // The notices sit in a list inside "data", hence the [0]. A failed command gives a JSON null,
    // whose size is 0, so the tests stop at their size check.
    return text ? nlohmann::json::parse(*text)["data"][0] : nlohmann::json();
  }

 private:
  static std::optional<testing::ChildProcess> start(const testing::TempDir& dir) {
    // The unnamed stream closes at the end of this statement, so the settings are on disk before
    // dunst starts.
    std::ofstream(dir.path() / "dunstrc") << "[global]\n    markup = full\n";
    return testing::ChildProcess::start({"dunst", "-config", (dir.path() / "dunstrc").string()});
  }

  // Must stay declared before process_, whose initialiser writes the settings into this folder.
  testing::TempDir dir_;
  std::optional<testing::ChildProcess> process_;
};

// What the user reads of a Pango-markup message.
std::string shown_text(const std::string& markup) {
  gchar* text = nullptr;
  // Parsing undoes the escaping: "&lt;b&gt;" gives "<b>", while a real <b> tag vanishes from the
  // text. A message that doesn't parse yields a marker that matches no expected text.
  if (!pango_parse_markup(markup.c_str(), -1, 0, nullptr, &text, nullptr, nullptr)) return "(bad markup)";
  std::string out(text);
  g_free(text);
  return out;
}

// Owns the server's name and takes every call, but never answers: its
// object is served by a main context that nothing runs.
class SilentServer {
 public:
  SilentServer() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "</interface></node>",
        nullptr);
    // Were it ever run, the handler would keep the call unanswered too.
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer) { g_object_ref(invocation); },
        nullptr, nullptr, {}};
    // GDBus delivers an object's calls to the context that is the thread's default when the object
    // is registered. Pushing context_ around the registration ties them to a context that is never
    // iterated, so they wait there.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    registered_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node->interfaces[0],
                                                    &vtable, nullptr, nullptr, &error);
    if (error) ADD_FAILURE() << error->message;
    g_clear_error(&error);
    g_main_context_pop_thread_default(context_);
    g_dbus_node_info_unref(node);
    // The name is requested only after the object is registered. A caller that found the name
    // without the object would get an error at once instead of silence.
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr);
    if (owned) g_variant_unref(owned);
  }
  ~SilentServer() {
    // Closing the connection makes the bus release the name and end the calls still waiting on it;
    // the wait below then sees the name free for the next test.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_context_unref(context_);
    wait_for_server(false);
  }

 private:
  GMainContext* context_ = g_main_context_new();
  GDBusConnection* bus_ = nullptr;
  guint registered_ = 0;
};

// The page's calls as the dispatcher runs them: synchronous ones at once on
// the calling thread (the window's), the others on the async runtime.
class PageCalls {
 public:
  PageCalls()
      : dispatcher_(commands::command_list(), commands::built_in_commands(),
                    std::make_shared<platform::ManagedStates>(), runtime_) {}

  std::future<std::string> call(std::string name) {
    // The answer may arrive on a runtime thread after this function has returned, so the callback
    // shares ownership of the promise.
    auto answered = std::make_shared<std::promise<std::string>>();
    auto answer = answered->get_future();
    platform::CommandCall call;
    call.name = std::move(name);
    call.args = std::make_shared<const Json>(Json::object());
    call.window = "main";
    call.app = &app_;
    call.answer = [answered](platform::CommandAnswer got) {
      // Turns each kind of answer into text: errors get a prefix, raw JSON passes as it is and
      // other JSON is dumped. A JSON string therefore keeps its quotes, which is why the tests
      // expect "\"allowed\"".
      if (!got) return answered->set_value("error: " + got.error());
      const auto* raw = std::get_if<RawJson>(&*got);
      answered->set_value(raw ? raw->text : std::get<Json>(*got).dump());
    };
    dispatcher_.dispatch(call);
    return answer;
  }

 private:
  testing::FakeApp app_;
  // Declared before dispatcher_, which is given it on construction, and so destroyed after it.
  TaskPool runtime_{2, "async-runtime"};
  commands::Dispatcher dispatcher_;
};

TEST(DesktopNotifications, DunstShowsTheNoticeAsVantrelWithOutsideTextAsText) {
  Dunst dunst;
  ASSERT_TRUE(dunst.running());
  ASSERT_TRUE(platform::desktop_notifier().notify("Backup done", "3 files copied"));
  // dunst is set to read markup, so this body tells whether it was escaped on the way: unescaped,
  // the <b> would vanish from the shown text and the rest would not parse.
  ASSERT_TRUE(platform::desktop_notifier().notify("New mail", "<b>x</b> & y <img src='/tmp/a.png'/>"));

  const auto history = dunst.history();
  ASSERT_EQ(history.size(), 2u) << history.dump();
  for (const auto& notice : history) EXPECT_EQ(notice["appname"]["data"], "Vantrel");
  // Newest first.
  EXPECT_EQ(history[1]["summary"]["data"], "Backup done");
  // dunst's message carries the summary above the body, so the title appears here as well.
  EXPECT_EQ(shown_text(history[1]["message"]["data"]), "Backup done\n3 files copied");
  EXPECT_EQ(shown_text(history[0]["message"]["data"]), "New mail\n<b>x</b> & y <img src='/tmp/a.png'/>");

  PageCalls page;
  EXPECT_EQ(page.call("notifications_permission").get(), "\"allowed\"");
  EXPECT_EQ(page.call("notifications_request").get(), "\"allowed\"");
}

// A Desktop notification step as a run shows it: its texts rendered, then
// through the host's desktop service as start-up binds it.
TEST(DesktopNotifications, ANotificationStepShowsItsRenderedTextsFromVantrel) {
  Dunst dunst;
  ASSERT_TRUE(dunst.running());
  auto host = std::make_shared<PipelineHost>(PipelinesStore::pending(), system_clock());
  HostBindingContext binding;
  binding.clock = shared_system_clock();
  bind_host_slots(*host, binding, 12);

  RunContext context;
  context.host = host;
  context.node_id = "notice";
  // Comes back as shownAt in the step's output, so the value can be compared exactly.
  context.attempt_ms = 1793100600000;
  // The placeholders are filled from the last argument; the JSON number 42 becomes the text "42"
  // in the title.
  auto shown = nodes::run_notify_desktop(context, {{"title", "Invoice {{number}} paid"}, {"body", "From {{from}}"}},
                                         {{"number", 42}, {"from", "Ann"}});
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(std::get<StepOutput::Output>(shown->result).value, (Json{{"shownAt", 1793100600000}}));

  const auto history = dunst.history();
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0]["appname"]["data"], "Vantrel");
  EXPECT_EQ(history[0]["summary"]["data"], "Invoice 42 paid");
  EXPECT_EQ(shown_text(history[0]["message"]["data"]), "Invoice 42 paid\nFrom Ann");
}

TEST(DesktopNotifications, WithoutAServerANoticeFailsAtOnceAndThePermissionIsUnknown) {
  // Makes sure no server from an earlier test still holds the name.
  ASSERT_TRUE(wait_for_server(false));
  const auto began = Steady::now();
  auto shown = platform::desktop_notifier().notify("Backup done", "3 files");
  ASSERT_FALSE(shown);
  EXPECT_TRUE(shown.error().starts_with("couldn't show the notification: ")) << shown.error();
  EXPECT_NE(shown.error().find("org.freedesktop.Notifications"), std::string::npos) << shown.error();
  // The message has to name the missing service but leave out GDBus's own error prefix.
  EXPECT_EQ(shown.error().find("GDBus.Error"), std::string::npos) << shown.error();

  PageCalls page;
  EXPECT_EQ(page.call("notifications_permission").get(), "\"unknown\"");
  EXPECT_EQ(page.call("notifications_request").get(), "\"unknown\"");
  // Covers the notice and both commands together: with no server there is nothing to wait for, so
  // none may run into the time limit.
  EXPECT_LT(Steady::now() - began, 1s);
}

TEST(DesktopNotifications, AServerThatNeverAnswersCostsFiveSecondsAndNeverTheWindow) {
  SilentServer server;
  ASSERT_TRUE(wait_for_server(true));
  PageCalls page;

  const auto began = Steady::now();
  // notify blocks its caller until the server answers or time runs out, so it runs on a thread of
  // its own while the page's calls are made.
  auto notice = std::async(std::launch::async, [] { return platform::desktop_notifier().notify("Backup", "done"); });
  auto permission = page.call("notifications_permission");
  auto request = page.call("notifications_request");
  // The window's own calls answer while both wait on the server.
  auto info = page.call("app_info");
  ASSERT_EQ(info.wait_for(0s), std::future_status::ready);
  EXPECT_NE(info.get().find("\"os\":\"linux\""), std::string::npos);
  // Still pending a second later, so app_info above was answered during the wait and not after it.
  // Had the command held up the calling thread, its answer would be ready by now.
  EXPECT_EQ(permission.wait_for(1s), std::future_status::timeout);

  const auto shown = notice.get();
  const auto waited = Steady::now() - began;
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "the system didn't take the notification in time");
  // Five seconds of the program's own: on a loaded machine, more.
  EXPECT_GT(waited, 4s);
  // Silence is reported like a missing server: the permission is unknown, neither allowed nor an
  // error.
  EXPECT_EQ(permission.get(), "\"unknown\"");
  EXPECT_EQ(request.get(), "\"unknown\"");
}

}  // namespace
}  // namespace vantrel
