// Entry of the desktop program and its other modes.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "app_context.hpp"
#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/task_pool.hpp"
#include "commands/commands.hpp"
#include "page_assets.hpp"
#include "pipelines/auth/keychain.hpp"
#include "pipelines/pipelines.hpp"
#include "platform/desktop.hpp"

namespace {

bool has_flag(int argc, char** argv, std::string_view flag) {
  return std::any_of(argv + 1, argv + argc, [&](const char* arg) { return arg == flag; });
}

// Without a display: no windows, the services alone until a signal ends the program.
int run_without_windows() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  vantrel::diag("vantrel", "no display, running in the background without windows");
  vantrel::SecretStore secrets;
  vantrel::Pipelines pipelines = vantrel::start_pipelines(
      {vantrel::data_dir_path(), secrets, vantrel::system_clock()});

  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

int run_desktop(bool background_start, bool automation) {
  using namespace vantrel;
  auto data_dir = ensure_data_dir();
  if (!data_dir) diag("vantrel", data_dir.error());

  SecretStore secrets;
  auto runtime = std::make_unique<TaskPool>(std::max(2u, std::thread::hardware_concurrency()), "async-runtime");
  platform::AppBuilder builder(build_app_context(built_in_assets()));
  auto dispatcher = std::make_shared<commands::Dispatcher>(commands::command_list(), commands::built_in_commands(),
                                                           builder.states(), *runtime);
  builder.options({data_dir ? std::optional(*data_dir) : std::nullopt, automation})
      .on_command([dispatcher](platform::CommandCall& call) { return dispatcher->dispatch(call); })
      .setup([&](platform::AppHandle& app) -> std::expected<void, std::string> {
        app.manage(std::make_shared<Pipelines>(start_pipelines({data_dir_path(), secrets, system_clock()})));
        if (auto main = app.window("main"); main && !background_start) {
          main->show();
          main->set_focus();
        }
        return {};
      });
  auto app = builder.build();
  if (!app) {
    diag("vantrel", "building the application failed: " + app.error());
    return 1;
  }
  int code = (*app)->run([](platform::AppHandle&, platform::RunEvent&) {});
  // Tasks still queued may use the application: they finish before it goes.
  runtime.reset();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--uninstall-cleanup") return 0;
  if (mode == "--mcp" || mode.starts_with("chrome-extension://")) {
    vantrel::diag("vantrel", "this mode is not available yet");
    return 1;
  }
  if (!vantrel::platform::display_available()) return run_without_windows();
  int code = run_desktop(mode == "--background", has_flag(argc, argv, "--automation"));
  if (code == vantrel::platform::kRestartExitCode) {
    ::execv("/proc/self/exe", argv);
    vantrel::diag("vantrel", "can't start again: " + std::string(std::strerror(errno)));
    return 1;
  }
  return code;
}
