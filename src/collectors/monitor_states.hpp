// The managed states the sampler shares with the commands, the AI-app tools
// and the pipeline host: the newest snapshot, the apps the page opened in
// detail, and the apps AI applications asked about lately.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "collectors/snapshot.hpp"

namespace vantrel::collectors {

struct LatestSnapshot {
  Guarded<std::optional<MonitorSnapshot>> snapshot;
};

inline constexpr char kNoSampleYet[] = "no sample yet";

// A copy of the newest snapshot; none before the first or under a poisoned lock.
std::optional<MonitorSnapshot> copy_latest_snapshot(LatestSnapshot& latest);
// The same, failing with kNoSampleYet.
std::expected<MonitorSnapshot, std::string> current_snapshot(LatestSnapshot& latest);

struct DetailApps {
  Guarded<std::set<std::string>> ids;
};

// App id to when an AI application last asked about it.
struct Wanted {
  Guarded<std::map<std::string, Clock::Monotonic>> apps;
};

// An AI application's question keeps connection lookups going this long.
inline constexpr std::chrono::seconds kWantedFor{5};

// The ids asked about less than five whole seconds ago; older ones are
// dropped. A poisoned lock gives none.
std::set<std::string> wanted_apps(Wanted& wanted, Clock::Monotonic now);

}  // namespace vantrel::collectors
