// The program's ways of running, chosen by its first argument alone.
#pragma once

#include <filesystem>
#include <string_view>

namespace vantrel {

enum class ProgramMode { desktop, mcp_bridge, uninstall_cleanup, browser_host };

inline constexpr std::string_view kExtensionOriginPrefix = "chrome-extension://";

// "--mcp", then "--uninstall-cleanup", then an extension origin; anything
// else, "--background" included, is the desktop program.
ProgramMode select_mode(int argc, const char* const* argv);

// The desktop program; answers the process's exit code.
int run_desktop(int argc, char** argv);

// What an exit with the restart code starts: the running program
// (/proc/self/exe), or the program an installed update put in its place.
std::filesystem::path restart_program();
void set_restart_program(std::filesystem::path program);

}  // namespace vantrel
