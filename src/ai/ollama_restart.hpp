// Restarting and starting the local AI server on this computer: what listens
// on its port, how a restart would go (ai_restart_plan), stopping it politely
// then by force while carrying its settings over, and starting it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/launch_state.hpp"
#include "ai/ollama_processes.hpp"
#include "base/json.hpp"

namespace vantrel::commands {
class CommandRegistry;
}

namespace vantrel::ai {

struct Ai;

inline constexpr char kSettingsUnread[] = "settings_unread";
inline constexpr std::chrono::seconds kQuitWait{6};
inline constexpr std::chrono::seconds kKillWait{4};
inline constexpr std::chrono::seconds kSystemdRestartWait{20};
// How long asking systemd which process a unit runs may take.
inline constexpr std::chrono::seconds kSystemdShowWait{2};
inline constexpr std::chrono::seconds kSettingsReadWait{2};
inline constexpr std::chrono::milliseconds kPortPoll{300};
inline constexpr std::size_t kMaxCgroupBytes = 64 * 1024;

// What listens on the server's port, with the local AI's root processes.
struct ServerOnPort {
  enum class Kind { nothing, another_program, program, unknown_path } kind = Kind::nothing;
  std::vector<RootProcess> roots;
  std::string path;  // the first root's program, for `program`
};
ServerOnPort classify_server_on_port(std::span<const ProcessInfo> processes, std::span<const std::uint32_t> listeners,
                                     std::uint32_t own_uid);

// The systemd --user service that runs `pid` (desktop launches and scopes
// give none), read from <proc>/<pid>/cgroup.
std::optional<std::string> user_unit_for_pid(std::uint32_t pid, std::uint32_t uid,
                                             const std::filesystem::path& proc = "/proc");
std::optional<std::string> user_unit_in_cgroup(std::string_view cgroup, std::uint32_t uid);

// The server settings of `pid`, given up after 2 seconds.
std::optional<std::vector<ServerSetting>> read_server_settings(std::uint32_t pid);
// Polls every 300 ms until nothing listens on `port`; false once `wait` passed.
bool wait_port_free(std::uint16_t port, std::chrono::milliseconds wait);

// SIGTERM, only to a process of this account still carrying `name`.
std::optional<std::string> ask_server_to_quit(std::uint32_t pid, std::string_view name);

struct RestartPlan {
  std::string how;  // "start", "server" or "job"
  std::optional<std::string> job;
  bool settings_readable = true;
};
OrderedJson write_restart_plan(const RestartPlan& plan);

struct StartFresh {};
struct StartProgram {
  std::string path;
  std::optional<std::vector<ServerSetting>> settings;
};
struct UnitRestarted {
  std::string unit;
};
using RestartOutcome = std::variant<StartFresh, StartProgram, UnitRestarted>;

// Answers the base address, or why the server can't be restarted.
std::expected<std::string, std::string> check_restartable(Ai& ai);
std::expected<RestartPlan, std::string> plan_ollama_restart(std::string_view base);
// How long a restart waits for the server to let go of its port once asked
// to quit, then once killed; tests shorten them.
struct RestartWaits {
  std::chrono::milliseconds quit = kQuitWait;
  std::chrono::milliseconds kill = kKillWait;
};
std::expected<RestartOutcome, std::string> restart_ollama_server(std::string_view base, bool defaults,
                                                                 RestartWaits waits = {});

OrderedJson launch_state_json(const LaunchState& state);
std::expected<OrderedJson, std::string> ai_restart_ollama(Ai& ai, bool defaults, RestartWaits waits = {});
OrderedJson ai_start_ollama(Ai& ai);

}  // namespace vantrel::ai
