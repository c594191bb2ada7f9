/*
 * Turns the monitor's records into JSON, with two routes for a whole snapshot that must agree.
 * monitor_snapshot_json builds a tree, while write_monitor_snapshot appends most members straight
 * to a string and uses trees for the rest. Both take the optional tail from add_later_parts, but
 * an app row is spelled out twice, in app_entry_json and in put_app. A member added, renamed or
 * moved in one route has to change in the other too, including its place in the order.
 */
#include "collectors/snapshot.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "collectors/cloud_usage_rows.hpp"

namespace vantrel::collectors {

// The lock is held until the copy is finished, so the rows belong to one moment. An empty list or
// a poisoned lock gives none, and the snapshot then has no "cloud" member.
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

// The members come out in the order they are set here, which put_app repeats by hand.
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
  // An app without a trust value gets an explicit null, so the member is present in every row.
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

// Without a default case, a compiler can warn about a provider added to the enum but not here. A
// value outside these cases leaves the row without the member.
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
    // JSON has no NaN or infinity, so a cost that isn't finite becomes null, the same as a missing
    // one.
    row["costUsd"] = u.cost_usd && std::isfinite(*u.cost_usd) ? OrderedJson(*u.cost_usd) : OrderedJson(nullptr);
    row["bytesSent"] = u.bytes_sent;
    row["lastModel"] = u.last_model;
    providers.push_back(std::move(row));
  }
  OrderedJson out = OrderedJson::object();
  out["providers"] = std::move(providers);
  return out;
}

namespace {

// "tabs", "connections", "ollama" and "cloud": each only when it has something.
void add_later_parts(const MonitorSnapshot& snapshot, OrderedJson& out) {
  if (!snapshot.tabs.empty()) {
    OrderedJson tabs = OrderedJson::object();
    for (const auto& [app, rows] : snapshot.tabs) {
      // The reference is used up before the next app is added: a new member can move the ones
      // already in an ordered object.
      auto& list = tabs[app] = OrderedJson::array();
      for (const auto& tab : rows) list.push_back(tab_row_json(tab));
    }
    out["tabs"] = std::move(tabs);
  }
  if (!snapshot.connections.empty()) {
    OrderedJson connections = OrderedJson::object();
    // The local object doesn't hide the namespace of the same name, since a name before "::" is
    // looked up among namespaces and types only.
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
}

// The sampler writes a snapshot every second: its members go straight into
// the text, the same bytes the record's tree writes, without building it.
void put_number(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so to_chars can't run out of room. It writes no
  // terminator; the pointer it returns marks the end.
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void put_f32(std::string& out, float value) {
  // Handled before the conversion below, which needs a number: JSON can't express NaN or infinity.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  out += format_double(f32_json(value).get<double>());
}

void put_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

// Each literal carries the comma and the name for the value that follows, so a new member is one
// literal and one value. Text goes through append_json_string, which also adds the quotes.
void put_app(std::string& out, const AppEntry& app) {
  out += "{\"id\":";
  append_json_string(out, app.id);
  out += ",\"name\":";
  append_json_string(out, app.name);
  out += ",\"cpuPercent\":";
  put_f32(out, app.cpu_percent);
  out += ",\"memoryBytes\":";
  put_number(out, app.memory_bytes);
  out += ",\"diskReadBps\":";
  put_number(out, app.disk_read_bps);
  out += ",\"diskWriteBps\":";
  put_number(out, app.disk_write_bps);
  out += ",\"netRxBps\":";
  put_number(out, app.net_rx_bps);
  out += ",\"netTxBps\":";
  put_number(out, app.net_tx_bps);
  out += ",\"processCount\":";
  put_number(out, app.process_count);
  out += ",\"isSelf\":";
  put_bool(out, app.is_self);
  out += ",\"critical\":";
  put_bool(out, app.critical);
  out += ",\"aiRuntime\":";
  put_bool(out, app.ai_runtime);
  out += ",\"trust\":";
  if (app.trust) {
    append_json_string(out, trust_name(*app.trust));
  } else {
    out += "null";
  }
  out += '}';
}

}  // namespace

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
  // Has to stay last: the text writer can splice these members in only at the end of the object.
  add_later_parts(snapshot, out);
  return out;
}

std::string write_monitor_snapshot(const MonitorSnapshot& snapshot) {
  std::string out;
  // Room for the fixed part and about 256 bytes an app: 100 apps reserve 26,112 bytes. It is an
  // estimate that saves regrowing, not a limit.
  out.reserve(512 + snapshot.apps.size() * 256);
  out += "{\"timestampMs\":";
  put_number(out, snapshot.timestamp_ms);
  out += ",\"cpu\":{\"usagePercent\":";
  put_f32(out, snapshot.cpu.usage_percent);
  out += ",\"unattributedPercent\":";
  put_f32(out, snapshot.cpu.unattributed_percent);
  out += ",\"logicalCores\":";
  put_number(out, snapshot.cpu.logical_cores);
  // Closes "cpu" and opens "memory" in one literal. The braces balance through these strings
  // alone, so moving a member between groups means editing the literals around it.
  out += "},\"memory\":{\"usedBytes\":";
  put_number(out, snapshot.memory.used_bytes);
  out += ",\"totalBytes\":";
  put_number(out, snapshot.memory.total_bytes);
  out += ",\"swapUsedBytes\":";
  put_number(out, snapshot.memory.swap_used_bytes);
  out += ",\"swapTotalBytes\":";
  put_number(out, snapshot.memory.swap_total_bytes);
  out += "},\"disk\":{\"readBps\":";
  put_number(out, snapshot.disk.read_bps);
  out += ",\"writeBps\":";
  put_number(out, snapshot.disk.write_bps);
  out += "},\"network\":{\"rxBps\":";
  put_number(out, snapshot.network.rx_bps);
  out += ",\"txBps\":";
  put_number(out, snapshot.network.tx_bps);
  out += ",\"perApp\":";
  out += write_json(per_app_net_status_json(snapshot.network.per_app));
  out += "},\"processCount\":";
  put_number(out, snapshot.process_count);
  out += ",\"apps\":[";
  for (std::size_t i = 0; i < snapshot.apps.size(); ++i) {
    // The comma goes before each app but the first, so an empty list gives "[]" and the last app
    // has none after it.
    if (i > 0) out += ',';
    put_app(out, snapshot.apps[i]);
  }
  out += "],\"details\":";
  // The rest is empty or small in most samples: written from its tree.
  out += snapshot.details.empty() ? "{}" : write_json(process_details_json(snapshot.details));
  // Gathered in an object of their own, so that it shows whether anything follows before the
  // snapshot is closed.
  OrderedJson later = OrderedJson::object();
  add_later_parts(snapshot, later);
  if (!later.empty()) {
    // Its members follow those above, without its opening brace.
    std::string text = write_json(later);
    out += ',';
    // Starts at the second character: {"cloud":{}} is added as "cloud":{}} after the comma, and
    // its last brace closes the whole snapshot.
    out.append(text, 1);
  } else {
    // Nothing was spliced in, so the snapshot's own closing brace is still owed.
    out += '}';
  }
  return out;
}

// The shared figures have the same names and number handling as in app_entry_json. A count of apps
// stands where a single app has its id, name and flags.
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
