// How the user left the Approvals window and the feed windows.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace vantrel {

inline constexpr char kApprovalsWindowFile[] = "approvals-window.json";
inline constexpr char kFeedWindowsFile[] = "feed-windows.json";

struct ApprovalsPrefs {
  std::uint16_t keep = 50;
  bool open_in_window = true;
  bool operator==(const ApprovalsPrefs&) const = default;
};

// A feed without stored preferences keeps 50 and comes to the front.
struct FeedPrefs {
  std::uint16_t keep = 50;
  bool bring_to_front = true;
  bool operator==(const FeedPrefs&) const = default;
};

// {"keep", "openInWindow"} as the page sends them, both required.
std::expected<ApprovalsPrefs, std::string> read_approvals_prefs(const Json& value);

// {"keep", "bringToFront"}, or the two as an array in that order.
std::expected<FeedPrefs, std::string> read_feed_prefs(const Json& value);

// A missing, unreadable or malformed file gives the defaults; nothing is printed.
ApprovalsPrefs load_approvals_prefs(const std::optional<std::filesystem::path>& data_dir);
// Any error anywhere in the file discards all of it.
std::map<std::string, FeedPrefs> load_feed_window_prefs(const std::optional<std::filesystem::path>& data_dir);

}  // namespace vantrel
