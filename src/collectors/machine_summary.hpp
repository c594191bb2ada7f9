// The newest sample and a little history summed up for an AI model, in
// readable units.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/json.hpp"
#include "collectors/snapshot.hpp"

namespace vantrel::collectors {

inline constexpr char kSummaryNote[] =
    "History values are 10-second averages. App CPU % is a share of the whole machine.";
inline constexpr char kPerAppInternetUnavailable[] = "not available on this computer";

// Stored samples: those nearest 5, 10, 15, 30 and 60 minutes before now,
// and the busiest moments of the last hour.
struct RecentHistory {
  std::vector<MonitorSnapshot> earlier;
  std::vector<MonitorSnapshot> busiest;
};

// Members sorted by name at every level; never fails.
Json machine_summary_json(const MonitorSnapshot& snapshot, const RecentHistory& history);

// At most `limit` apps using CPU (memory), busiest first; equal ones keep
// the snapshot's order.
std::vector<const AppEntry*> busiest_apps_by_cpu(std::span<const AppEntry> apps, std::size_t limit);
std::vector<const AppEntry*> busiest_apps_by_memory(std::span<const AppEntry> apps, std::size_t limit);

}  // namespace vantrel::collectors
