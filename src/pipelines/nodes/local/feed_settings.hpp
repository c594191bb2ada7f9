// What a "Show in a feed window" step's settings name.
#pragma once

#include <string>
#include <vector>

#include "base/json.hpp"

namespace vantrel::nodes {

inline constexpr std::size_t kFeedStepTagLimit = 5;

// The texts of the "tags" array, each once, at most five; none when missing.
std::vector<std::string> config_tag_ids(const Json& settings);

}  // namespace vantrel::nodes
