#include "collectors/snapshot.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "collectors/cloud_usage_rows.hpp"

namespace vantrel::collectors {

std::optional<CloudUsage> cloud_usage_of(ai::Ai& ai) {
  auto list = ai.cloud_usage.lock();
  if (list.poisoned() || list->empty()) return std::nullopt;
  CloudUsage usage;
  usage.providers.reserve(list->size());
  for (const ai::ProviderUsage& u : *list) {
    usage.providers.push_back(
        {u.provider, u.label, u.calls, u.input_tokens, u.output_tokens, u.cost_usd, u.bytes_sent, u.last_model});
  }
  return usage;
}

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
  out["trust"] = app.trust ? OrderedJson(trust_name(*app.trust)) : OrderedJson(nullptr);
  return out;
}

OrderedJson tab_row_json(const TabRow& tab) {
  OrderedJson out = OrderedJson::object();
  out["id"] = tab.id;
  out["windowId"] = tab.window_id;
  out["title"] = tab.title;
  out["site"] = tab.site;
  out["active"] = tab.active;
  out["audible"] = tab.audible;
  out["muted"] = tab.muted;
  out["sleeping"] = tab.sleeping;
  out["frozen"] = tab.frozen;
  out["pinned"] = tab.pinned;
  out["loading"] = tab.loading;
  out["pids"] = tab.pids;
  out["unmatched"] = tab.unmatched;
  return out;
}

void write_provider_field(ai::CloudProvider provider, OrderedJson& row) {
  switch (provider) {
    case ai::CloudProvider::anthropic: row["provider"] = "anthropic"; return;
    case ai::CloudProvider::openai: row["provider"] = "openai"; return;
    case ai::CloudProvider::gemini: row["provider"] = "gemini"; return;
    case ai::CloudProvider::openrouter: row["provider"] = "openrouter"; return;
  }
}

OrderedJson write_cloud_usage(const CloudUsage& usage) {
  OrderedJson providers = OrderedJson::array();
  for (const auto& u : usage.providers) {
    OrderedJson row = OrderedJson::object();
    write_provider_field(u.provider, row);
    row["label"] = u.label;
    row["calls"] = u.calls;
    row["inputTokens"] = u.input_tokens;
    row["outputTokens"] = u.output_tokens;
    row["costUsd"] = u.cost_usd && std::isfinite(*u.cost_usd) ? OrderedJson(*u.cost_usd) : OrderedJson(nullptr);
    row["bytesSent"] = u.bytes_sent;
    row["lastModel"] = u.last_model;
    providers.push_back(std::move(row));
  }
  OrderedJson out = OrderedJson::object();
  out["providers"] = std::move(providers);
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
  if (!snapshot.tabs.empty()) {
    OrderedJson tabs = OrderedJson::object();
    for (const auto& [app, rows] : snapshot.tabs) {
      auto& list = tabs[app] = OrderedJson::array();
      for (const auto& tab : rows) list.push_back(tab_row_json(tab));
    }
    out["tabs"] = std::move(tabs);
  }
  if (!snapshot.connections.empty()) {
    OrderedJson connections = OrderedJson::object();
    for (const auto& [app, state] : snapshot.connections) connections[app] = connections::connection_state_json(state);
    out["connections"] = std::move(connections);
  }
  if (snapshot.ollama) {
    const OllamaState& o = *snapshot.ollama;
    OrderedJson ollama = OrderedJson::object();
    ollama["reachable"] = o.reachable;
    write_loaded_models("models", o.models, ollama);
    ollama["unifiedMemory"] = o.unified_memory;
    ollama["offline"] = o.offline;
    ollama["busy"] = o.busy;
    out["ollama"] = std::move(ollama);
  }
  if (snapshot.cloud) out["cloud"] = write_cloud_usage(*snapshot.cloud);
  return out;
}

std::string write_monitor_snapshot(const MonitorSnapshot& snapshot) {
  return write_json(monitor_snapshot_json(snapshot));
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
