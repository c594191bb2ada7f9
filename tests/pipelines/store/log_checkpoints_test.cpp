// The log is copied into the database file behind the writer's back: what the
// files hold while commits go on, after they stop, and after the close.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "pipelines/store/log_checkpoints.hpp"
#include "pipelines/store/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kFrameBytes = 4096 + 24;
constexpr std::size_t kRowBytes = 9000;  // three pages a commit

sql::Database open_copied_database(const fs::path& file) {
  auto db = sql::Database::open(file);
  EXPECT_TRUE(db) << db.error();
  // As the stores open theirs: the copier's brief locks are waited out.
  db->set_busy_timeout(2000);
  EXPECT_TRUE(db->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                       "CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
  auto started = db->checkpoint_in_background();
  EXPECT_TRUE(started) << started.error();
  return std::move(*db);
}

void commit_row(sql::Database& db, std::int64_t key) {
  auto tx = sql::Transaction::begin(db);
  ASSERT_TRUE(tx) << tx.error();
  auto stmt = db.cached("INSERT OR REPLACE INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(stmt) << stmt.error();
  (*stmt)->bind(1, key).bind(2, std::string(kRowBytes, static_cast<char>('a' + key % 26)));
  auto ran = (*stmt)->run();
  ASSERT_TRUE(ran) << "commit " << key << ": " << ran.error();
  auto committed = tx->commit();
  ASSERT_TRUE(committed) << "commit " << key << ": " << committed.error();
}

TEST(LogCheckpoints, CommitsReachTheFileWithoutTheWriterCopyingThem) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "log.sqlite3";
  sql::Database db = open_copied_database(file);
  // Three or four frames each: more than a copy waits for, less than
  // SQLite's own checkpoint or this writer's would.
  constexpr int kCommits = sql::LogCheckpoints::kCopyEvery / 2;
  static_assert(kCommits * 4 < 1000 && kCommits * 4 < sql::LogCheckpoints::kMostFrames);
  for (int i = 0; i < kCommits; ++i) commit_row(db, i);

  constexpr std::uintmax_t kCopied = sql::LogCheckpoints::kCopyEvery / 8 * kRowBytes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (testing::size_of(file) < kCopied && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(testing::size_of(file), kCopied) << "the rows were copied into the database file";
}

TEST(LogCheckpoints, TheLogStartsOverWhileCommitsNeverPause) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "log.sqlite3";
  sql::Database db = open_copied_database(file);
  // Ten times the longest log, on thirty rows rewritten over and over.
  constexpr int kCommits = sql::LogCheckpoints::kMostFrames * 10 / 4;
  for (int i = 0; i < kCommits && !HasFatalFailure(); ++i) commit_row(db, i % 30);
  const std::uintmax_t log_frames = testing::size_of(fs::path(file.string() + "-wal")) / kFrameBytes;
  EXPECT_LE(log_frames, sql::LogCheckpoints::kWaitFrames + 8);
}

TEST(LogCheckpoints, ClosingChecksTheWholeLogIn) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "log.sqlite3";
  {
    sql::Database db = open_copied_database(file);
    for (int i = 0; i < 300; ++i) commit_row(db, i);
    sql::Database moved = std::move(db);  // the copies go with the connection
    commit_row(moved, 300);
  }
  EXPECT_FALSE(fs::exists(file.string() + "-wal")) << "the last connection to close removes the log";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM t", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(stmt, 0), 301);
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
}

TEST(LogCheckpoints, AFileOutsideWalModeKeepsSqlitesOwnCheckpoints) {
  testing::TempDir dir;
  auto db = sql::Database::open(dir.path() / "plain.sqlite3");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (k INTEGER)"));
  EXPECT_FALSE(db->checkpoint_in_background());
  EXPECT_TRUE(db->exec("INSERT INTO t VALUES (1)"));
}

}  // namespace
}  // namespace vantrel
