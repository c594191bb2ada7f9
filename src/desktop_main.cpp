// The desktop program: moves the former data, claims the single running
// copy's channel, then builds the application and hands the main thread to
// its event loop; without a display, the services alone.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "actions/actions.hpp"
#include "ai/ai_state.hpp"
#include "app_context.hpp"
#include "background/background.hpp"
#include "background/fresh_snapshot.hpp"
#include "background/menus.hpp"
#include "background/setup.hpp"
#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/start_trace.hpp"
#include "base/task_pool.hpp"
#include "base/thread.hpp"
#include "browser/bridge.hpp"
#include "collectors/monitor_states.hpp"
#include "collectors/sampler.hpp"
#include "commands/commands.hpp"
#include "desktop_loop.hpp"
#include "entry.hpp"
#include "ipc/instance.hpp"
#ifdef VANTREL_DEV_SOCKET
#include "ipc/dev_socket.hpp"
#endif
#include "mcp_server/ai_apps.hpp"
#include "migrate.hpp"
#include "page_assets.hpp"
#include "pipelines/commands/drag_ghost.hpp"
#include "pipelines/commands/step_test.hpp"
#include "pipelines/commands/summaries.hpp"
#include "pipelines/exchange/permissions.hpp"
#include "pipelines/feeds/feed_commands.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/pipelines.hpp"
#include "platform/app_link.hpp"
#include "platform/desktop.hpp"
#include "platform/desktop_environment.hpp"
#include "platform/keychain.hpp"
#include "platform/login_item.hpp"
#include "platform/quit_watch.hpp"
#include "platform/web_sandbox.hpp"
#include "updates/test_update_source.hpp"
#include "updates/updates.hpp"

namespace vantrel {
namespace {

// As many as the cores the program may run on: pinned to two, fifteen workers
// would only wait their turn, each with its stack and its share of the heap.
std::size_t runtime_workers() { return std::max(2u, usable_cores()); }

using DataFolder = std::expected<std::filesystem::path, std::string>;

// When the sampler starts though the page hasn't answered.
constexpr std::chrono::milliseconds kLatestSamplerStart{10000};

// After the first answer: when the start-up work it held back has run.
constexpr std::chrono::milliseconds kStartTrimAfter{3000};
// How often the heap is looked at for a busy spell that has ended.
constexpr std::chrono::milliseconds kIdleTrimCheck{4000};

// Commands answered so far; a count that stopped moving means a busy spell
// (a burst of runs, a big import) is over.
std::atomic<std::uint64_t> commands_seen{0};

// A spell of commands leaves its freed blocks resident in the heap: once no
// command came for a whole check, they go back to the system, once per spell.
void trim_after_busy_spells(platform::AppHandle& app, std::uint64_t seen, std::uint64_t trimmed) {
  app.run_on_main_after(kIdleTrimCheck, [&app, seen, trimmed] {
    const std::uint64_t now = commands_seen.load(std::memory_order_relaxed);
    std::uint64_t done = trimmed;
    if (now == seen && seen != trimmed) {
      ::malloc_trim(0);
      done = seen;
    }
    trim_after_busy_spells(app, now, done);
  });
}

// Said once; after it every part runs as it does without a data folder.
constexpr char kNoDataFolder[] = "running without a data folder, so nothing is kept: ";

// A request to end the program from outside goes to the main thread; should
// the main thread be stuck (a keyring prompt), the watchdog ends the process.
void install_quit_watch(std::function<void(std::string_view reason)> on_request, std::shared_ptr<Instance> instance) {
  auto watched = platform::watch_quit_requests([on_request = std::move(on_request), instance](std::string_view reason) {
    on_request(reason);
    arm_quit_watchdog(instance, std::string(reason));
  });
  if (!watched) diag("background", "quit requests won't be heard: " + watched.error());
}

mcp_server::AiAppsOptions ai_apps_options(const DataFolder& data_dir, std::shared_ptr<platform::AppLink> link,
                                          const std::shared_ptr<Instance>& instance,
                                          std::shared_ptr<platform::ManagedStates> states) {
  mcp_server::AiAppsOptions options;
  if (data_dir) options.data_dir = *data_dir;
  if (link) {
    options.announce = [link] {
      link->with([](platform::AppHandle& app) { app.emit(mcp_server::kAiAppsChanged, nullptr); });
    };
    options.emit = [link](std::string_view event, RawJson payload) {
      link->with([&](platform::AppHandle& app) { app.emit_raw(event, std::move(payload)); });
    };
  }
  options.quit = std::shared_ptr<const QuitSignal>(instance, &instance->quit_signal);
  options.services.states = std::move(states);
  options.services.latest_runs = [](Pipelines& pipelines) { return latest_runs(pipelines); };
  return options;
}

// The monitor as with its window hidden: the sampler runs on the user's
// pause setting and samples when an AI app's tool asks for one.
void start_sampler_without_windows(platform::ManagedStates& states, const DataFolder& data_dir) {
  auto loaded = load_background_settings(data_dir);
  auto background = std::make_shared<Background>(std::move(loaded.data_folder), std::move(loaded.settings), nullptr);
  background->window_shown.store(false);
  background->on_screen.store(false);
  background->tray_present.store(false);
  collectors::SamplerInputs inputs;
  inputs.states.background = background;
  inputs.states.latest = std::make_shared<collectors::LatestSnapshot>();
  inputs.states.detail = std::make_shared<collectors::DetailApps>();
  inputs.states.wanted = std::make_shared<collectors::Wanted>();
  inputs.own_pid = static_cast<std::uint32_t>(::getpid());
  inputs.own_uid = static_cast<std::uint32_t>(::getuid());
  states.manage(background);
  states.manage(inputs.states.latest);
  states.manage(inputs.states.detail);
  states.manage(inputs.states.wanted);
  auto sources = collectors::system_sampler_sources(system_clock(), inputs.own_uid);
  if (auto started = collectors::start_stats_sampler(std::move(sources), std::move(inputs), system_clock()); !started) {
    diag("background", "the monitor won't sample: " + started.error());
  }
}

// Without a display: no windows, the services alone until asked to end.
int run_without_windows(const std::shared_ptr<Instance>& instance, const DataFolder& data_dir) {
  diag("vantrel", "no display, running in the background without windows");
  install_quit_watch(
      [instance](std::string_view reason) {
        handle_quit_request(nullptr, reason);
        release_app_channel(*instance);
      },
      instance);
  std::optional<LocalListener> listener;
  listener.swap(*instance->app_listener.lock());
  if (listener) {
    if (auto served = serve_app_channel(instance, std::move(*listener), {}); !served) {
      diag("background", kSecondLaunchesUnhandled + served.error());
    }
  }
  SecretStore secrets;
  auto states = std::make_shared<platform::ManagedStates>();
  states->manage(std::make_shared<Pipelines>(start_pipelines({.data_dir = data_dir, .secrets = secrets, .clock = shared_system_clock(), .app = nullptr, .catalogue = nullptr, .ai = nullptr})));
  start_sampler_without_windows(*states, data_dir);
  auto ai_apps = mcp_server::load_ai_apps_state(ai_apps_options(data_dir, nullptr, instance, states));
  mcp_server::start_mcp_listener(ai_apps);
  instance->quit_signal.wait();
  mcp_server::shut_down_ai_apps(*ai_apps);
  collectors::stop_stats_sampler();
  join_app_channel(*instance);
  return 0;
}

}  // namespace

int run_desktop(int argc, char** argv) {
  // Each thread that allocates would otherwise get an arena of its own that
  // keeps its peak; the worker pool, the sampler and the checkers allocate in
  // bursts, and a few megabytes stayed behind for good. Two arenas keep the
  // main thread from waiting on a busy worker.
  ::mallopt(M_ARENA_MAX, 2);
  // A set threshold stays put: glibc would otherwise raise it to the size of
  // each large block freed, and the registry's text and its answer copies
  // (near a megabyte each) would then come from the heap, their holes staying
  // resident after them.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Background threads (file checks, history) may still be hashing when the
  // program ends; OpenSSL's own clean-up at exit would pull its locks from
  // under them. The first call decides this; its configuration still loads
  // with the first TLS use.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  platform::settle_desktop_environment();
  migrate_former_data(system_clock());
  // One verdict on the data folder for everything kept there: the sockets,
  // the settings, the pipelines and the page's storage.
  const DataFolder data_dir = ensure_data_dir();
  if (!data_dir) diag("vantrel", kNoDataFolder + data_dir.error());
  AppChannelClaim claim;
  if (data_dir) claim = claim_app_channel(system_clock());
  start_mark("app channel claimed");
  if (claim.outcome == ClaimOutcome::handed_over || claim.outcome == ClaimOutcome::gave_up) return 0;
  auto instance = std::make_shared<Instance>();
  if (claim.listener) *instance->app_listener.lock() = std::move(*claim.listener);

  // Asked of bwrap while GTK and the application are made; the answer is
  // needed before the first web view.
  auto sandbox_check = platform::WebSandboxCheck::start();
  if (!platform::display_available()) return run_without_windows(instance, data_dir);
  start_mark("gtk ready");

  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  bool automation = std::find(args.begin(), args.end(), "--automation") != args.end();

  SecretStore secrets;
  auto runtime = std::make_unique<TaskPool>(runtime_workers(), "async-runtime");
  // The node kinds are made on a worker while the main thread brings up the
  // window and WebKit's processes; the pipelines' start would otherwise make
  // them on the main thread, holding up the page. The registry's text comes
  // with the pipelines' opening, where the page will ask for it at once.
  runtime->spawn([] { (void)nodes::node_catalogue(); });
  platform::AppContext context = build_app_context(built_in_assets());
#ifdef VANTREL_DEV_SOCKET
  const platform::PermissionTable permissions = context.permissions;
#endif
  platform::AppBuilder builder(std::move(context));
  // The monitor's shared states, empty until the sampler and the page fill them.
  builder.manage(std::make_shared<collectors::LatestSnapshot>());
  builder.manage(std::make_shared<collectors::DetailApps>());
  builder.manage(std::make_shared<browser::BrowserTabs>());
  builder.manage(std::make_shared<browser::Bridge>());
  builder.manage(std::make_shared<actions::Actions>());
  builder.manage(std::make_shared<collectors::Wanted>());
  builder.manage(std::make_shared<Ghost>());
  builder.manage(instance);
  install_pipeline_permissions();
  // A step test of a monitor trigger asks for a current sample first.
  step_test_services().fresh_snapshot.set([states = builder.states()] {
    auto background = states->get<Background>();
    auto latest = states->get<collectors::LatestSnapshot>();
    (void)fresh_snapshot(background.get(), latest.get(), system_clock());
  });
  auto dispatcher = std::make_shared<commands::Dispatcher>(commands::command_list(), commands::built_in_commands(),
                                                           builder.states(), *runtime);
  auto dispatch = [dispatcher](platform::CommandCall& call) {
    commands_seen.fetch_add(1, std::memory_order_relaxed);
    return dispatcher->dispatch(call);
  };
  SetupContext setup;
  setup.args = args;
  setup.clock = &system_clock();
  setup.data_dir = data_dir;
  setup.login_item = platform::system_login_item();
  setup.install_quit_handler = [instance, &setup](platform::AppHandle&) {
    // Heard on a thread of its own, which may outlive the application.
    install_quit_watch(
        [link = setup.app_link](std::string_view reason) {
          link->with([&](platform::AppHandle& app) {
            app.run_on_main([&app, reason = std::string(reason)] { handle_quit_request(&app, reason); });
          });
        },
        instance);
  };
  setup.start_pipelines = [&secrets, &data_dir, &setup](platform::AppHandle& app) {
    return start_pipelines({data_dir, secrets, shared_system_clock(), &app, nullptr, app.states().get<ai::Ai>(),
                            setup.app_link});
  };
  setup.load_updates = [&data_dir] {
    auto program = platform::running_program_path();
    UpdateSource source = build_update_source(updater_config());
#ifdef VANTREL_DEV_SOCKET
    // Only where the run asked for the developer socket too: the key it names
    // replaces the one updates are checked against.
    if (const char* dev = std::getenv(kDevSocketVariable); dev && std::string_view(dev) == "1") {
      const std::string built = source.endpoint;
      source = with_test_update_source(std::move(source), std::getenv(kTestUpdateEndpointVariable),
                                       std::getenv(kTestUpdateKeyVariable));
      if (source.endpoint != built) diag("updates", "checking the test release server " + source.endpoint);
    }
#endif
    return load_updates({data_dir, std::move(source),
                         program ? program->parent_path() : std::filesystem::path(), &system_clock()});
  };
  setup.load_ai_apps = [instance, &data_dir, &setup, states = builder.states()](platform::AppHandle&) {
    return mcp_server::load_ai_apps_state(ai_apps_options(data_dir, setup.app_link, instance, states));
  };
  setup.start_tabs_listener = [instance, &data_dir, &setup](platform::AppHandle& app) -> std::expected<void, std::string> {
    // tabs.sock would be made inside the refused folder; the start already said why.
    if (!data_dir) {
      browser::set_bridge_status(*app.states().get<browser::Bridge>(), {true, false, browser::kNoDataFolderForTabs});
      return {};
    }
    browser::TabsListenerOptions options;
    if (auto program = platform::running_program_path()) options.host_programs = browser::host_programs_of(*program);
    // Each browser's connection has a thread of its own, which may outlive the application.
    options.announce = [link = setup.app_link] {
      link->with([](platform::AppHandle& app) { app.emit(browser::kBrowserTabsEvent, nullptr); });
    };
    return browser::start_tabs_listener(app.states().get<browser::Bridge>(), app.states().get<browser::BrowserTabs>(),
                                        std::shared_ptr<const QuitSignal>(instance, &instance->quit_signal),
                                        std::move(options));
  };
  // The sampler, and the package checks of the programs it finds, keep a core
  // busy for a second or so: they start once the first view is up, or after a
  // while should the page never answer.
  setup.start_sampler = [](collectors::SamplerInputs inputs) -> std::expected<void, std::string> {
    auto start = [inputs = std::make_shared<std::optional<collectors::SamplerInputs>>(std::move(inputs))] {
      if (!*inputs) return;
      auto sources = collectors::system_sampler_sources(system_clock(), (*inputs)->own_uid);
      auto started = collectors::start_stats_sampler(std::move(sources), std::move(**inputs), system_clock());
      inputs->reset();
      // As a failed setup does: the windowed program doesn't run on unmeasured.
      if (!started) {
        diag("vantrel", "start-up failed: " + started.error());
        if (auto* app = process_app_handle().load()) app->exit(1);
      }
    };
    first_answer_gate().after_open(start);
    if (auto* app = process_app_handle().load()) app->run_on_main_after(kLatestSamplerStart, start);
    return {};
  };
  setup.app_cell = &process_app_handle();
  // Once the first view and the work held back for it are done, what start-up
  // freed goes back to the system: the heap's free pages would stay resident.
  first_answer_gate().after_open([] {
    auto* app = process_app_handle().load();
    if (!app) return;
    app->run_on_main_after(kStartTrimAfter, [app] {
      ::malloc_trim(0);
      const std::uint64_t now = commands_seen.load(std::memory_order_relaxed);
      trim_after_busy_spells(*app, now, now);
    });
  });

  builder.options({data_dir ? std::optional(*data_dir) : std::nullopt, automation})
      .on_command(dispatch)
      .on_window_event([](platform::AppHandle& app, platform::Window& window, platform::WindowEvent& event) {
        on_window_event(app, window, event);
        route_feed_window_event(app, window, event);
      })
      .setup([&setup](platform::AppHandle& app) { return run_setup(app, setup); });
  // WebKit would end the program at its first page without a word of ours;
  // its sandbox is never switched off in its place.
  if (auto refused = sandbox_check.refusal()) {
    diag("vantrel", fmt::format("{} ({})", platform::kWebSandboxRefused, *refused));
    platform::show_start_failure(platform::kWebSandboxRefused, *refused);
    release_app_channel(*instance);
    return 1;
  }
  start_mark("web sandbox checked");
  auto app = builder.build();
  if (!app) {
    diag("vantrel", "building the application failed: " + app.error());
    release_app_channel(*instance);
    return 1;
  }
  // The threads that may outlive the application reach it through this;
  // quitting cuts it before the application goes.
  setup.app_link = std::make_shared<platform::AppLink>(&(*app)->handle());
#ifdef VANTREL_DEV_SOCKET
  auto dev_socket = open_dev_socket((*app)->handle(), permissions, dispatch);
#endif
  int code = (*app)->run(on_run_event);
#ifdef VANTREL_DEV_SOCKET
  dev_socket.reset();
#endif
  stop_services((*app)->handle(), *setup.app_link);
  process_app_handle().store(nullptr);
  release_app_channel(*instance);
  join_app_channel(*instance);
  // Tasks still queued may use the application: they finish before it goes.
  runtime.reset();
  return code;
}

}  // namespace vantrel
