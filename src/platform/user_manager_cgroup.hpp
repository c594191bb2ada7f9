// Where a process sits below the systemd user manager of an account, read
// from one line of /proc/<pid>/cgroup.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::platform {

// The path's elements after "user@<uid>.service", outermost first; empty
// when the line isn't below that manager.
inline std::vector<std::string_view> below_user_manager(std::string_view line, std::uint32_t uid) {
  const std::string manager = "user@" + std::to_string(uid) + ".service";
  std::vector<std::string_view> out;
  bool below = false;
  while (!line.empty()) {
    const auto slash = line.find('/');
    const std::string_view element = line.substr(0, slash);
    line = slash == std::string_view::npos ? std::string_view() : line.substr(slash + 1);
    if (below) {
      out.push_back(element);
    } else if (element == manager) {
      below = true;
    }
  }
  return out;
}

}  // namespace vantrel::platform
