// How the user left the Approvals window and the feed windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vantrel {

inline constexpr char kApprovalsWindowFile[] = "approvals-window.json";
inline constexpr char kFeedWindowsFile[] = "feed-windows.json";

struct ApprovalsPrefs {
  std::uint16_t keep = 50;
  bool open_in_window = true;
};

struct FeedPrefs {
  std::uint16_t keep = 0;
  bool bring_to_front = false;
};

// A missing, unreadable or malformed file gives the defaults; nothing is printed.
ApprovalsPrefs load_approvals_prefs(const std::optional<std::filesystem::path>& data_dir);
// Any error anywhere in the file discards all of it.
std::map<std::string, FeedPrefs> load_feed_window_prefs(const std::optional<std::filesystem::path>& data_dir);

}  // namespace vantrel
