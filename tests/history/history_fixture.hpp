// A history file in a private folder, and samples to fill it with.
#pragma once

#include <string>

#include "collectors/snapshot.hpp"
#include "history/database.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::testing {

// Milliseconds in a day, the unit of every timestamp here.
inline constexpr std::uint64_t kHistoryDayMs = 86'400'000;

inline collectors::AppEntry history_app(std::string id, float cpu, std::uint64_t memory) {
  collectors::AppEntry app;
  // The name is built before `id` is moved away on the next line; the other way round it would be
  // made from a moved-from string.
  app.name = id + " app";
  app.id = std::move(id);
  app.cpu_percent = cpu;
  app.memory_bytes = memory;
  app.process_count = 2;
  return app;
}

inline collectors::MonitorSnapshot history_sample(std::uint64_t ts, float cpu = 10,
                                                  std::vector<collectors::AppEntry> apps = {}) {
  collectors::MonitorSnapshot s;
  s.timestamp_ms = ts;
  s.cpu = {.usage_percent = cpu, .unattributed_percent = 1, .logical_cores = 8};
  s.memory = {.used_bytes = 4'000, .total_bytes = 16'000, .swap_used_bytes = 0, .swap_total_bytes = 2'000};
  s.disk = {.read_bps = 100, .write_bps = 200};
  s.network.rx_bps = 300;
  s.network.tx_bps = 400;
  s.process_count = 321;
  s.apps = std::move(apps);
  return s;
}

// Runs `sql` with the sqlite3 program on `file`; its output, or "failed".
inline std::string sqlite_cli(const std::filesystem::path& file, const std::string& sql) {
  // The shell gets `sql` inside double quotes, so text literals in it take single quotes, and a
  // double quote, dollar sign or backtick would be read by the shell. Errors from sqlite3 join the
  // output through 2>&1, so a test that expects an empty answer fails on them.
  return run_command("sqlite3 '" + file.string() + "' \"" + sql + "\" 2>&1").value_or("failed");
}

class HistoryFile {
 public:
  HistoryFile() : path_(dir_.path() / history::kHistoryFile) {}
  const std::filesystem::path& path() const { return path_; }
  sql::Database open() { return std::move(*history::open_history_db(path_)); }

 private:
  // Declared before `path_`, which is built from it.
  TempDir dir_;
  std::filesystem::path path_;
};

}  // namespace vantrel::testing
