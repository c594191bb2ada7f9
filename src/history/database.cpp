/*
 * Opens a connection to the history database and brings the file up to the schema below. The steps
 * run in a fixed order: the version is read first, then auto-vacuum, the journal mode, the tables
 * and finally the version stamp are written. The first failing step ends the call with its error,
 * so a caller gets either a ready connection or a message. Running it again on a current file adds
 * no rows, since each statement creates only what is missing.
 */
#include "history/database.hpp"

#include <fmt/format.h>

namespace vantrel::history {
namespace {

// The writer and the readers use separate connections to one file, so a statement waits up to two
// seconds for the other side's lock before it fails as busy.
constexpr int kBusyTimeoutMs = 2000;

// The writer inserts into samples, app_samples and actions by position, without a column list, so
// the column order here must match its bind numbers. IF NOT EXISTS leaves an existing table as it
// is: a column edited here reaches new files only.
constexpr char kHistorySchema[] = R"(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS app_names (
  id INTEGER PRIMARY KEY,
  key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS samples (
  ts INTEGER PRIMARY KEY,
  cpu INTEGER NOT NULL,
  cpu_unattr INTEGER NOT NULL,
  cores INTEGER NOT NULL,
  mem_used INTEGER NOT NULL,
  mem_total INTEGER NOT NULL,
  swap_used INTEGER NOT NULL,
  swap_total INTEGER NOT NULL,
  disk_r INTEGER NOT NULL,
  disk_w INTEGER NOT NULL,
  net_rx INTEGER NOT NULL,
  net_tx INTEGER NOT NULL,
  procs INTEGER NOT NULL,
  per_app_net TEXT NOT NULL,
  rest_apps INTEGER NOT NULL,
  rest_procs INTEGER NOT NULL,
  rest_cpu INTEGER NOT NULL,
  rest_mem INTEGER NOT NULL,
  rest_disk_r INTEGER NOT NULL,
  rest_disk_w INTEGER NOT NULL,
  rest_net_rx INTEGER NOT NULL,
  rest_net_tx INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS app_samples (
  ts INTEGER NOT NULL,
  app INTEGER NOT NULL REFERENCES app_names(id),
  cpu INTEGER NOT NULL,
  mem INTEGER NOT NULL,
  disk_r INTEGER NOT NULL,
  disk_w INTEGER NOT NULL,
  net_rx INTEGER NOT NULL,
  net_tx INTEGER NOT NULL,
  procs INTEGER NOT NULL,
  is_self INTEGER NOT NULL,
  PRIMARY KEY (ts, app)
) WITHOUT ROWID;
-- One app's rows over a time range with its CPU, for its busy stretches.
CREATE INDEX IF NOT EXISTS app_samples_by_app ON app_samples (app, ts, cpu);
CREATE TABLE IF NOT EXISTS signatures (
  path TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  result TEXT NOT NULL,
  checked_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS descriptions (
  key TEXT PRIMARY KEY,
  created_ms INTEGER NOT NULL,
  known INTEGER NOT NULL,
  result TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS actions (
  id TEXT PRIMARY KEY,
  ts_ms INTEGER NOT NULL,
  entry TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS background_spans (
  from_ms INTEGER PRIMARY KEY,
  to_ms INTEGER NOT NULL
);
)";

}  // namespace

std::expected<sql::Database, std::string> open_history_db(const std::filesystem::path& path) {
  auto db = sql::Database::open(path);
  if (!db) return std::unexpected(db.error());
  db->set_busy_timeout(kBusyTimeoutMs);
  // Read before any setting: switching the journal to WAL rewrites the
  // header, and a newer file must stay exactly as it is.
  auto version = sql::read_user_version(*db);
  if (!version) return std::unexpected(version.error());
  // SQLite reports version 0 for a new file, so 0 and 1 pass and 2 or higher is refused.
  if (*version > kHistorySchemaVersion) {
    return std::unexpected(fmt::format("history database is from a newer Vantrel (schema {})", *version));
  }
  // Before any table exists, so a new file is made with incremental
  // auto-vacuum; an older file keeps its mode.
  if (auto ok = db->exec("PRAGMA auto_vacuum = INCREMENTAL;"); !ok) return std::unexpected(ok.error());
  if (auto ok = db->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = db->exec(kHistorySchema); !ok) return std::unexpected(ok.error());
  // Stamped last, so a file whose tables couldn't be made keeps its old number.
  if (auto ok = sql::write_user_version(*db, kHistorySchemaVersion); !ok) return std::unexpected(ok.error());
  return std::move(*db);
}

}  // namespace vantrel::history
