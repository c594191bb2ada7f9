/*
 * Brings the main window back from the background and decides which exit requests pass.
 * show_main_window does its work in one go on the main thread, then queues
 * bring_main_window_forward, which looks at the window afresh each time because it may have been
 * hidden or focused meanwhile. on_run_event reads the `quitting` flag of the Background state, so
 * a quit path sets that flag before it asks for an exit without a code.
 */
#include "desktop_loop.hpp"

#include <nlohmann/json.hpp>

#include "background/background.hpp"
#include "base/clock.hpp"
#include "ipc/instance.hpp"

namespace vantrel {

void show_main_window(platform::AppHandle& app, bool open_settings) {
  // All in one main-loop turn: a close handled between the window's mapping
  // and its raising would otherwise be undone by the raising.
  if (!app.on_main_thread()) {
    // Off the main thread the call only queues itself, so it returns before the window is shown.
    app.run_on_main([&app, open_settings] { show_main_window(app, open_settings); });
    return;
  }
  auto main = app.window("main");
  if (!main) return;
  app.set_activation_policy(platform::ActivationPolicy::regular);
  main->show();
  main->unminimize();
  main->set_focus();
  for (auto delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(150), std::chrono::milliseconds(400)}) {
    auto task = [&app] { bring_main_window_forward(app); };
    delay.count() == 0 ? app.run_on_main(task) : app.run_on_main_after(delay, task);
  }
  if (auto background = app.states().get<Background>()) {
    background->window_shown.store(true, std::memory_order_release);
    wake_sampler(*background->wake, wall_ms());
  }
  app.emit(kBackgroundShownEvent, Json());
  if (open_settings) app.emit_to("main", kOpenSettingsEvent, Json());
}

void bring_main_window_forward(platform::AppHandle& app) {
  if (!app.on_main_thread()) return;
  auto main = app.window("main");
  if (!main || !main->is_visible() || main->is_focused()) return;
  main->bring_forward();
}

void on_run_event(platform::AppHandle& app, platform::RunEvent& event) {
  auto release = [&app] {
    // Can run more than once in a shutdown: on the accepted request, on exit, and run_desktop
    // releases the channel again afterwards.
    if (auto instance = app.states().get<Instance>()) release_app_channel(*instance);
  };
  switch (event.kind()) {
    case platform::RunEvent::Kind::reopen: show_main_window(app, false); break;
    case platform::RunEvent::Kind::exit_requested: {
      auto background = app.states().get<Background>();
      // With neither a code nor a Background state the exit is refused.
      if (event.code() || (background && background->quitting.load(std::memory_order_acquire))) {
        release();
      } else {
        event.prevent_exit();
      }
      break;
    }
    case platform::RunEvent::Kind::exit: release(); break;
    case platform::RunEvent::Kind::ready: break;
  }
}

}  // namespace vantrel
