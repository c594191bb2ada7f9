// What the AI-app server keeps on disk: the switch and the paired apps
// (ai-apps.json), and the activity log of their calls (ai-apps-log.json).
// Both are read once at start; afterwards memory is the truth and each
// writer rewrites its whole file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/cloud/privacy_filter.hpp"

namespace vantrel::mcp_server {

inline constexpr char kSettingsFileName[] = "ai-apps.json";
inline constexpr char kActivityLogFileName[] = "ai-apps-log.json";
inline constexpr std::size_t kActivityLogLimit = 300;
// Arguments are logged as compact JSON of at most this many characters.
inline constexpr std::size_t kLoggedArgsLimit = 300;

// The pairing terms a grant made now is made under; older grants make the
// app pair again.
inline constexpr std::uint32_t kCurrentCovers = 2;

struct Grant {
  std::string client;    // the AI app's name
  std::string launcher;  // the program that started its bridge
  std::uint64_t granted_ms = 0;
  std::uint64_t last_used_ms = 0;
  std::uint32_t covers = 1;
  bool operator==(const Grant&) const = default;
};

struct Settings {
  // "Let AI apps use Vantrel".
  bool enabled = false;
  std::vector<Grant> grants;  // in the order made
  bool operator==(const Settings&) const = default;
};

// In the order of their numbers; a proposal's state other than waiting is
// logged as the outcome of the same name.
enum class ActivityOutcome {
  answered,
  card_shown,
  declined,
  not_paired,
  rate_limited,
  failed,
  added,
  dismissed,
  expired,
  withdrawn,
  accepted,
  stale,
  undone,
};

std::string_view outcome_word(ActivityOutcome outcome);
std::optional<ActivityOutcome> outcome_from_word(std::string_view word);

struct ActivityLogEntry {
  std::uint64_t ts_ms = 0;
  std::string client;
  std::string tool;
  std::string args;  // compact JSON, cut to kLoggedArgsLimit characters
  ActivityOutcome outcome = ActivityOutcome::answered;
  // Rate-limited refusals in a row from one app share one entry: how many.
  std::uint64_t count = 1;
  bool operator==(const ActivityLogEntry&) const = default;
};

// The file rules: a missing, unreadable or damaged settings file, or one
// without "enabled", reads as switched off; a damaged log reads as empty.
Settings read_ai_apps_settings(std::string_view text);
std::vector<ActivityLogEntry> read_activity_log(std::string_view text);
Settings load_ai_apps_settings(const std::optional<std::filesystem::path>& path);
std::vector<ActivityLogEntry> load_activity_log(const std::optional<std::filesystem::path>& path);

// The files' text: pretty JSON, members in their declared order, no line
// feed at the end.
std::string ai_apps_settings_text(const Settings& settings);
std::string activity_log_text(const std::vector<ActivityLogEntry>& entries);

// Each writes its whole file through "<name>.tmp" and a rename, creating the
// folder first. Without a path nothing is written. The error is the system's text.
std::expected<void, std::string> save_ai_apps_settings(const std::optional<std::filesystem::path>& path,
                                                       const Settings& settings);
std::expected<void, std::string> save_activity_log(const std::optional<std::filesystem::path>& path,
                                                   const std::vector<ActivityLogEntry>& entries);

// The identifiers live beside the privacy filter that uses them.
using ai::LocalIdentifiers;
using ai::local_identifiers;
using ai::local_identifiers_from;

}  // namespace vantrel::mcp_server
