/*
 * Condenses the current snapshot and chosen past ones into a small JSON summary of load and the
 * apps behind it. The present gets full rankings, earlier samples get short ones, and the busiest
 * moments name just one app. All rankings go through one filter-and-sort helper, which hands out
 * pointers into the snapshots instead of copying entries. Byte counts are scaled to larger units
 * and rounded on the way out, and ages are counted back from the current snapshot.
 */
#include "collectors/machine_summary.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <variant>

#include <nlohmann/json.hpp>

namespace vantrel::collectors {
namespace {

// The scales are powers of 1024, although the members are named gb, mb and kb: 17179869184 bytes
// count as 16.
constexpr double kSummaryGiB = 1073741824.0;
constexpr double kSummaryMiB = 1048576.0;
constexpr double kSummaryKiB = 1024.0;

// Rounds to the nearest whole number, halves upwards: 1572864 bytes are 1.5 MiB and give 2.
Json whole_mib(std::uint64_t bytes) {
  const double v = std::round(static_cast<double>(bytes) / kSummaryMiB);
  return std::isfinite(v) ? Json(v) : Json(nullptr);
}

double as_double(std::uint64_t v) { return static_cast<double>(v); }

// Keeps the apps that pass keep, orders them by falling key and cuts the list to limit. The
// pointers lead into the caller's apps, so they are valid only while those entries stay alive and
// unmoved.
std::vector<const AppEntry*> top_apps(std::span<const AppEntry> apps, std::size_t limit,
                                      const std::function<bool(const AppEntry&)>& keep,
                                      const std::function<double(const AppEntry&)>& key) {
  std::vector<const AppEntry*> out;
  for (const auto& app : apps) {
    if (keep(app)) out.push_back(&app);
  }
  // The stable sort leaves apps with equal keys in their given order, so ties don't shuffle
  // between calls.
  std::stable_sort(out.begin(), out.end(), [&](const AppEntry* a, const AppEntry* b) { return key(*a) > key(*b); });
  if (out.size() > limit) out.resize(limit);
  return out;
}

Json minutes_ago(const MonitorSnapshot& now, const MonitorSnapshot& then) {
  // The timestamps are subtracted unsigned, so a sample that isn't older than the current one
  // would wrap to a huge age; it counts as 0 minutes instead.
  if (then.timestamp_ms >= now.timestamp_ms) return Json(0.0);
  // Rounds to the nearest minute: 90000 ms is 1.5 and gives 2, while 80000 ms gives 1.
  return Json(std::round(as_double(now.timestamp_ms - then.timestamp_ms) / 60000.0));
}

bool per_app_ok(const MonitorSnapshot& s) { return std::holds_alternative<NetStatusOk>(s.network.per_app); }

Json now_json(const MonitorSnapshot& s) {
  Json now = Json::object();
  now["cpu"] = {{"total_pct", one_decimal(s.cpu.usage_percent)},
                {"cores", s.cpu.logical_cores},
                {"not_attributed_to_an_app_pct", one_decimal(s.cpu.unattributed_percent)}};
  now["memory"] = {{"used_gb", one_decimal(as_double(s.memory.used_bytes) / kSummaryGiB)},
                   {"total_gb", one_decimal(as_double(s.memory.total_bytes) / kSummaryGiB)},
                   {"swap_used_gb", one_decimal(as_double(s.memory.swap_used_bytes) / kSummaryGiB)}};
  now["disk_mb_s"] = {{"read", one_decimal(as_double(s.disk.read_bps) / kSummaryMiB)},
                      {"write", one_decimal(as_double(s.disk.write_bps) / kSummaryMiB)}};
  now["internet_kb_s"] = {{"down", one_decimal(as_double(s.network.rx_bps) / kSummaryKiB)},
                          {"up", one_decimal(as_double(s.network.tx_bps) / kSummaryKiB)}};
  now["running"] = {{"apps", s.apps.size()}, {"processes", s.process_count}};
  Json by_cpu = Json::array();
  for (const auto* app : busiest_apps_by_cpu(s.apps, 8)) {
    by_cpu.push_back({{"app", app->name}, {"cpu_pct", one_decimal(app->cpu_percent)}, {"processes", app->process_count}});
  }
  now["top_apps_by_cpu"] = std::move(by_cpu);
  Json by_memory = Json::array();
  for (const auto* app : busiest_apps_by_memory(s.apps, 8)) {
    by_memory.push_back({{"app", app->name}, {"memory_mb", whole_mib(app->memory_bytes)}});
  }
  now["top_apps_by_memory"] = std::move(by_memory);
  Json by_disk = Json::array();
  // Ranked by reads and writes together, though the two are written separately. Apps without disk
  // traffic are left out, so the list may hold fewer than five or be empty.
  for (const auto* app : top_apps(
           s.apps, 5, [](const AppEntry& a) { return a.disk_read_bps + a.disk_write_bps != 0; },
           [](const AppEntry& a) { return as_double(a.disk_read_bps + a.disk_write_bps); })) {
    by_disk.push_back({{"app", app->name},
                       {"read", one_decimal(as_double(app->disk_read_bps) / kSummaryMiB)},
                       {"write", one_decimal(as_double(app->disk_write_bps) / kSummaryMiB)}});
  }
  now["top_apps_by_disk_mb_s"] = std::move(by_disk);
  // Per-app traffic is ranked only when its state is ok. Otherwise a message under another member
  // takes the list's place, so that missing numbers aren't mistaken for no traffic.
  if (per_app_ok(s)) {
    Json by_net = Json::array();
    for (const auto* app : top_apps(
             s.apps, 5, [](const AppEntry& a) { return a.net_rx_bps + a.net_tx_bps != 0; },
             [](const AppEntry& a) { return as_double(a.net_rx_bps + a.net_tx_bps); })) {
      by_net.push_back({{"app", app->name},
                        {"down", one_decimal(as_double(app->net_rx_bps) / kSummaryKiB)},
                        {"up", one_decimal(as_double(app->net_tx_bps) / kSummaryKiB)}});
    }
    now["top_apps_by_internet_kb_s"] = std::move(by_net);
  } else {
    now["per_app_internet"] = kPerAppInternetUnavailable;
  }
  // Looked up on its own, so this app's figures appear even when it is in none of the rankings.
  // Without an entry marked as itself the member is left out.
  auto self = std::find_if(s.apps.begin(), s.apps.end(), [](const AppEntry& a) { return a.is_self; });
  if (self != s.apps.end()) {
    now["vantrel_itself"] = {{"cpu_pct", one_decimal(self->cpu_percent)}, {"memory_mb", whole_mib(self->memory_bytes)}};
  }
  return now;
}

}  // namespace

// Apps at zero are dropped before the cut, so an idle machine gives fewer than limit entries, or
// none. Callers must check for an empty result before taking the first.
std::vector<const AppEntry*> busiest_apps_by_cpu(std::span<const AppEntry> apps, std::size_t limit) {
  return top_apps(
      apps, limit, [](const AppEntry& a) { return a.cpu_percent > 0; },
      [](const AppEntry& a) { return static_cast<double>(a.cpu_percent); });
}

std::vector<const AppEntry*> busiest_apps_by_memory(std::span<const AppEntry> apps, std::size_t limit) {
  return top_apps(
      apps, limit, [](const AppEntry& a) { return a.memory_bytes != 0; },
      [](const AppEntry& a) { return as_double(a.memory_bytes); });
}

Json machine_summary_json(const MonitorSnapshot& snapshot, const RecentHistory& history) {
  Json out = Json::object();
  out["now"] = now_json(snapshot);
  out["note"] = kSummaryNote;
  Json earlier = Json::array();
  for (const auto& sample : history.earlier) {
    Json top_cpu = Json::array();
    for (const auto* app : busiest_apps_by_cpu(sample.apps, 3)) {
      // Earlier samples use bare pairs of name and value, where the current rankings use objects
      // with named members.
      top_cpu.push_back(Json::array({app->name, one_decimal(app->cpu_percent)}));
    }
    Json top_memory = Json::array();
    for (const auto* app : busiest_apps_by_memory(sample.apps, 3)) {
      top_memory.push_back(Json::array({app->name, whole_mib(app->memory_bytes)}));
    }
    earlier.push_back({{"minutes_ago", minutes_ago(snapshot, sample)},
                       {"cpu_pct", one_decimal(sample.cpu.usage_percent)},
                       {"memory_used_gb", one_decimal(as_double(sample.memory.used_bytes) / kSummaryGiB)},
                       {"internet_down_kb_s", one_decimal(as_double(sample.network.rx_bps) / kSummaryKiB)},
                       {"top_cpu", std::move(top_cpu)},
                       {"top_memory_mb", std::move(top_memory)}});
  }
  out["earlier"] = std::move(earlier);
  Json busiest = Json::array();
  // The moments are taken as the history gives them; their choice and order aren't checked here.
  for (const auto& moment : history.busiest) {
    auto heaviest = busiest_apps_by_cpu(moment.apps, 1);
    Json entry = {{"minutes_ago", minutes_ago(snapshot, moment)}, {"cpu_pct", one_decimal(moment.cpu.usage_percent)}};
    // When no app used any CPU at that moment, both the name and its share are null, and the entry
    // itself stays.
    entry["heaviest_app"] = heaviest.empty() ? Json(nullptr) : Json(heaviest[0]->name);
    entry["heaviest_app_cpu_pct"] = heaviest.empty() ? Json(nullptr) : one_decimal(heaviest[0]->cpu_percent);
    busiest.push_back(std::move(entry));
  }
  out["highest_cpu_last_hour"] = std::move(busiest);
  return out;
}

}  // namespace vantrel::collectors
