#include "collectors/snapshot.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::collectors {

OrderedJson app_entry_json(const AppEntry& app) {
  OrderedJson out = OrderedJson::object();
  out["id"] = app.id;
  out["name"] = app.name;
  out["cpuPercent"] = f32_json(app.cpu_percent);
  out["memoryBytes"] = app.memory_bytes;
  out["diskReadBps"] = app.disk_read_bps;
  out["diskWriteBps"] = app.disk_write_bps;
  out["netRxBps"] = app.net_rx_bps;
  out["netTxBps"] = app.net_tx_bps;
  out["processCount"] = app.process_count;
  out["isSelf"] = app.is_self;
  out["critical"] = app.critical;
  out["aiRuntime"] = app.ai_runtime;
  out["trust"] = nullptr;
  return out;
}

OrderedJson monitor_snapshot_json(const MonitorSnapshot& snapshot) {
  OrderedJson out = OrderedJson::object();
  out["timestampMs"] = snapshot.timestamp_ms;
  OrderedJson cpu = OrderedJson::object();
  cpu["usagePercent"] = f32_json(snapshot.cpu.usage_percent);
  cpu["unattributedPercent"] = f32_json(snapshot.cpu.unattributed_percent);
  cpu["logicalCores"] = snapshot.cpu.logical_cores;
  out["cpu"] = std::move(cpu);
  OrderedJson memory = OrderedJson::object();
  memory["usedBytes"] = snapshot.memory.used_bytes;
  memory["totalBytes"] = snapshot.memory.total_bytes;
  memory["swapUsedBytes"] = snapshot.memory.swap_used_bytes;
  memory["swapTotalBytes"] = snapshot.memory.swap_total_bytes;
  out["memory"] = std::move(memory);
  OrderedJson disk = OrderedJson::object();
  disk["readBps"] = snapshot.disk.read_bps;
  disk["writeBps"] = snapshot.disk.write_bps;
  out["disk"] = std::move(disk);
  OrderedJson network = OrderedJson::object();
  network["rxBps"] = snapshot.network.rx_bps;
  network["txBps"] = snapshot.network.tx_bps;
  network["perApp"] = per_app_net_status_json(snapshot.network.per_app);
  out["network"] = std::move(network);
  out["processCount"] = snapshot.process_count;
  OrderedJson apps = OrderedJson::array();
  for (const auto& app : snapshot.apps) apps.push_back(app_entry_json(app));
  out["apps"] = std::move(apps);
  out["details"] = process_details_json(snapshot.details);
  return out;
}

OrderedJson snapshot_rest_json(const SnapshotRest& rest) {
  OrderedJson out = OrderedJson::object();
  out["appCount"] = rest.app_count;
  out["processCount"] = rest.process_count;
  out["cpuPercent"] = f32_json(rest.cpu_percent);
  out["memoryBytes"] = rest.memory_bytes;
  out["diskReadBps"] = rest.disk_read_bps;
  out["diskWriteBps"] = rest.disk_write_bps;
  out["netRxBps"] = rest.net_rx_bps;
  out["netTxBps"] = rest.net_tx_bps;
  return out;
}

}  // namespace vantrel::collectors
