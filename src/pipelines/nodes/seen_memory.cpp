/*
 * Converts a small record of a link, a number and the ids already met to and from JSON text, and
 * adds ids to it. Reading yields nothing without a string link, but tolerates the rest: a bad `at`
 * becomes 0 and non-string ids are dropped.
 */
#include "pipelines/nodes/seen_memory.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace vantrel::nodes {

std::optional<SeenMemory> read_seen_memory(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto parsed = parse_json(*value);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& object = *parsed;
  auto link = object.find("link");
  if (link == object.end() || !link->is_string()) return std::nullopt;

  SeenMemory memory;
  memory.link = link->get<std::string>();
  if (auto at = object.find("at"); at != object.end()) memory.at = json_i64(*at).value_or(0);
  if (auto seen = object.find("seen"); seen != object.end() && seen->is_array()) {
    for (const auto& id : *seen) {
      if (id.is_string()) memory.seen.push_back(id.get<std::string>());
    }
  }
  return memory;
}

std::string seen_memory_json(const SeenMemory& memory) {
  return write_json(Json{{"at", memory.at}, {"link", memory.link}, {"seen", memory.seen}});
}

bool remember_seen(SeenMemory& memory, std::string_view id) {
  if (id.empty()) return false;
  // A repeated id keeps its old place, so meeting it again doesn't delay its removal.
  if (std::find(memory.seen.begin(), memory.seen.end(), id) != memory.seen.end()) return false;
  memory.seen.emplace_back(id);
  if (memory.seen.size() > kSeenMemoryLimit) {
    // Cuts from the front, so the ids added first go first. With a limit of 3, [a, b, c] plus d
    // becomes [b, c, d].
    memory.seen.erase(memory.seen.begin(), memory.seen.end() - kSeenMemoryLimit);
  }
  return true;
}

}  // namespace vantrel::nodes
