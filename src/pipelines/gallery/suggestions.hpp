// Pipelines offered for an app from how this computer was used: a warning
// when it kept the CPU busy for long stretches, and one when it started
// talking to a new country. None that an existing pipeline already covers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel {

namespace sql {
class Database;
}
namespace history {
struct History;
}

inline constexpr std::uint64_t kBusyCountFreshMs = 600'000;
inline constexpr std::size_t kMaxBusyCounts = 500;

// Busy counts by lower-cased app name: when each was made, and the count.
struct BusyCounts {
  Guarded<std::map<std::string, std::pair<std::uint64_t, std::uint32_t>, std::less<>>> entries;
};
BusyCounts& busy_count_cache();

// Stretches of 10-second buckets (gaps of at most 20 s) covering 10 minutes.
std::uint32_t busy_episodes(const std::vector<std::uint64_t>& bucket_starts);
// The app's busy stretches of the last 7 days; 0 when history can't say.
std::uint32_t count_busy_episodes(sql::Database& db, std::string_view label, std::uint64_t now_ms);
// A count at most 10 minutes old is reused.
std::uint32_t busy_count(BusyCounts& cache, history::History* history, std::string_view label,
                         std::uint64_t now_ms);

// Whether a step of one of `kinds` watches an app whose name is part of the label.
bool watched_by_pipeline(const std::vector<Workflow>& pipelines, std::string_view label,
                         std::initializer_list<std::string_view> kinds);

// The suggestions, "busy" before "newCountry".
std::vector<OrderedJson> machine_suggestions(const std::vector<Workflow>& pipelines, std::string_view label,
                                             std::uint32_t busy, const std::optional<std::string>& new_country);

// The apps switched-on pipelines watch, one entry per watching step.
struct WatchedApp {
  std::string app;  // lower case
  std::string pipeline_id;
  std::string pipeline_name;
};
std::vector<WatchedApp> watched_apps(const std::vector<Workflow>& pipelines);

}  // namespace vantrel
