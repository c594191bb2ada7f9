// One sample of the system monitor and its JSON form. The history stores it
// bucket by bucket and rebuilds it for the page.
#pragma once

#include <cstdint>
#include <vector>

#include "base/json.hpp"
#include "collectors/apps.hpp"
#include "collectors/details.hpp"

namespace vantrel::collectors {

struct CpuUse {
  float usage_percent = 0;
  // Use the apps' shares don't explain.
  float unattributed_percent = 0;
  std::uint64_t logical_cores = 0;
};

struct MemoryUse {
  std::uint64_t used_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t swap_used_bytes = 0;
  std::uint64_t swap_total_bytes = 0;
};

struct DiskUse {
  std::uint64_t read_bps = 0;
  std::uint64_t write_bps = 0;
};

struct NetworkUse {
  std::uint64_t rx_bps = 0;
  std::uint64_t tx_bps = 0;
  PerAppNetStatus per_app;
};

// The sums over the app entries a history sample leaves out of `apps`.
struct SnapshotRest {
  std::uint64_t app_count = 0;
  std::uint64_t process_count = 0;
  float cpu_percent = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t disk_read_bps = 0;
  std::uint64_t disk_write_bps = 0;
  std::uint64_t net_rx_bps = 0;
  std::uint64_t net_tx_bps = 0;
};

struct MonitorSnapshot {
  std::uint64_t timestamp_ms = 0;
  CpuUse cpu;
  MemoryUse memory;
  DiskUse disk;
  NetworkUse network;
  std::uint64_t process_count = 0;
  std::vector<AppEntry> apps;
  ProcessDetails details;
  // Never part of the snapshot's own JSON.
  SnapshotRest rest;
};

// "timestampMs", "cpu", "memory", "disk", "network", "processCount", "apps"
// and "details", in that order.
OrderedJson monitor_snapshot_json(const MonitorSnapshot& snapshot);
// One app row of "apps".
OrderedJson app_entry_json(const AppEntry& app);
OrderedJson snapshot_rest_json(const SnapshotRest& rest);

}  // namespace vantrel::collectors
