// The count on the program's launcher icon, as docks and panels that follow
// the Unity launcher-entry convention show it. It is a broadcast signal: a
// session without a dock that listens is no error.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace vantrel::platform {

inline constexpr char kLauncherEntryInterface[] = "com.canonical.Unity.LauncherEntry";
inline constexpr char kLauncherEntryPath[] = "/app/vantrel/LauncherEntry";
inline constexpr char kLauncherAppUri[] = "application://app.vantrel.desktop";

class LauncherBadge {
 public:
  virtual ~LauncherBadge() = default;
  // Shows `count` on the icon; none takes the badge away.
  virtual std::expected<void, std::string> set_count(std::optional<std::uint64_t> count) = 0;
};

// Emits the launcher entry's Update signal on the session bus.
std::unique_ptr<LauncherBadge> session_launcher_badge();

}  // namespace vantrel::platform
