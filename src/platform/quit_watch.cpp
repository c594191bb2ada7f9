#include "platform/quit_watch.hpp"

#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <future>
#include <mutex>

#include "base/thread.hpp"

namespace vantrel::platform {
namespace {

struct Watch {
  QuitRequestHandler handler;
};

struct SignalSource {
  Watch* watch;
  const char* reason;
};

void watch_loop(Watch* watch, std::promise<void> started) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // GLib hears the signal in a handler of its own and dispatches the source
  // on this thread's loop.
  static SignalSource sources[] = {{nullptr, "SIGTERM"}, {nullptr, "SIGHUP"}, {nullptr, "SIGINT"}};
  const int numbers[] = {SIGTERM, SIGHUP, SIGINT};
  for (std::size_t i = 0; i < 3; ++i) {
    sources[i].watch = watch;
    GSource* source = g_unix_signal_source_new(numbers[i]);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* s = static_cast<SignalSource*>(data);
          s->watch->handler(s->reason);
          return G_SOURCE_CONTINUE;
        },
        &sources[i], nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
  }
  // Signals from the bus arrive on the thread-default context of the subscriber.
  if (GDBusConnection* system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr)) {
    g_dbus_connection_signal_subscribe(
        system, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          gboolean starting = FALSE;
          if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) g_variant_get(parameters, "(b)", &starting);
          if (starting) static_cast<Watch*>(data)->handler("shutdown");
        },
        watch, nullptr);
  }
  started.set_value();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  g_main_loop_run(loop);
}

}  // namespace

std::expected<void, std::string> watch_quit_requests(QuitRequestHandler handler) {
  static std::mutex once;
  static bool running = false;
  std::lock_guard lock(once);
  if (running) return std::unexpected(std::string("quit requests are watched already"));
  // Lives as long as the process, like the thread.
  auto* watch = new Watch{std::move(handler)};
  auto started = std::make_shared<std::promise<void>>();
  auto ready = started->get_future();
  auto thread = spawn_named("quit-watch", [watch, started] { watch_loop(watch, std::move(*started)); });
  if (!thread) {
    delete watch;
    return std::unexpected(thread.error());
  }
  thread->detach();
  // Signals sent right after this returns must find the handlers in place.
  ready.wait();
  running = true;
  return {};
}

}  // namespace vantrel::platform
