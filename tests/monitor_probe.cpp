// Prints what the monitor's collectors see, as JSON: two calls one second
// apart, each with every process row, the apps they make, the per-app
// network status and one app's connections. A test program, never shipped.
//
//   monitor_probe [--reverse-dns] [app name]
//
// Without an app name it shows the connections of the app that received the
// most in that call.
#include <unistd.h>

#include <iostream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "collectors/details.hpp"
#include "collectors/snapshot.hpp"
#include "collectors/sock_diag.hpp"
#include "connections/connections.hpp"
#include "platform/process_table.hpp"

namespace {

using namespace vantrel;

// Merges process rows into one entry per app. The lower-cased name is the key, so names that
// differ only in case share an entry, which keeps the spelling of its first row. Rows of other
// users are left out of the sums and the count.
std::vector<collectors::AppEntry> group_into_apps(const std::vector<collectors::ProcessRow>& rows) {
  std::map<std::string, collectors::AppEntry> apps;
  for (const auto& row : rows) {
    if (row.other_user) continue;
    auto name = collectors::app_name_for(row.name, row.exe);
    auto id = unicode_lower(name);
    auto& app = apps[id];
    if (app.id.empty()) {
      app.id = id;
      app.name = name;
      // Starts true because the && below can only clear it: rows true, false, true end as false.
      // The critical flag works the other way, and one critical row is enough.
      app.ai_runtime = true;
    }
    app.cpu_percent += row.cpu_percent;
    app.memory_bytes += row.memory_bytes;
    app.disk_read_bps += row.disk_read_bps;
    app.disk_write_bps += row.disk_write_bps;
    app.net_rx_bps += row.net_rx_bps;
    app.net_tx_bps += row.net_tx_bps;
    app.critical = app.critical || row.critical;
    app.ai_runtime = app.ai_runtime && row.ai_runtime;
    app.processes.push_back(row);
    ++app.process_count;
  }
  std::vector<collectors::AppEntry> out;
  for (auto& [id, app] : apps) out.push_back(std::move(app));
  collectors::sort_for_list(out);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool reverse_dns = false;
  std::optional<std::string> wanted;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--reverse-dns") {
      reverse_dns = true;
    } else {
      // Lower-cased to match the ids made by group_into_apps. With several names given, the last
      // one wins.
      wanted = unicode_lower(arg);
    }
  }
  // Beside the program in a build, the databases are one folder up.
  std::filesystem::path here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  auto folder = connections::find_geoip_folder(here);
  if (!folder) folder = connections::find_geoip_folder(here.parent_path());

  auto table = platform::proc_process_table();
  collectors::SockDiagCollector network(collectors::kernel_socket_source(), system_clock(), ::getuid());
  connections::Connections state(system_clock(), folder);
  connections::set_reverse_dns(state, reverse_dns);
  connections::RecentConnections recent;

  // A first reading whose results are thrown away: with its time noted below, call 1 already has
  // an earlier reading to measure against.
  table->refresh();
  (void)network.collect();
  auto last = std::chrono::steady_clock::now();
  for (int call = 1; call <= 2; ++call) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    table->refresh();
    auto now = std::chrono::steady_clock::now();
    // The floor of one millisecond keeps the interval handed to process_rows above zero.
    double elapsed = std::max(0.001, std::chrono::duration<double>(now - last).count());
    last = now;
    auto net = network.collect();
    recent.update(net, system_clock().monotonic());
    // When the socket collector gave no result, the rows are built with an empty set of network
    // rates.
    auto rows = collectors::process_rows(table->processes(), net ? net->process_rates : collectors::ProcessNetRates{},
                                         platform::logical_cpus(), elapsed, ::getuid());
    auto apps = group_into_apps(rows);

    OrderedJson out = OrderedJson::object();
    out["call"] = call;
    out["perApp"] = collectors::per_app_net_status_json(collectors::per_app_net_status(net));
    // Fill this list before out gains another key: an object that keeps insertion order may store
    // its members in a vector, where growth moves them and leaves this reference dangling.
    auto& row_list = out["processes"] = OrderedJson::array();
    for (const auto& row : rows) row_list.push_back(collectors::process_row_json(row));
    auto& app_list = out["apps"] = OrderedJson::array();
    for (const auto& app : apps) app_list.push_back(collectors::app_entry_json(app));
    std::string shown = wanted.value_or("");
    // Chosen anew in each call, so the two outputs may show different apps. Only a strictly higher
    // rate replaces the current choice: on a tie, or when nothing was received, the app earlier in
    // the sorted list stays.
    if (!wanted && !apps.empty()) {
      const auto* busiest = &apps.front();
      for (const auto& app : apps) {
        if (app.net_rx_bps > busiest->net_rx_bps) busiest = &app;
      }
      shown = busiest->id;
    }
    auto found = connections::lookup_connections(state, recent, apps, {shown});
    auto& shown_json = out["connections"] = OrderedJson::object();
    for (const auto& [id, answer] : found) shown_json[id] = connections::connection_state_json(answer);
    // std::endl flushes, so the first object is readable during the second wait.
    std::cout << write_json(out) << std::endl;
  }
  return 0;
}
