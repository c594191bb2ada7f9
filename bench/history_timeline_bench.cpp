// history_timeline over 7 days of buckets (60,480 samples, each with 21 app
// rows), asked for 2,000 points through the command dispatcher and its task
// pool, as the page asks: the lock, the grouping query, the spans and the
// answer's JSON. Beside it, the sqlite3 program's time for the bare GROUP BY.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/task_pool.hpp"
#include "bench_database.hpp"
#include "commands/commands.hpp"
#include "history/history.hpp"
#include "platform/ipc.hpp"
#include "history/writer.hpp"
#include "history_bench.hpp"

namespace {

using namespace vantrel;

constexpr std::uint64_t kStart = bench::kHistoryStart;
constexpr std::uint64_t kWeekMs = bench::kHistoryWeekMs;
constexpr int kRuns = 30;

}  // namespace

int main() {
  bench::BenchFolder folder;
  auto history = bench::open_bench_history(folder.path());
  if (!history) return 1;
  {
    auto reader = history->reader.lock();
    // Old enough for no prune to touch: the writer keeps up to 90 days.
    for (std::uint64_t ts = kStart; ts < kStart + kWeekMs; ts += 10'000) {
      if (auto ok = history::write_sample(**reader, bench::busy_bucket(ts)); !ok) {
        fmt::print(stderr, "{}\n", ok.error());
        return 1;
      }
    }
    (void)(*reader)->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  auto states = std::make_shared<platform::ManagedStates>();
  states->manage(history);
  TaskPool pool(2, "bench-pool");
  commands::Dispatcher dispatcher(commands::command_list(), commands::built_in_commands(), states, pool);
  const auto args = std::make_shared<const Json>(
      Json{{"fromMs", kStart}, {"toMs", kStart + kWeekMs}, {"points", 2000}});
  auto ask = [&] {
    std::promise<std::size_t> answered;
    platform::CommandCall call{"history_timeline", args, "main", nullptr, [&](platform::CommandAnswer answer) {
                                 answered.set_value(answer ? platform::answer_text(*answer).size() : 0);
                               }};
    dispatcher.dispatch(call);
    return answered.get_future().get();
  };
  ask();  // warm: statements prepared, pages cached
  std::vector<double> times;
  std::size_t bytes = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    bytes = ask();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  const std::uint64_t bucket = kWeekMs / 2000;
  const double floor = bench::sqlite3_floor_ms(
      *history->path, fmt::format("SELECT (ts - {0}) / {2} AS b, MAX(cpu), AVG(CAST(mem_used AS REAL) / "
                                  "MAX(mem_total, 1)), MAX(net_rx + net_tx) FROM samples WHERE ts >= {0} AND ts <= {1} "
                                  "GROUP BY b ORDER BY b;",
                                  kStart, kStart + kWeekMs, bucket));
  fmt::print("samples: {}, answer: {} bytes, runs: {}\n", kWeekMs / 10'000, bytes, kRuns);
  fmt::print("sqlite3 bare GROUP BY (floor): {:.3f} ms\n", floor);
  fmt::print("7-day timeline: {:.3f} ms\n", times[times.size() / 2]);
  return 0;
}
