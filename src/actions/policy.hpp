// The protection policy: what Vantrel may end at all, how a quit app can be
// opened again, and the one guarded way a signal goes to another process.
// Everything not plainly the user's own is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "actions/log.hpp"
#include "collectors/apps.hpp"
#include "platform/process_control.hpp"

namespace vantrel::actions {

inline constexpr char kThatsVantrel[] = "That's Vantrel itself.";
inline constexpr char kSystemCritical[] =
    "{} is a system-critical process. Ending it can freeze the computer, log you out or restart it, so Vantrel "
    "never ends it.";
inline constexpr char kPartOfLinux[] =
    "{} is part of Linux. Quitting it doesn't help: Linux starts it again when it's needed.";
inline constexpr char kStartedAgain[] =
    "{} is part of Linux. It's started again when it's needed, so Vantrel doesn't end it.";
inline constexpr char kAnotherAccount[] = "Another account on this computer runs it.";
inline constexpr char kLocalAiRuntime[] =
    "That's the local AI Vantrel uses. To free its memory, unload the model in the Ollama panel instead.";
inline constexpr char kSignalRefused[] = "Linux didn't let Vantrel end {}";

// Whether the process runs in a system service's cgroup or the init scope.
bool in_system_unit(const std::optional<std::string>& cgroup);

// The refusal of an app, or none when it may be acted on. Facts of its
// processes (user, kernel thread, cgroup) are read at the moment of asking.
std::optional<std::string> app_refusal(const collectors::AppEntry& app, platform::ProcessControl& processes,
                                       std::uint32_t own_uid);

// No path, or under /usr/lib/systemd/, /lib/systemd/, /usr/libexec/,
// /usr/sbin/ or /sbin/.
bool is_system_path(const std::optional<std::string>& path);
// python3.12, node, perl …: a program that runs a script.
bool is_script_host(std::string_view path);
// The desktop entry (in the data folders' applications/, the first of a
// desktop id winning) whose TryExec or Exec starts the program at `exe`.
std::optional<std::filesystem::path> app_bundle_of(std::string_view exe);

// The processes no other process of the list started; all of them when each
// has its parent in the list.
std::vector<const collectors::ProcessRow*> root_processes(std::span<const collectors::ProcessRow> processes);
// How the app of these processes can be started again.
std::optional<UndoReopen> reopen_target(std::span<const collectors::ProcessRow> processes);

// A pidfd on `pid` while it is the same process of this user named `name`
// (and, when given, the one started at `start_ticks`), checked again once the
// pidfd is open. The error is none when there is nothing left to end, else
// the refusal.
std::expected<UniqueFd, std::optional<std::string>> pin_own_process(
    std::uint32_t pid, std::string_view name, platform::ProcessControl& processes, std::uint32_t own_uid,
    std::optional<std::uint64_t> start_ticks = std::nullopt);

// One process for good: its pid with the start time and program it had when
// it was judged. A pid given to a later process, or one that ran another
// program since, is no longer it, whatever its name.
struct ProcessPin {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::optional<std::string> exe;
  bool operator==(const ProcessPin&) const = default;
};
bool pin_matches(const ProcessPin& pin, const platform::ProcessFacts& facts);
// As above, by the pin; `name` is only shown in refusals.
std::expected<UniqueFd, std::optional<std::string>> pin_own_process(const ProcessPin& pin, std::string_view name,
                                                                    platform::ProcessControl& processes,
                                                                    std::uint32_t own_uid);

// Sends SIGTERM or SIGKILL to `pid` only while it is the same process of this
// user named `name`; never to pid 1, kernel threads or system services. None
// when sent or when there was nothing left to end; else the refusal.
std::optional<std::string> ensure_own_process(std::uint32_t pid, std::string_view name, int signal);
std::optional<std::string> ensure_own_process(std::uint32_t pid, std::string_view name, int signal,
                                              platform::ProcessControl& processes, std::uint32_t own_uid);

}  // namespace vantrel::actions
