// Preloaded into the program by the shell test's tray_bus_late case: the
// session bus reaches the tray library's first call for it a second late,
// after the watch of the tray's watcher has found its owner, as happens on a
// loaded machine when the library's two requests race.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstring>

namespace {

struct Held {
  GAsyncReadyCallback callback;
  gpointer data;
  GObject* source;
  GAsyncResult* result;
};

void hold(GObject* source, GAsyncResult* result, gpointer data) {
  auto* held = static_cast<Held*>(data);
  held->source = source ? G_OBJECT(g_object_ref(source)) : nullptr;
  held->result = G_ASYNC_RESULT(g_object_ref(result));
  g_timeout_add_once(1000, [](gpointer data) {
    auto* held = static_cast<Held*>(data);
    held->callback(held->source, held->result, held->data);
    g_object_unref(held->result);
    if (held->source) g_object_unref(held->source);
    delete held;
  }, held);
}

bool from_tray_library(GAsyncReadyCallback callback) {
  Dl_info info{};
  return callback && dladdr(reinterpret_cast<void*>(callback), &info) && info.dli_fname &&
         std::strstr(info.dli_fname, "ayatana-appindicator");
}

}  // namespace

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
  static bool held_once = false;
  if (!held_once && from_tray_library(callback)) {
    held_once = true;
    real(type, cancellable, hold, new Held{callback, data, nullptr, nullptr});
    return;
  }
  real(type, cancellable, callback, data);
}
