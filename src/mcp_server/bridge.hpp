// `vantrel --mcp`: what an AI app starts as its local MCP server. It names
// the app that started it, and relays lines between the app's standard
// streams and the running desktop program's mcp.sock, opening each
// connection with a Hello line. While the desktop program can't be reached
// it answers requests itself, with an error.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/process_table.hpp"

namespace vantrel::mcp_server {

inline constexpr char kBridgeRefusal[] =
    "Vantrel isn't accepting AI apps right now. Open Vantrel and turn on “Let AI apps use Vantrel” in its AI settings, "
    "then try again.";
inline constexpr int kBridgeRefusalCode = -32000;
inline constexpr char kUnknownLauncher[] = "unknown program";
// A longer line from the app, its line end included, is dropped.
inline constexpr std::size_t kBridgeLineMax = 4 * 1024 * 1024;
inline constexpr std::size_t kBridgeQueueLines = 64;

using ProcessLookup = std::function<std::optional<platform::ProcessEntry>(std::uint32_t)>;

// The program that started `pid`, looking past up to five shells and
// wrappers (sh, env, login…): its executable path, or its name when the path
// can't be read; "unknown program" when there is none or only shells.
std::string launcher_name(pid_t pid, const ProcessLookup& lookup = platform::read_process_entry);

// The Hello line for `launcher`, with its line feed.
std::string hello_line(std::string_view launcher);

// Runs until standard input ends; answers the exit code.
int run_mcp_bridge_mode();

}  // namespace vantrel::mcp_server
