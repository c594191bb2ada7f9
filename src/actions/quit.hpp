// Ending apps: asking one to quit through its windows (so it may ask to
// save), a terminate signal where it has none, waiting for it to go, force
// quit, and undoing what an approval did.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "actions/log.hpp"
#include "actions/policy.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "collectors/snapshot.hpp"
#include "platform/window_close.hpp"

namespace vantrel::collectors {
struct LatestSnapshot;
}
namespace vantrel::history {
struct History;
}

namespace vantrel::actions {

struct Actions;

inline constexpr char kNotInTheLog[] = "not in the log";
inline constexpr char kCantBeUndone[] = "this can't be undone";
inline constexpr char kNothingToForceQuit[] = "there's nothing to force quit";
inline constexpr char kNotAQuit[] = "not a quit";
inline constexpr char kQuitMeanwhile[] = "It quit in the meantime.";
inline constexpr char kCouldntForceQuit[] = "Couldn't force quit {}: {}";
inline constexpr char kWasForceQuit[] = "{} was force quit.";
inline constexpr char kStillRunningAfterForce[] = "{} is still running after Force quit.";
inline constexpr char kTurnedBackOn[] = "Turned back on. It starts again from your next login.";
inline constexpr char kCantReopenScripts[] = "Vantrel can't reopen scripts on Linux";
inline constexpr char kAppNotThere[] = "the app isn't where it was any more";
inline constexpr char kEntryChanged[] = "its desktop entry changed since it quit, so Vantrel didn't start it";
inline constexpr char kDesktopCouldntOpen[] = "the desktop couldn't open it";
inline constexpr char kReopened[] = "Reopened.";
inline constexpr char kNotInTrash[] = "it isn't in the Trash any more (was the Trash emptied?)";
inline constexpr char kNewCacheInTheWay[] =
    "a new cache was already made in its place. The old one is still in the Trash as \"{}\".";
inline constexpr char kCouldntPutBack[] = "couldn't put it back: {}";
inline constexpr char kPutBack[] = "Put back.";
inline constexpr char kEmptyTrashEnding[] = " Empty the Trash to free the space.";
// After the detail of a quit that reached an app drawn on Wayland.
inline constexpr char kDrawnOnWayland[] =
    "Its windows are drawn on Wayland, where Vantrel can't ask them to close, so it was sent a terminate signal.";
inline constexpr std::chrono::milliseconds kGonePoll{250};
inline constexpr std::chrono::seconds kForceQuitWait{4};
// How long a quit waits for the app to end before saying it hasn't yet.
inline constexpr std::chrono::seconds kQuitWait{10};
inline constexpr std::uintmax_t kMaxDesktopEntryBytes = 64 * 1024;

// One process to end, pinned when it was chosen; `name` is only shown.
struct QuitTarget {
  ProcessPin pin;
  std::string name;
  bool operator==(const QuitTarget&) const = default;
};

// What ending and undoing reach the computer through.
struct MachineContext {
  platform::ProcessControl* control = nullptr;
  std::uint32_t own_uid = 0;
  platform::WindowCloser* windows = nullptr;
  Clock* clock = nullptr;
  // Turning start times into wall time.
  std::uint64_t boot_secs = 0;
  std::uint64_t ticks_per_second = 100;
  // Starts the program of a desktop entry, given as the text that was checked.
  std::function<std::expected<void, std::string>(std::string_view entry)> launch_entry;
  // Switches a startup item (Vantrel's own login item included) on or off.
  std::function<std::expected<void, std::string>(std::string_view label, bool on)> set_startup;
  // kQuitWait but in tests, which shorten it.
  std::chrono::milliseconds quit_wait = kQuitWait;
};
MachineContext system_machine_context();

// The app's processes pinned as they run now; one that is gone already or
// runs another program than the snapshot saw is left out.
std::vector<QuitTarget> quit_targets_of(const collectors::AppEntry& app, const MachineContext& context);
// The same with every other process of the app after the root ones; those
// started after `since_ms` (wall time) are left running.
std::vector<QuitTarget> force_targets_of(const collectors::AppEntry& app, std::uint64_t since_ms,
                                         const MachineContext& context);

// False: its windows were asked to close; true: it had none that could be
// asked, and a terminate signal went to it if it was still there. The error
// is the refusal of a process that isn't the user's to end.
std::expected<bool, std::string> ask_app_to_quit(const QuitTarget& target, const MachineContext& context);
// Each target as its windows answered (`sent`: asked through them; anything
// else: sent a terminate signal, or gone already).
std::expected<std::vector<platform::CloseAnswer>, std::string> ask_apps_to_quit(const std::vector<QuitTarget>& targets,
                                                                                const MachineContext& context);
// Whether every target ended (or its pid went to another process) within
// `limit` of the context's clock.
bool wait_until_gone(const std::vector<QuitTarget>& targets, std::chrono::milliseconds limit,
                     const MachineContext& context);
// SIGKILL to each target; the first refusal stops it.
std::optional<std::string> force_kill(const std::vector<QuitTarget>& targets, const MachineContext& context);

std::expected<void, std::string> switch_off_startup_item(std::string_view label, const MachineContext& context);
// The message of a done undo, or why it couldn't be done.
std::expected<std::string, std::string> perform_undo(const Undo& undo, const MachineContext& context);

std::expected<RawJson, std::string> actions_force_quit(Actions& actions, history::History& history,
                                                       collectors::LatestSnapshot& latest, std::string_view id,
                                                       const MachineContext& context);
std::expected<RawJson, std::string> actions_undo(Actions& actions, history::History& history, std::string_view id,
                                                 const MachineContext& context);

}  // namespace vantrel::actions
