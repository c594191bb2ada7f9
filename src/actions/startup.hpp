// Startup items: the systemd --user services and XDG autostart entries that
// start programs when the user logs in, and the switch that turns one off or
// back on. System services are left to the user.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace vantrel::actions {

struct Actions;

inline constexpr char kSystemctl[] = "/usr/bin/systemctl";
inline constexpr char kAutostartPrefix[] = "autostart:";
inline constexpr char kNotAStartupItem[] = "that isn't a valid startup item";
inline constexpr char kSystemctlRefused[] = "systemctl refused: ";
inline constexpr char kAutostartWriteFailed[] = "couldn't change the autostart entry: ";
inline constexpr std::chrono::seconds kStartupItemsKept{60};

struct StartupItem {
  // The unit name, or "autostart:" and the desktop id.
  std::string label;
  std::string program;
  bool all_users = false;
  bool enabled = false;
  bool operator==(const StartupItem&) const = default;
};

// A unit name of letters, digits, ".", "-", "_" and "@" ending ".service", or
// "autostart:" and a desktop id without "@"; 1 to 200 bytes, never starting
// with "." or "-".
bool is_valid_launchd_label(std::string_view label);

// The desktop's own plumbing (dbus…, systemd-…, pipewire…) and Vantrel's own
// item, which are never offered: a unit name or an autostart desktop id.
bool is_never_offered(std::string_view name);

// A unit file line by line: `line` is each setting's line (leading blanks
// taken off) under its `section`, and empty once for each section's header.
// Blank lines and comments are skipped.
void for_each_unit_line(std::string_view text,
                        const std::function<void(std::string_view section, std::string_view line)>& visit);
// The program an ExecStart= value runs, without the prefixes that only
// change how systemd runs it.
std::optional<std::string> exec_start_program(std::string_view value);

// The folders read, in order, with whether their items are everyone's.
struct StartupFolders {
  std::vector<std::pair<std::filesystem::path, bool>> units;
  std::vector<std::pair<std::filesystem::path, bool>> autostart;
};
// ~/.config/systemd/user, /etc/systemd/user, /usr/lib/systemd/user;
// ~/.config/autostart, then the autostart folders of $XDG_CONFIG_DIRS.
StartupFolders startup_folders(const std::filesystem::path& home);

// "name.service" → "enabled"/"disabled"/…, as list-unit-files prints it.
std::map<std::string, std::string> parse_unit_file_states(std::string_view listing);

// The items of these folders, unit states as given, sorted by lower-case program.
std::vector<StartupItem> scan_startup_items(const StartupFolders& folders,
                                            const std::map<std::string, std::string>& unit_states);

// The items, read again when the list kept in `actions` is 60 s old.
std::vector<StartupItem> startup_items(Actions& actions, const std::filesystem::path& home, Clock& clock);

// Turns the item off or back on; the error is the sentence the user reads.
std::expected<void, std::string> set_startup_item_enabled(std::string_view label, bool on);

}  // namespace vantrel::actions
