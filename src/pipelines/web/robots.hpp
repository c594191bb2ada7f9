// robots.txt as the program obeys it (RFC 9309) for the product token
// "vantrel": which rules apply, and whether a path may be fetched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

inline constexpr std::size_t kRobotsMaxBytes = 512'000;
inline constexpr std::uint64_t kRobotsRulesTtlMs = 86'400'000;
inline constexpr std::uint64_t kRobotsUnreachableTtlMs = 3'600'000;

struct RobotsRule {
  std::string pattern;  // normalized, wildcards kept
  bool allow = false;
};

struct RobotsRules {
  enum class Kind : std::uint8_t { Rules, Missing, Unreachable };
  Kind kind = Kind::Rules;
  std::vector<RobotsRule> rules;  // Rules only, in file order

  static RobotsRules missing() { return {Kind::Missing, {}}; }
  static RobotsRules unreachable() { return {Kind::Unreachable, {}}; }
};

// The rules of a robots.txt text that apply to the program: its own groups
// when any names it, else the groups for "*", else none.
RobotsRules parse_robots_txt(std::string_view text);

// `target` is the path, with "?" and the query when there is one.
bool robots_allows(const RobotsRules& rules, std::string_view target);

// Percent-escapes as one canonical form, so "/%7euser" and "/~user" compare equal.
std::string normalize_robots_path(std::string_view text, bool keep_wildcards);

}  // namespace vantrel
