/*
 * Turns snapshots, recorded history and hardware facts into the JSON answers of the tools, and
 * reads the tools' arguments. Optional arguments fall back to a default or are held to a range,
 * while a missing or unknown app gives an error text. A call typically reads its arguments,
 * fetches data with snapshot_for_tool or read_history_points, and passes both to the matching
 * answer function. Those functions keep no state; they convert units and round through one_decimal
 * as the last step, so sums and the app ranking use unrounded values.
 */
#include "mcp_server/machine_tools.hpp"

#include <algorithm>
#include <compare>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/model_fit.hpp"
#include "background/fresh_snapshot.hpp"
#include "base/unicode.hpp"
#include "history/history.hpp"
#include "mcp_server/session.hpp"

namespace vantrel::mcp_server {
namespace {
namespace machine_detail {

constexpr double kKiB = 1024.0;
constexpr double kMiB = 1048576.0;
constexpr double kGiB = 1073741824.0;
constexpr std::size_t kDefaultLimit = 10;
constexpr std::size_t kMaxLimit = 25;
constexpr std::size_t kNameClip = 60;

double as_double(std::uint64_t value) { return static_cast<double>(value); }

// A whole number written without a point or an exponent; none for anything else.
std::optional<std::uint64_t> whole_argument(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  const auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_number_integer()) return std::nullopt;
  return json_u64(*it);
}

// Both directions are converted before they are added, so two large 64-bit rates can't wrap
// around. A key that isn't named here ranks by CPU, which matches the fallback of
// sort_key_argument.
double sort_value(const collectors::AppEntry& app, std::string_view key) {
  if (key == "memory") return as_double(app.memory_bytes);
  if (key == "disk") return as_double(app.disk_read_bps) + as_double(app.disk_write_bps);
  if (key == "network") return as_double(app.net_rx_bps) + as_double(app.net_tx_bps);
  return static_cast<double>(app.cpu_percent);
}

}  // namespace machine_detail
}  // namespace

using namespace machine_detail;

std::expected<collectors::MonitorSnapshot, std::string> snapshot_for_tool(Background* background,
                                                                          collectors::LatestSnapshot* latest,
                                                                          Clock& clock) {
  auto snapshot = fresh_snapshot(background, latest, clock);
  if (!snapshot) return std::unexpected(std::string(kNoFirstSample));
  return std::move(*snapshot);
}

std::uint32_t minutes_argument(const Json& arguments) {
  const auto minutes = whole_argument(arguments, "minutes");
  if (!minutes) return kDefaultMinutes;
  // Clamped while still 64 bits wide: 4294967297 becomes 1440, where narrowing first would have
  // made it 1. Likewise 0 becomes 1.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*minutes, 1, kMaxMinutes));
}

std::expected<std::vector<history::TimelinePoint>, std::string> read_history_points(history::History* history,
                                                                                    std::uint64_t from_ms,
                                                                                    std::uint64_t to_ms) {
  if (!history) return std::unexpected(std::string(kHistoryUnavailable));
  // Held until the buckets are read, so the reader can't be swapped or closed by another holder of
  // the lock during the query.
  auto reader = history->reader.lock();
  if (reader.poisoned()) return std::unexpected(std::string("poisoned lock: another task failed inside"));
  // No open reader: the stored reason is passed on when there is one, else the general text.
  if (!*reader) return std::unexpected(history->reason.value_or(kHistoryUnavailable));
  return history::history_buckets(**reader, from_ms, to_ms, kHistoryPoints);
}

// `net` is divided by 1024, so 1536 is written as 1.5, and `mem` is a fraction, so 0.425 is
// written as 42.5. An empty list is still a normal answer, with the note telling why it may be
// empty.
Json history_answer(const std::vector<history::TimelinePoint>& points, std::uint32_t minutes) {
  Json list = Json::array();
  for (const auto& point : points) {
    list.push_back({{"cpu_pct_peak", one_decimal(point.cpu)},
                    {"internet_kbps_peak", one_decimal(as_double(point.net) / kKiB)},
                    {"memory_used_pct", one_decimal(static_cast<double>(point.mem) * 100.0)},
                    {"ts_ms", point.t}});
  }
  return {{"minutes", minutes}, {"note", points.empty() ? kNothingRecorded : ""}, {"points", std::move(list)}};
}

std::string sort_key_argument(const Json& arguments) {
  if (arguments.is_object()) {
    const auto it = arguments.find("sort_by");
    if (it != arguments.end() && it->is_string()) {
      const auto& key = it->get_ref<const std::string&>();
      // Matched exactly, so "Memory" falls through to "cpu". The key returned here also appears as
      // "sorted_by", which tells the caller what was really used.
      if (key == "memory" || key == "disk" || key == "network") return key;
    }
  }
  return "cpu";
}

std::size_t limit_argument(const Json& arguments) {
  const auto limit = whole_argument(arguments, "limit");
  if (!limit) return kDefaultLimit;
  // 0 becomes 1 and 100 becomes 25; a limit that isn't a whole number gives 10.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*limit, 1, kMaxLimit));
}

Json list_apps_answer(std::span<const collectors::AppEntry> apps, std::string_view sort_key, std::size_t limit) {
  std::vector<const collectors::AppEntry*> order;
  order.reserve(apps.size());
  for (const auto& app : apps) order.push_back(&app);
  // Pointers are sorted, so the entries themselves are neither moved nor copied. strong_order
  // gives even NaN a fixed place, where a plain > would break the ordering that the sort relies
  // on. Equal values keep the order of the snapshot.
  std::stable_sort(order.begin(), order.end(), [&](const auto* a, const auto* b) {
    return std::strong_order(sort_value(*a, sort_key), sort_value(*b, sort_key)) > 0;
  });
  Json listed = Json::array();
  for (std::size_t i = 0; i < std::min(limit, order.size()); ++i) listed.push_back(mcp_server::app_entry_json(*order[i]));
  // "running_apps" counts the whole snapshot, not the rows listed, so a reader can tell that the
  // limit cut the list.
  return {{"apps", std::move(listed)}, {"running_apps", apps.size()}, {"sorted_by", sort_key}};
}

// The pointer returned points into `apps`, so the snapshot behind it must outlive its use.
std::expected<const collectors::AppEntry*, std::string> find_running_app(std::span<const collectors::AppEntry> apps,
                                                                        const Json& arguments) {
  const Json* app = nullptr;
  if (arguments.is_object()) {
    const auto it = arguments.find("app");
    if (it != arguments.end()) app = &*it;
  }
  if (!app || !app->is_string()) return std::unexpected(std::string(kAppMissing));
  const std::string_view trimmed = trim_unicode_space(app->get_ref<const std::string&>());
  if (trimmed.empty()) return std::unexpected(std::string(kAppMissing));
  const std::string wanted = unicode_lower(trimmed);
  for (const auto& entry : apps) {
    // An id must match in case, a name needn't. The first entry that matches either way wins, so
    // of several apps with the same name the earliest is returned.
    if (entry.id == trimmed || unicode_lower(entry.name) == wanted) return &entry;
  }
  return std::unexpected(fmt::format(kNoSuchApp, squash_text(trimmed, kNameClip)));
}

Json app_entry_json(const collectors::AppEntry& app) {
  return {{"app", app.name},
          {"cpu_pct", one_decimal(app.cpu_percent)},
          {"disk_read_kbps", one_decimal(as_double(app.disk_read_bps) / kKiB)},
          {"disk_write_kbps", one_decimal(as_double(app.disk_write_bps) / kKiB)},
          {"is_vantrel", app.is_self},
          {"memory_mb", one_decimal(as_double(app.memory_bytes) / kMiB)},
          {"net_down_kbps", one_decimal(as_double(app.net_rx_bps) / kKiB)},
          {"net_up_kbps", one_decimal(as_double(app.net_tx_bps) / kKiB)},
          {"processes", app.process_count},
          {"system_critical", app.critical},
          {"trust", app.trust ? Json(collectors::trust_name(*app.trust)) : Json(nullptr)}};
}

// Processes with exactly the same name become one row. Their CPU is added before rounding: three
// at 0.04 give 0.12, written as 0.1, where rounding each first would give 0.
Json app_detail_answer(const collectors::AppEntry& app) {
  struct Group {
    std::uint64_t count = 0;
    double cpu = 0;
    std::uint64_t memory = 0;
  };
  std::map<std::string, Group> groups;  // byte order of the names
  for (const auto& process : app.processes) {
    Group& group = groups[process.name];
    ++group.count;
    group.cpu += static_cast<double>(process.cpu_percent);
    group.memory += process.memory_bytes;
  }
  std::vector<Json> rows;
  for (const auto& [name, group] : groups) {
    rows.push_back({{"count", group.count},
                    {"cpu_pct", one_decimal(group.cpu)},
                    {"memory_mb", one_decimal(as_double(group.memory) / kMiB)},
                    {"name", name}});
  }
  // The map delivered the rows by name and this sort is stable, so groups with the same written
  // CPU stay in name order.
  sort_by_written_cpu(rows);
  Json answer = mcp_server::app_entry_json(app);
  answer["process_groups"] = Json(std::move(rows));
  return answer;
}

Json hardware_answer(const collectors::Hardware& hardware) {
  Json gpus = Json::array();
  for (const auto& gpu : hardware.gpus) {
    // A GPU whose memory isn't known gets null rather than 0, which would read as a measured size.
    // 8589934592 bytes are written as 8.
    gpus.push_back({{"memory_gb", gpu.memory_bytes ? one_decimal(as_double(*gpu.memory_bytes) / kGiB) : Json(nullptr)},
                    {"name", gpu.name},
                    {"usable_for_local_ai", gpu.usable_for_ai}});
  }
  const ai::CatalogModel& model = ai::largest_fitting_model(hardware);
  return {{"arch", hardware.arch},
          {"cpu", hardware.cpu_name},
          {"gpus", std::move(gpus)},
          {"logical_cores", hardware.logical_cores},
          {"memory_gb", one_decimal(as_double(hardware.memory_bytes) / kGiB)},
          {"os", hardware.os},
          {"physical_cores", hardware.physical_cores ? Json(*hardware.physical_cores) : Json(nullptr)},
          {"suggested_local_model",
           {{"model", model.label},
            {"ollama_tag", model.tag},
            {"why", ai::largest_model_advice_text(hardware, model)}}},
          {"unified_memory", hardware.unified_memory}};
}

// Compares the rounded numbers a reader sees: 1.24 and 1.21 both read 1.2 and count as equal. Each
// row must already have "cpu_pct", because looking up an absent key in a const JSON value is
// undefined.
void sort_by_written_cpu(std::vector<Json>& rows) {
  const auto written = [](const Json& row) {
    const Json& cpu = row["cpu_pct"];
    // Minus infinity is below any finite number, so a row without a number sinks to the end.
    return cpu.is_number() ? cpu.get<double>() : -std::numeric_limits<double>::infinity();
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const Json& a, const Json& b) { return written(a) > written(b); });
}

}  // namespace vantrel::mcp_server
