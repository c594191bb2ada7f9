// Entry of the desktop program and its other modes.
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "base/diag.hpp"
#include "base/files.hpp"

namespace {

bool has_display() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

int run_desktop() {
  if (auto dir = vantrel::ensure_data_dir(); !dir) {
    vantrel::diag("background", "no app data directory: " + dir.error());
  }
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
