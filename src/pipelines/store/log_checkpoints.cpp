#include "pipelines/store/log_checkpoints.hpp"

#include <sqlite3.h>

#include <cstring>

#include "pipelines/store/wal_writes.hpp"

namespace vantrel::sql {
namespace {

constexpr int kSqliteDefaultCheckpoint = 1000;

void close_connection(sqlite3* db) { sqlite3_close_v2(db); }

// A connection opens the log only when it first reads the file.
std::expected<void, std::string> read_journal_mode(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  }
  const bool row = sqlite3_step(stmt) == SQLITE_ROW;
  const auto* mode = row ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : nullptr;
  const bool wal = mode && std::strcmp(mode, "wal") == 0;
  std::string error = row ? std::string() : std::string(sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
  if (!row) return std::unexpected(std::move(error));
  if (!wal) return std::unexpected(std::string("the database is not in WAL mode"));
  return {};
}

}  // namespace

std::expected<std::unique_ptr<LogCheckpoints>, std::string> LogCheckpoints::start(sqlite3* writer) {
  const char* file = sqlite3_db_filename(writer, "main");
  if (!file || !*file) return std::unexpected(std::string("the database has no file"));
  sqlite3* copier = nullptr;
  if (sqlite3_open_v2(file, &copier, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, batched_log_vfs()) != SQLITE_OK) {
    std::string message = copier ? sqlite3_errmsg(copier) : "out of memory";
    close_connection(copier);
    return std::unexpected(std::move(message));
  }
  if (auto wal = read_journal_mode(copier); !wal) {
    close_connection(copier);
    return std::unexpected(wal.error());
  }
  return std::unique_ptr<LogCheckpoints>(new LogCheckpoints(writer, copier));
}

LogCheckpoints::LogCheckpoints(sqlite3* writer, sqlite3* copier)
    : writer_(writer), copier_(copier), thread_([this] { copy_when_asked(); }) {
  sqlite3_wal_hook(writer_, &LogCheckpoints::committed, this);
}

LogCheckpoints::~LogCheckpoints() {
  // Also takes this hook off the writer.
  sqlite3_wal_autocheckpoint(writer_, kSqliteDefaultCheckpoint);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  close_connection(copier_);
}

// On the writer's thread, after each commit, with the log `frames` long.
int LogCheckpoints::committed(void* self, sqlite3* db, const char* schema, int frames) {
  auto& checkpoints = *static_cast<LogCheckpoints*>(self);
  int copied = checkpoints.copied_.load(std::memory_order_relaxed);
  if (frames < copied) copied = 0;  // the log started over since
  if (frames < kMostFrames) {
    if (frames - copied >= kCopyEvery) checkpoints.ask();
    return SQLITE_OK;
  }
  // Between two commits only the writer can bring the copy to the log's end,
  // and a log is started over only from there. Busy while a copy is under
  // way: tried again after the next commit, or after that copy once the log
  // is too long.
  auto copy_rest = [&] {
    int log = 0;
    int done = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
    if (rc == SQLITE_OK) checkpoints.copied_.store(done, std::memory_order_relaxed);
    return rc;
  };
  if (copy_rest() == SQLITE_BUSY && frames >= kWaitFrames) {
    checkpoints.wait_for_copy();
    copy_rest();
  }
  return SQLITE_OK;
}

void LogCheckpoints::ask() {
  if (asked_.exchange(true, std::memory_order_acq_rel)) return;  // one wake per copy
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  wake_.notify_one();
}

void LogCheckpoints::wait_for_copy() {
  std::unique_lock lock(mutex_);
  copy_ended_.wait(lock, [this] { return !copying_ && !pending_; });
}

void LogCheckpoints::copy_when_asked() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return pending_ || stopping_; });
      if (stopping_) return;
      pending_ = false;
      copying_ = true;
    }
    // Passive: it never holds the writer up, and copies only what every
    // reader is done with.
    int log = 0;
    int done = 0;
    if (sqlite3_wal_checkpoint_v2(copier_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done) == SQLITE_OK) {
      copied_.store(done, std::memory_order_relaxed);
    }
    asked_.store(false, std::memory_order_release);
    {
      std::lock_guard lock(mutex_);
      copying_ = false;
    }
    copy_ended_.notify_all();
  }
}

}  // namespace vantrel::sql
