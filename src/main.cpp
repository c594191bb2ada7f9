// Entry of the desktop program and its other modes.
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/files.hpp"
#include "pipelines/auth/keychain.hpp"
#include "pipelines/pipelines.hpp"

namespace {

bool has_display() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

int run_desktop() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (!has_display()) {
    vantrel::diag("vantrel", "no display, running in the background without windows");
  } else {
    vantrel::diag("vantrel", "windows are not available yet, running in the background");
  }
  vantrel::SecretStore secrets;
  vantrel::Pipelines pipelines = vantrel::start_pipelines(
      {vantrel::data_dir_path(), secrets, vantrel::system_clock()});

  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--uninstall-cleanup") return 0;
  if (mode == "--mcp" || mode.starts_with("chrome-extension://")) {
    vantrel::diag("vantrel", "this mode is not available yet");
    return 1;
  }
  return run_desktop();
}
