// Where a trigger that follows a service's change feed stands, and which
// items it has already reported, kept as one JSON text in trigger memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::nodes {

inline constexpr std::size_t kSeenMemoryLimit = 200;

struct SeenMemory {
  std::string link;               // the service's link to continue from
  std::int64_t at = 0;            // the last check, ms since 1970
  std::vector<std::string> seen;  // ids already reported, oldest first

  friend bool operator==(const SeenMemory&, const SeenMemory&) = default;
};

// None when there is no value, it is not JSON or it has no text "link".
std::optional<SeenMemory> read_seen_memory(const std::optional<std::string>& value);
// {"at":…,"link":…,"seen":[…]}
std::string seen_memory_json(const SeenMemory& memory);
// Records `id` and answers true when it is new; keeps the newest 200.
bool remember_seen(SeenMemory& memory, std::string_view id);

// Appends `id` unless `ids` holds it, keeping the newest `limit`; answers
// whether it was new.
bool remember_newest(std::vector<std::string>& ids, std::string_view id, std::size_t limit);

}  // namespace vantrel::nodes
