/*
 * Turns stored rows back into snapshots, busy moments and timeline points. sample_at picks one
 * timestamp, then reads that sample's row and its app rows, undoing the writer's integer forms on
 * the way. top_cpu_moments returns stored times, which can be passed to sample_at with a gap of
 * zero. history_buckets walks a window once in time order and folds the rows into points as it
 * goes.
 */
#include "history/reads.hpp"

#include <array>
#include <functional>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace vantrel::history {
namespace {

// Busy samples closer together than this count as one stretch, so the picks spread over the
// window.
constexpr std::uint64_t kMomentsApartMs = 180'000;
constexpr std::size_t kMostMoments = 3;

// read_app_row reads these columns by position: 0 and 1 are the key and name, 2 to 8 the numbers,
// 9 is_self. A change of order here must be matched there.
constexpr char kAppRows[] =
    "SELECT n.key, n.name, a.cpu, a.mem, a.disk_r, a.disk_w, a.net_rx, a.net_tx,\n"
    "  a.procs, a.is_self\n"
    "  FROM app_samples a JOIN app_names n ON n.id = a.app\n"
    "  WHERE a.ts = ?1\n"
    "  ORDER BY a.cpu DESC, a.mem DESC";
// More candidates than picks, because busy rows sit side by side: with a row every ten seconds,
// one pick rules out up to 17 rows on each side. If all fifty fall in one stretch, fewer than
// three moments come back.
constexpr char kBusiest[] = "SELECT ts FROM samples WHERE ts >= ?1 AND ts <= ?2 ORDER BY cpu DESC LIMIT 50";
// Read in key order and grouped here: a GROUP BY in SQL sorts every row
// through a temporary b-tree although they already come in bucket order.
constexpr char kBucketRows[] =
    "SELECT ts, cpu, CAST(mem_used AS REAL) / MAX(mem_total, 1), net_rx + net_tx\n"
    "  FROM samples WHERE ts >= ?1 AND ts <= ?2 ORDER BY ts";

using sql::from_sql_time;
using sql::to_sql_time;

// Undoes the writer's hundredths: 1234 reads as 12.34.
float percent(std::int64_t stored) { return static_cast<float>(static_cast<double>(stored) / 100.0); }

// A text that doesn't read back as a status counts as ok.
collectors::PerAppNetStatus read_status(const std::string& text) {
  auto parsed = parse_json(text);
  if (!parsed) return collectors::NetStatusOk{};
  auto status = collectors::read_per_app_net_status(*parsed);
  return status ? *status : collectors::NetStatusOk{};
}

// The outer error means the query failed; an empty inner value means no row matched. `sql` must
// take one bound time and return a time in its first column.
std::expected<std::optional<std::int64_t>, std::string> first_ts(sql::Database& db, const char* sql, std::int64_t t) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, t);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>();
  auto ts = stmt->integer(0);
  if (!ts) return std::unexpected(ts.error());
  return std::optional<std::int64_t>(*ts);
}

// The samples row by column name, so the table's column order doesn't matter.
std::expected<void, std::string> read_sample_row(const sql::Statement& row, collectors::MonitorSnapshot& s) {
  auto column = [&](std::string_view name) -> std::expected<std::int64_t, std::string> {
    auto index = row.column_index(name);
    if (!index) return std::unexpected("no column " + std::string(name));
    return row.integer(*index);
  };
  auto per_app = row.column_index("per_app_net");
  if (!per_app) return std::unexpected(std::string("no column per_app_net"));
  s.network.per_app = read_status(row.text(*per_app));
  struct Field {
    std::string_view name;
    std::function<void(std::int64_t)> set;
  };
  // These setters mirror the writer's conversions: `bytes` for sizes, rates and times, `counted`
  // for plain casts, `pct` for hundredths. They hold references into `s`, so they must not outlive
  // it.
  auto bytes = [](std::uint64_t& to) { return [&to](std::int64_t v) { to = from_sql_time(v); }; };
  auto counted = [](std::uint64_t& to) { return [&to](std::int64_t v) { to = static_cast<std::uint64_t>(v); }; };
  auto pct = [](float& to) { return [&to](std::int64_t v) { to = percent(v); }; };
  // With per_app_net these 21 entries cover the 22 columns of samples. A new column needs an entry
  // here and a larger count.
  const std::array<Field, 21> fields = {{
      {"ts", bytes(s.timestamp_ms)},
      {"cpu", pct(s.cpu.usage_percent)},
      {"cpu_unattr", pct(s.cpu.unattributed_percent)},
      {"cores", counted(s.cpu.logical_cores)},
      {"mem_used", bytes(s.memory.used_bytes)},
      {"mem_total", bytes(s.memory.total_bytes)},
      {"swap_used", bytes(s.memory.swap_used_bytes)},
      {"swap_total", bytes(s.memory.swap_total_bytes)},
      {"disk_r", bytes(s.disk.read_bps)},
      {"disk_w", bytes(s.disk.write_bps)},
      {"net_rx", bytes(s.network.rx_bps)},
      {"net_tx", bytes(s.network.tx_bps)},
      {"procs", counted(s.process_count)},
      {"rest_apps", counted(s.rest.app_count)},
      {"rest_procs", counted(s.rest.process_count)},
      {"rest_cpu", pct(s.rest.cpu_percent)},
      {"rest_mem", bytes(s.rest.memory_bytes)},
      {"rest_disk_r", bytes(s.rest.disk_read_bps)},
      {"rest_disk_w", bytes(s.rest.disk_write_bps)},
      {"rest_net_rx", bytes(s.rest.net_rx_bps)},
      {"rest_net_tx", bytes(s.rest.net_tx_bps)},
  }};
  // An error part way leaves `s` half filled, so the caller must drop it, as sample_at does.
  for (const auto& field : fields) {
    auto value = column(field.name);
    if (!value) return std::unexpected(value.error());
    field.set(*value);
  }
  return {};
}

std::expected<collectors::AppEntry, std::string> read_app_row(const sql::Statement& row) {
  collectors::AppEntry app;
  app.id = row.text(0);
  app.name = row.text(1);
  std::array<std::int64_t, 8> values{};
  // Columns 2 to 9 land in values[0] to values[7], so the process count, column 8, is values[6].
  for (int i = 0; i < 8; ++i) {
    auto value = row.integer(2 + i);
    if (!value) return std::unexpected(value.error());
    values[static_cast<std::size_t>(i)] = *value;
  }
  app.cpu_percent = percent(values[0]);
  app.memory_bytes = from_sql_time(values[1]);
  app.disk_read_bps = from_sql_time(values[2]);
  app.disk_write_bps = from_sql_time(values[3]);
  app.net_rx_bps = from_sql_time(values[4]);
  app.net_tx_bps = from_sql_time(values[5]);
  app.process_count = static_cast<std::uint64_t>(values[6]);
  auto is_self = row.integer(9);
  if (!is_self) return std::unexpected(is_self.error());
  app.is_self = *is_self != 0;
  return app;
}

}  // namespace

std::expected<std::optional<collectors::MonitorSnapshot>, std::string> sample_at(sql::Database& db,
                                                                                 std::uint64_t target_ms,
                                                                                 std::uint64_t max_gap_ms) {
  using Answer = std::optional<collectors::MonitorSnapshot>;
  const std::int64_t t = to_sql_time(target_ms);
  // Two one-row lookups on the primary key, one on each side of the target, avoid sorting the
  // table by distance. The `<=` puts an exact match in the first one.
  auto before = first_ts(db, "SELECT ts FROM samples WHERE ts <= ?1 ORDER BY ts DESC LIMIT 1", t);
  if (!before) return std::unexpected(before.error());
  auto after = first_ts(db, "SELECT ts FROM samples WHERE ts > ?1 ORDER BY ts ASC LIMIT 1", t);
  if (!after) return std::unexpected(after.error());
  std::optional<std::int64_t> kept;
  std::uint64_t distance = 0;
  // The earlier candidate comes first and only a strictly smaller distance replaces it, which
  // settles ties. With samples at 10'000 and 20'000, a target of 15'000 keeps 10'000, while 16'000
  // picks 20'000.
  for (const auto& candidate : {*before, *after}) {
    if (!candidate) continue;
    const std::uint64_t d = *candidate > t ? static_cast<std::uint64_t>(*candidate) - static_cast<std::uint64_t>(t)
                                           : static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(*candidate);
    if (!kept || d < distance) {
      kept = candidate;
      distance = d;
    }
  }
  // The limit is inclusive, so a gap of 0 accepts an exact match and nothing else.
  if (!kept || distance > max_gap_ms) return Answer();

  auto row = db.prepare("SELECT * FROM samples WHERE ts = ?1");
  if (!row) return std::unexpected(row.error());
  row->bind(1, *kept);
  auto found = row->step();
  if (!found) return std::unexpected(found.error());
  // Pruned since it was chosen.
  if (!*found) return Answer();
  collectors::MonitorSnapshot snapshot;
  if (auto ok = read_sample_row(*row, snapshot); !ok) return std::unexpected(ok.error());

  // The rows arrive busiest first and snapshot.apps keeps that order. One unreadable app row fails
  // the whole sample, so a shortened app list isn't passed off as complete.
  auto apps = db.cached(kAppRows);
  if (!apps) return std::unexpected(apps.error());
  (*apps)->bind(1, *kept);
  auto walked = (*apps)->each_row([&](sql::Statement& app_row) -> sql::Status {
    auto app = read_app_row(app_row);
    if (!app) return std::unexpected(app.error());
    snapshot.apps.push_back(std::move(*app));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return Answer(std::move(snapshot));
}

std::expected<std::vector<std::uint64_t>, std::string> top_cpu_moments(sql::Database& db, std::uint64_t from_ms,
                                                                        std::uint64_t to_ms) {
  auto stmt = db.cached(kBusiest);
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, to_sql_time(from_ms)).bind(2, to_sql_time(to_ms));
  std::vector<std::uint64_t> chosen;
  auto walked = (*stmt)->each_row([&](sql::Statement& row) -> sql::Status {
    // Returning success moves on to the next row, so once three are chosen the remaining rows are
    // passed over.
    if (chosen.size() == kMostMoments) return {};
    auto ts = row.integer(0);
    if (!ts) return std::unexpected(ts.error());
    const std::uint64_t t = from_sql_time(*ts);
    for (auto earlier : chosen) {
      // Exactly 180'000 ms apart is far enough. Take rows at 1'000'000, 1'050'000 and 1'200'000,
      // busiest first: the second is skipped at 50'000 from the first, the third is kept at
      // 200'000.
      const std::uint64_t apart = t > earlier ? t - earlier : earlier - t;
      if (apart < kMomentsApartMs) return {};
    }
    chosen.push_back(t);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return chosen;
}

std::expected<std::vector<TimelinePoint>, std::string> history_buckets(sql::Database& db, std::uint64_t from_ms,
                                                                        std::uint64_t to_ms, std::uint32_t points) {
  const std::uint64_t span = to_ms > from_ms ? to_ms - from_ms : 0;
  // An hour at 100 points gives 36'000 ms a bucket. The division rounds down and the window's end
  // is included, so there can be more buckets than points: a span of 10 with 4 points gives width
  // 2 and indexes 0 to 5. The floor of 1 keeps the later division by the width valid.
  const std::uint64_t bucket = std::max<std::uint64_t>(span / std::max<std::uint32_t>(points, 1), 1);
  auto stmt = db.cached(kBucketRows);
  if (!stmt) return std::unexpected(stmt.error());
  const std::int64_t first = to_sql_time(from_ms);
  const std::int64_t width = to_sql_time(bucket);
  (*stmt)->bind(1, first).bind(2, to_sql_time(to_ms));
  std::vector<TimelinePoint> out;
  // No bucket is open yet. The query returns no row before `first`, so real indexes start at 0.
  std::int64_t current = -1;
  std::int64_t cpu_max = 0;
  std::int64_t net_max = 0;
  double mem_sum = 0;
  std::uint64_t rows = 0;
  // Runs whenever a row opens a new bucket. The zero check covers the very first row, when nothing
  // has been gathered, and a window without rows.
  auto close_bucket = [&] {
    if (rows == 0) return;
    // The point carries its bucket's start, not a row's time: from_ms 1'000'000, width 36'000 and
    // index 2 give 1'072'000.
    out.push_back({.t = from_ms + bucket * from_sql_time(current),
                   .net = from_sql_time(net_max),
                   .cpu = percent(cpu_max),
                   .mem = static_cast<float>(mem_sum / static_cast<double>(rows))});
  };
  auto walked = (*stmt)->each_row([&](sql::Statement& row) -> sql::Status {
    auto ts = row.integer(0);
    if (!ts) return std::unexpected(ts.error());
    auto cpu = row.integer(1);
    if (!cpu) return std::unexpected(cpu.error());
    auto mem = row.real(2);
    if (!mem) return std::unexpected(mem.error());
    auto net = row.integer(3);
    if (!net) return std::unexpected(net.error());
    // Rows come in time order, so the index can only stay or grow, and a bucket is complete as
    // soon as it changes. At width 36'000, rows up to 35'999 ms after `first` share index 0.
    const std::int64_t b = (*ts - first) / width;
    if (b != current) {
      close_bucket();
      current = b;
      cpu_max = *cpu;
      net_max = *net;
      mem_sum = 0;
      rows = 0;
    }
    cpu_max = std::max(cpu_max, *cpu);
    net_max = std::max(net_max, *net);
    mem_sum += *mem;
    ++rows;
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  // The last bucket has no following row to close it.
  close_bucket();
  return out;
}

}  // namespace vantrel::history
