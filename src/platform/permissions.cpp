/*
 * Keeps, for each command, the window label patterns that may call it, and words the two refusals.
 * Command names are compared exactly; only labels go through label_matches.
 */
#include "platform/permissions.hpp"

#include <fmt/format.h>

namespace vantrel::platform {

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one backtrack point: linear in practice for labels.
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      // Lets the last star take one more byte and tries again. With "*ab" and "aab", "b" fails
      // against the second "a", so matching resumes from there and succeeds.
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string not_allowed_message(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

std::string not_found_message(std::string_view command) { return fmt::format("Command {} not found", command); }

void PermissionTable::allow(std::string_view command, std::string_view window_pattern) {
  auto& patterns = allowed_[std::string(command)];
  for (const auto& p : patterns) {
    // A repeated grant adds nothing, so the list doesn't grow.
    if (p == window_pattern) return;
  }
  patterns.emplace_back(window_pattern);
}

bool PermissionTable::allowed(std::string_view command, std::string_view label) const {
  auto it = allowed_.find(command);
  // A command without an entry is refused for every window.
  if (it == allowed_.end()) return false;
  for (const auto& pattern : it->second) {
    if (label_matches(pattern, label)) return true;
  }
  return false;
}

}  // namespace vantrel::platform
