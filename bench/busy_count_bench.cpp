// The busy count of pipeline suggestions, uncached: one app's busy stretches
// over 7 days of 10-second buckets for 20 apps (1.2 million app rows), with
// the history lock, the query and the walk. Beside it, the sqlite3
// program's time for the same query.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "bench_database.hpp"
#include "history/history.hpp"
#include "history_bench.hpp"
#include "pipelines/gallery/suggestions.hpp"

namespace {

using namespace vantrel;

constexpr std::uint64_t kStart = bench::kHistoryStart;
constexpr std::uint64_t kWeekMs = bench::kHistoryWeekMs;
constexpr int kApps = 20;
constexpr int kRuns = 30;

}  // namespace

int main() {
  bench::BenchFolder folder;
  auto history = bench::open_bench_history(folder.path());
  if (!history) return 1;
  {
    auto reader = history->reader.lock();
    std::string fill = "BEGIN;";
    for (int app = 1; app <= kApps; ++app) {
      fill += fmt::format("INSERT INTO app_names (id, key, name) VALUES ({0}, 'app {0}', 'App {0}');", app);
    }
    // Every app is busy for 15 minutes of each hour, each at its own time.
    fill += fmt::format(
        "WITH RECURSIVE t(x) AS (SELECT {0} UNION ALL SELECT x + 10000 FROM t WHERE x + 10000 < {1}), "
        "a(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM a WHERE id < {2}) "
        "INSERT INTO app_samples SELECT x, id, CASE WHEN ((x - {0}) / 10000 + id * 17) % 360 < 90 THEN 9000 "
        "ELSE 1500 END, 100000000, 0, 0, 0, 0, 3, 0 FROM t, a;COMMIT;",
        kStart, kStart + kWeekMs, kApps);
    if (auto ok = (*reader)->exec(fill); !ok) {
      fmt::print(stderr, "{}\n", ok.error());
      return 1;
    }
    (void)(*reader)->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  const std::uint64_t now = kStart + kWeekMs;
  std::uint32_t count = 0;
  std::vector<double> times;
  for (int i = 0; i <= kRuns; ++i) {
    BusyCounts cache;
    const auto start = std::chrono::steady_clock::now();
    count = busy_count(cache, history.get(), "App 7", now);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (i > 0) times.push_back(ms);  // the first warms the page cache
  }
  std::sort(times.begin(), times.end());
  const double floor = bench::sqlite3_floor_ms(
      *history->path,
      fmt::format("SELECT DISTINCT s.ts FROM app_samples s JOIN app_names n ON n.id = s.app WHERE n.name = "
                  "\"App 7\" AND s.ts >= {} AND s.cpu >= 8000 ORDER BY s.ts;",
                  now - kWeekMs));
  fmt::print("app rows: {}, busy stretches: {}, runs: {}\n", kWeekMs / 10'000 * kApps, count, kRuns);
  fmt::print("sqlite3 query (floor): {:.3f} ms\n", floor);
  fmt::print("busy count: {:.3f} ms for 7 days of 20 apps\n", times[times.size() / 2]);
  return 0;
}
