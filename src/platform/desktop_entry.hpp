// Desktop entry files (.desktop): the keys of their [Desktop Entry] group,
// the program their Exec line starts, and where the desktop keeps them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::platform {

// Larger files are not desktop entries anyone wrote by hand or by a package.
inline constexpr std::size_t kMaxDesktopEntryBytes = 256 * 1024;

struct DesktopEntry {
  // Keys of the [Desktop Entry] group, escapes undone; localised keys
  // ("Name[de]") are kept under their own names. The first of a key wins.
  std::map<std::string, std::string, std::less<>> keys;
  std::optional<std::string> get(std::string_view key) const;
  // "true": desktop entries spell yes no other way.
  bool flag(std::string_view key) const;
};

// Reads the [Desktop Entry] group of `text`.
DesktopEntry parse_desktop_entry(std::string_view text);
// None when the file is missing, unreadable or too large.
std::optional<DesktopEntry> read_desktop_entry(const std::filesystem::path& path);

// The program of an Exec (or TryExec) value: its first word with quotes and
// escapes undone; none when there is none.
std::optional<std::string> exec_program(std::string_view exec);
// An absolute program as it stands; a bare name looked up in PATH (a
// missing PATH searches /usr/local/bin, /usr/bin and /bin); none when not found.
std::optional<std::filesystem::path> resolve_program(std::string_view program);

// The data folders in their order of precedence: $XDG_DATA_HOME (or
// ~/.local/share), then $XDG_DATA_DIRS (or /usr/local/share and /usr/share).
std::vector<std::filesystem::path> data_folders();
// $XDG_CONFIG_HOME (or ~/.config), and $XDG_CONFIG_DIRS (or /etc/xdg).
std::optional<std::filesystem::path> config_home();
std::vector<std::filesystem::path> config_dirs();
// $XDG_CACHE_HOME (or ~/.cache).
std::optional<std::filesystem::path> cache_home();

// Rewrites the entry's [Desktop Entry] group with `key` set to `value`
// (appended when missing), leaving every other line as it was.
std::string with_desktop_key(std::string_view text, std::string_view key, std::string_view value);

}  // namespace vantrel::platform
