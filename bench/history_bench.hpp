// Samples shaped like the sampler's: a machine and the 21 apps a history
// bucket keeps at most.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "collectors/snapshot.hpp"
#include "history/history.hpp"

namespace vantrel::bench {

// A week of history, from a fixed start so that every run reads the same rows.
inline constexpr std::uint64_t kHistoryStart = 1'700'000'000'000;
inline constexpr std::uint64_t kHistoryWeekMs = 7 * 86'400'000ull;

// The system clock with the date at the end of that week: the writer prunes
// by the date when it starts, and on the real date it would remove the rows
// a benchmark is still filling in.
class WeekEndClock final : public Clock {
 public:
  std::uint64_t now_ms() const override { return kHistoryStart + kHistoryWeekMs; }
  Monotonic monotonic() const override { return system_clock().monotonic(); }
  void sleep_for(std::chrono::milliseconds duration) override { system_clock().sleep_for(duration); }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds duration,
                const std::function<bool()>& done) override {
    return system_clock().wait_for(lock, cv, duration, done);
  }
};

// History in `folder`; none, with the reason printed, when it can't open.
inline std::shared_ptr<history::History> open_bench_history(const std::filesystem::path& folder) {
  // Outlives the writer thread, which ends after the history does.
  static WeekEndClock clock;
  auto history = history::open_history(folder, clock);
  if (!history->reason) return history;
  fmt::print(stderr, "{}\n", *history->reason);
  return nullptr;
}

// The sqlite3 program's own "Run Time: real" for the query, in ms: the best
// of five runs in one session, its page cache warm as ours is.
inline double sqlite3_floor_ms(const std::filesystem::path& file, const std::string& sql) {
  std::string script = ".timer on\\n.output /dev/null\\n";
  for (int i = 0; i < 5; ++i) script += sql + "\\n";
  std::string command = fmt::format("printf '{}' | sqlite3 '{}' 2>&1 | grep 'Run Time'", script, file.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char line[256] = {};
  double best = -1;
  while (std::fgets(line, sizeof line, pipe)) {
    double real = 0;
    if (std::sscanf(line, "Run Time: real %lf", &real) == 1 && (best < 0 || real < best)) best = real;
  }
  ::pclose(pipe);
  return best * 1000;
}

inline collectors::MonitorSnapshot busy_bucket(std::uint64_t ts) {
  collectors::MonitorSnapshot s;
  s.timestamp_ms = ts;
  s.cpu = {.usage_percent = static_cast<float>(ts / 10'000 % 97), .unattributed_percent = 2.5f, .logical_cores = 16};
  s.memory = {.used_bytes = 8'000'000'000 + ts % 1'000'000'000, .total_bytes = 32'000'000'000,
              .swap_used_bytes = 1'000'000, .swap_total_bytes = 2'000'000'000};
  s.disk = {.read_bps = 123'456, .write_bps = 654'321};
  s.network.rx_bps = ts % 5'000'000;
  s.network.tx_bps = 20'000;
  s.process_count = 412;
  s.rest = {.app_count = 40, .process_count = 200, .cpu_percent = 3.5f, .memory_bytes = 900'000'000};
  for (int i = 0; i < 21; ++i) {
    collectors::AppEntry app;
    app.id = "app number " + std::to_string(i);
    app.name = "App Number " + std::to_string(i);
    app.cpu_percent = static_cast<float>(i) * 1.5f;
    app.memory_bytes = 100'000'000u * static_cast<unsigned>(i + 1);
    app.disk_read_bps = 1000;
    app.net_rx_bps = 2000;
    app.process_count = 3;
    app.is_self = i == 0;
    s.apps.push_back(std::move(app));
  }
  return s;
}

}  // namespace vantrel::bench
