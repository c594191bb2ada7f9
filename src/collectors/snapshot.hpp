// One sample of the system monitor and its JSON form. The history stores it
// bucket by bucket and rebuilds it for the page.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai_settings.hpp"
#include "base/json.hpp"
#include "collectors/apps.hpp"
#include "collectors/details.hpp"
#include "connections/connections.hpp"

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

// One browser tab of an app opened in detail.
struct TabRow {
  std::int64_t id = 0;
  std::int64_t window_id = 0;
  std::string title;
  std::string site;
  bool active = false;
  bool audible = false;
  bool muted = false;
  bool sleeping = false;
  bool frozen = false;
  bool pinned = false;
  bool loading = false;
  std::vector<std::uint32_t> pids;
  // Reported process ids that matched no sampled process.
  std::uint64_t unmatched = 0;
};

// The local AI server as the sampler last saw it.
struct OllamaState {
  bool reachable = false;
  std::vector<LoadedModel> models;
  bool unified_memory = false;
  bool offline = false;
  bool busy = false;
};

// Requests to one cloud provider in this run.
struct CloudUsageRow {
  ai::CloudProvider provider = ai::CloudProvider::anthropic;
  std::string label;
  std::uint32_t calls = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost_usd;
  std::uint64_t bytes_sent = 0;
  std::string last_model;
};
struct CloudUsage {
  std::vector<CloudUsageRow> providers;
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
  std::map<std::string, std::vector<TabRow>> tabs;
  std::map<std::string, connections::ConnectionState> connections;
  std::optional<OllamaState> ollama;
  std::optional<CloudUsage> cloud;
  // Never part of the snapshot's own JSON.
  SnapshotRest rest;
};

// "timestampMs", "cpu", "memory", "disk", "network", "processCount", "apps"
// and "details", in that order; then "tabs" and "connections" when they have
// an entry, and "ollama" and "cloud" when present.
OrderedJson monitor_snapshot_json(const MonitorSnapshot& snapshot);
// The same, as compact text.
std::string write_monitor_snapshot(const MonitorSnapshot& snapshot);
// {"providers":[…]}.
OrderedJson write_cloud_usage(const CloudUsage& usage);
// The member "provider" of a usage row.
void write_provider_field(ai::CloudProvider provider, OrderedJson& row);
OrderedJson tab_row_json(const TabRow& tab);
// One app row of "apps".
OrderedJson app_entry_json(const AppEntry& app);
OrderedJson snapshot_rest_json(const SnapshotRest& rest);

}  // namespace vantrel::collectors
