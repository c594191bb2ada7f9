// Entry of the desktop program and its other modes.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/diag.hpp"
#include "base/start_trace.hpp"
#include "browser/host.hpp"
#include "entry.hpp"
#include "mcp_server/bridge.hpp"
#include "platform/app.hpp"

int main(int argc, char** argv) {
  vantrel::start_mark("main");
  using vantrel::ProgramMode;
  switch (vantrel::select_mode(argc, argv)) {
    case ProgramMode::mcp_bridge: return vantrel::mcp_server::hand_over_to_mcp_bridge();
    case ProgramMode::uninstall_cleanup: return 0;
    // Ends at once: the relay thread may still be running.
    case ProgramMode::browser_host: std::_Exit(vantrel::browser::hand_over_to_browser_host(argv[1]));
    case ProgramMode::desktop: break;
  }
  int code = vantrel::run_desktop(argc, argv);
  if (code == vantrel::platform::kRestartExitCode) {
    ::execv(vantrel::restart_program().c_str(), argv);
    vantrel::diag("vantrel", "can't start again: " + std::string(std::strerror(errno)));
    return 1;
  }
  return code;
}
