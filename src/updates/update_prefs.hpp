// What the update feature remembers between starts (updates.json), and how
// two version numbers compare.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

inline constexpr char kUpdatesFile[] = "updates.json";

// The newest version the last successful check found.
struct FoundVersion {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // "YYYY-MM-DD"
  bool operator==(const FoundVersion&) const = default;
};

struct UpdatePrefs {
  std::optional<bool> consent;  // none until the user answers
  std::optional<std::uint64_t> last_check;  // seconds since 1970
  std::optional<std::string> last_error;
  std::optional<FoundVersion> found;
  bool operator==(const UpdatePrefs&) const = default;
};

// One object; every member may be missing, and any wrong type is an error.
std::expected<UpdatePrefs, std::string> parse_update_prefs(std::string_view text);
// Two-space indent, the four members in order, absent ones as null.
std::string write_update_prefs(const UpdatePrefs& prefs);

// "v0.1.10" → {0, 1, 10}: leading "v"s dropped, pieces split at ".", each an
// unsigned decimal with at most one leading "+". None when unreadable.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
// False when either is unreadable; a longer version extends a shorter equal one.
bool version_newer(std::string_view candidate, std::string_view current);

}  // namespace vantrel
