// Which window may call which command. Windows are named by label patterns
// in which "*" stands for any run of characters ("pipeline-*").
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::platform {

// Whether `label` matches `pattern` as a whole ("*" any run, "?" one byte).
bool label_matches(std::string_view pattern, std::string_view label);

// "Command <name> not allowed by ACL"
std::string not_allowed_message(std::string_view command);
// "Command <name> not found"
std::string not_found_message(std::string_view command);

class PermissionTable {
 public:
  void allow(std::string_view command, std::string_view window_pattern);
  // Allowed when one of the command's patterns matches the label.
  bool allowed(std::string_view command, std::string_view label) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> allowed_;
};

}  // namespace vantrel::platform
