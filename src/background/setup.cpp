#include "background/setup.hpp"

#include <fmt/format.h>

#include "ai/ai_state.hpp"
#include "ai/local_ai_requests.hpp"
#include "background/background.hpp"
#include "background/menus.hpp"
#include "base/clock.hpp"
#include "base/diag.hpp"
#include "collectors/signature/signature.hpp"
#include "desktop_loop.hpp"
#include "history/history.hpp"
#include "ipc/instance.hpp"
#include "mcp_server/ai_apps.hpp"
#include "pipelines/pipelines.hpp"
#include "updates/updates.hpp"

namespace vantrel {
namespace {

// The main window opens hidden; one larger than its monitor's work area
// would open partly off screen, so it opens maximized instead.
void fit_main_window(platform::AppHandle& app) {
  auto main = app.window("main");
  if (!main) return;
  auto area = main->work_area();
  auto size = main->outer_size();
  if (area && size && (size->width > area->width || size->height > area->height)) main->maximize();
}

}  // namespace

std::atomic<platform::AppHandle*>& process_app_handle() {
  static std::atomic<platform::AppHandle*> handle{nullptr};
  return handle;
}

std::expected<void, std::string> run_setup(platform::AppHandle& app, SetupContext& context) {
  std::shared_ptr<Background> background;
  std::expected<void, std::string> tray = std::unexpected(std::string("not built"));
  bool login_start = false;
  std::shared_ptr<ai::Ai> ai_state;

  struct Step {
    const char* name;
    std::function<std::expected<void, std::string>()> run;
  };
  // Services of parts not built yet keep their place in the order as steps
  // that do nothing; each is replaced when its part arrives.
  auto not_yet = [] { return std::expected<void, std::string>(); };
  const Step steps[] = {
      {"app-menu",
       [&]() -> std::expected<void, std::string> {
         auto menu = build_app_menu(app);
         if (!menu) return std::unexpected(menu.error());
         return app.set_app_menu(std::move(*menu));
       }},
      {"menu-events",
       [&]() -> std::expected<void, std::string> {
         app.on_menu_event(on_app_menu_event);
         return {};
       }},
      {"fit-main-window",
       [&]() -> std::expected<void, std::string> {
         fit_main_window(app);
         return {};
       }},
      {"background",
       [&]() -> std::expected<void, std::string> {
         auto loaded = load_background_settings(context.data_dir);
         background = std::make_shared<Background>(std::move(loaded.data_folder), std::move(loaded.settings),
                                                   context.login_item);
         app.manage(background);
         background = app.states().get<Background>();
         return {};
       }},
      {"tray",
       [&]() -> std::expected<void, std::string> {
         tray = build_tray(app);
         if (!tray) diag("background", "no tray icon: " + tray.error());
         return {};
       }},
      {"login-start",
       [&]() -> std::expected<void, std::string> {
         login_start = detect_login_start(context.args);
         return {};
       }},
      {"tray-present",
       [&]() -> std::expected<void, std::string> {
         background->tray_present.store(tray.has_value());
         return {};
       }},
      {"first-window",
       [&]() -> std::expected<void, std::string> {
         RestartNote note = take_restart_note(*background);
         bool hidden = keep_in_background(login_start, note, tray.has_value(),
                                          background_settings_copy(*background).dont_run_in_background,
                                          context.clock ? context.clock->now_ms() : wall_ms());
         if (hidden) {
           background->window_shown.store(false, std::memory_order_release);
           update_activation_policy(app);
         } else {
           if (auto main = app.window("main")) main->show();
           background->window_shown.store(true, std::memory_order_release);
         }
         return {};
       }},
      {"app-handle",
       [&]() -> std::expected<void, std::string> {
         platform::AppHandle* empty = nullptr;
         if (context.app_cell) context.app_cell->compare_exchange_strong(empty, &app);
         return {};
       }},
      {"quit-handler",
       [&]() -> std::expected<void, std::string> {
         if (context.install_quit_handler) context.install_quit_handler(app);
         return {};
       }},
      {"app-channel",
       [&]() -> std::expected<void, std::string> {
         auto instance = app.states().get<Instance>();
         if (!instance) return {};
         std::optional<LocalListener> listener;
         listener.swap(*instance->app_listener.lock());
         if (!listener) return {};
         auto served = serve_app_channel(instance, std::move(*listener), [&app] { show_main_window(app, false); });
         if (!served) diag("background", kSecondLaunchesUnhandled + served.error());
         return {};
       }},
      {"hardware-probe", not_yet},
      {"ai-state",
       [&]() -> std::expected<void, std::string> {
         ai_state = ai::load_ai_state(context.data_dir, [&app](const ai::AiQueueSnapshot& snapshot) {
           ai::emit_ai_queue_changed(app, snapshot);
         });
         return {};
       }},
      {"connections-and-ai",
       [&]() -> std::expected<void, std::string> {
         app.manage(ai_state);
         return {};
       }},
      {"local-ai-and-browser-tabs",
       [&]() -> std::expected<void, std::string> {
         ai::start_ai_queue_upkeep(ai_state->queue);
         return {};
       }},
      {"history",
       [&]() -> std::expected<void, std::string> {
         // The sampler takes the writer's sending end and the checker from these states.
         auto history = history::open_history(context.data_dir, system_clock());
         app.manage(collectors::start_signature_checker(history->path, system_clock()));
         app.manage(std::move(history));
         return {};
       }},
      {"pipelines",
       [&]() -> std::expected<void, std::string> {
         if (!context.start_pipelines) return {};
         app.manage(std::make_shared<Pipelines>(context.start_pipelines(app)));
         return {};
       }},
      {"ai-apps",
       [&]() -> std::expected<void, std::string> {
         if (!context.load_ai_apps) return {};
         // The listener starts before the state is reachable by type.
         auto ai_apps = context.load_ai_apps(app);
         mcp_server::start_mcp_listener(ai_apps);
         app.manage(ai_apps);
         return {};
       }},
      {"updates",
       [&]() -> std::expected<void, std::string> {
         if (context.load_updates) app.manage(context.load_updates());
         return {};
       }},
      {"update-task",
       [&]() -> std::expected<void, std::string> {
         if (auto updates = app.states().get<Updates>()) start_update_task(app, *updates);
         return {};
       }},
      {"stats-sampler", not_yet},
      {"login-item",
       [&]() -> std::expected<void, std::string> {
         set_up_login_item_at_start(*background);
         return {};
       }},
  };
  for (const auto& step : steps) {
    context.steps_ran.emplace_back(step.name);
    if (auto done = step.run(); !done) return done;
  }
  return {};
}

}  // namespace vantrel
