// What the three deploy sources share: their revision caches and the traffic
// split as a service reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "pipelines/nodes/deploy/deploy.hpp"

namespace vantrel::nodes {

inline constexpr std::size_t kRevisionCacheSize = 20;
// Shares are whole percents of 100, so a truthful answer names no more
// revisions with traffic than this; the rest of a longer list is not read.
inline constexpr std::size_t kMaxTrafficShares = 100;

// The traffic split: one entry per revision name, in first-named order,
// repeated names adding up.
struct TrafficShares {
  std::vector<std::pair<std::string, std::uint32_t>> entries;
  // `percent`: a non-negative whole number (its low 32 bits), anything else 0.
  void add(const std::string& name, const Json* percent);
  // The names with a share above 0.
  std::vector<std::string> serving_names() const;
};

// A "<first>/<rest>" setting split at its first "/"; without one, the first
// part is empty and the rest is the whole text.
std::pair<std::string, std::string> split_at_first_slash(const std::string& text);
// What follows the last "/", or the whole text without one.
std::string after_last_slash(std::string_view text);

// A copy of the scratch value's "revs" object, or an empty one.
Json cache_of(const Json& scratch);
// The cached revision under `key`, when it reads.
std::optional<Rev> cached(const Json& cache, const std::string& key);

}  // namespace vantrel::nodes
