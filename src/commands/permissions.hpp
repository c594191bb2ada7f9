// Command permissions: the allow and deny permission of every command, the
// five window capabilities made from the command list, and the table the
// desktop layer checks every call against.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/permissions.hpp"

namespace vantrel::commands {

// "allow-" / "deny-" and the name with "_" turned to "-".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

struct Capability {
  std::string window;                     // label pattern
  std::vector<std::string> permissions;  // permission sets first, then allow-… in list order
};

// One per kind of window: "main", "pipeline-*", "approvals", "feed-*", "drag-ghost".
std::vector<Capability> capabilities();

// The toolkit commands a permission set grants; empty for an unknown set.
std::vector<std::string_view> permission_set(std::string_view set);

// Every capability resolved: the commands each window pattern may call.
platform::PermissionTable permission_table();

}  // namespace vantrel::commands
