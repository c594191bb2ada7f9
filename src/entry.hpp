// The program's ways of running, chosen by its first argument alone.
#pragma once

#include <filesystem>
#include <string_view>

namespace vantrel {

enum class ProgramMode { desktop, mcp_bridge, uninstall_cleanup, browser_host };

inline constexpr std::string_view kExtensionOriginPrefix = "chrome-extension://";
inline constexpr char kBrowserHostUnavailable[] = "the browser tabs bridge isn't in this build of Vantrel yet";

// "--mcp", then "--uninstall-cleanup", then an extension origin; anything
// else, "--background" included, is the desktop program.
ProgramMode select_mode(int argc, const char* const* argv);

// Until its part lands: one line on standard error and a failure code.
int run_browser_host_mode(std::string_view origin);

// The desktop program; answers the process's exit code.
int run_desktop(int argc, char** argv);

// What an exit with the restart code starts: the running program
// (/proc/self/exe), or the program an installed update put in its place.
std::filesystem::path restart_program();
void set_restart_program(std::filesystem::path program);

}  // namespace vantrel
