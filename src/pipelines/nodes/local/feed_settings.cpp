/*
 * Reads the tag ids from a step's settings, in the order they were written, passing over entries
 * that aren't text.
 */
#include "pipelines/nodes/local/feed_settings.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace vantrel::nodes {

std::vector<std::string> config_tag_ids(const Json& settings) {
  std::vector<std::string> ids;
  if (!settings.is_object()) return ids;
  auto tags = settings.find("tags");
  if (tags == settings.end() || !tags->is_array()) return ids;
  for (const auto& tag : *tags) {
    // Counts the ids kept so far, so repeats and skipped entries don't use up the limit.
    if (ids.size() == kFeedStepTagLimit) break;
    if (!tag.is_string()) continue;
    const auto& id = tag.get_ref<const std::string&>();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

}  // namespace vantrel::nodes
