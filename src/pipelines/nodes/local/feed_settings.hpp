// What a feed step's settings say about where its entries show.
#pragma once

#include <string>
#include <vector>

#include "base/json.hpp"

namespace vantrel::nodes {

inline constexpr std::size_t kMaxFeedStepTags = 5;

// The text elements of the "tags" setting, each once, at most five; other
// elements are passed over; empty when there is no "tags" array.
std::vector<std::string> config_tag_ids(const Json& settings);

}  // namespace vantrel::nodes
