// The write-ahead log is written a commit at a time: what the disk holds after
// every commit, after a kill, and after a transaction larger than the cache.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "pipelines/store/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

sql::Database open_log_database(const fs::path& file) {
  auto db = sql::Database::open(file);
  EXPECT_TRUE(db) << db.error();
  EXPECT_TRUE(db->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                       "CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
  return std::move(*db);
}

// Rows and their total length in a copy of the database and its log alone,
// as a restart after a crash finds them.
std::pair<std::int64_t, std::int64_t> rows_on_disk(const fs::path& file, const fs::path& copy_dir) {
  fs::remove_all(copy_dir);
  fs::create_directories(copy_dir);
  const fs::path copy = copy_dir / "copy.sqlite3";
  fs::copy_file(file, copy);
  fs::copy_file(fs::path(file.string() + "-wal"), fs::path(copy.string() + "-wal"));
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*), coalesce(sum(length(v)), 0) FROM t", -1, &stmt, nullptr),
            SQLITE_OK);
  std::pair<std::int64_t, std::int64_t> found{-1, -1};
  if (sqlite3_step(stmt) == SQLITE_ROW) found = {sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1)};
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  return found;
}

sql::Status insert(sql::Database& db, std::int64_t key, std::size_t length) {
  auto stmt = db.cached("INSERT OR REPLACE INTO t VALUES (?1, ?2)");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, key).bind(2, std::string(length, static_cast<char>('a' + key % 26)));
  return (*stmt)->run();
}

TEST(WalWrites, EveryCommitIsInTheFilesWhenItReturns) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "log.sqlite3";
  sql::Database db = open_log_database(file);
  std::int64_t bytes = 0;
  // Rows of a few bytes up to several pages: commits of one frame to many.
  for (std::int64_t i = 0; i < 40; ++i) {
    const std::size_t length = static_cast<std::size_t>(i % 7 == 0 ? 9000 + i : 40 + i * 13);
    ASSERT_TRUE(db.exec("BEGIN"));
    ASSERT_TRUE(insert(db, i, length));
    ASSERT_TRUE(db.exec("COMMIT"));
    bytes += static_cast<std::int64_t>(length);
    ASSERT_EQ(rows_on_disk(file, dir.path() / "copy"), std::pair(i + 1, bytes)) << "after commit " << i;
  }
}

TEST(WalWrites, ATransactionLargerThanTheCacheCommitsOrRollsBackWhole) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "log.sqlite3";
  sql::Database db = open_log_database(file);
  ASSERT_TRUE(db.exec("PRAGMA cache_size = 5"));

  // Pages spill to the log before the commit, and some are written again.
  ASSERT_TRUE(db.exec("BEGIN"));
  for (std::int64_t i = 0; i < 300; ++i) ASSERT_TRUE(insert(db, i, 3000));
  for (std::int64_t i = 0; i < 300; i += 3) ASSERT_TRUE(insert(db, i, 1000));
  ASSERT_TRUE(db.exec("COMMIT"));
  const std::int64_t committed = 300 * 3000 - 100 * 2000;
  EXPECT_EQ(rows_on_disk(file, dir.path() / "copy"), std::pair(std::int64_t{300}, committed));

  ASSERT_TRUE(db.exec("BEGIN"));
  for (std::int64_t i = 300; i < 600; ++i) ASSERT_TRUE(insert(db, i, 3000));
  ASSERT_TRUE(db.exec("ROLLBACK"));
  ASSERT_TRUE(db.exec("BEGIN"));
  ASSERT_TRUE(insert(db, 1000, 10));
  ASSERT_TRUE(db.exec("COMMIT"));
  EXPECT_EQ(rows_on_disk(file, dir.path() / "copy"), std::pair(std::int64_t{301}, committed + 10));

  // The connection itself reads what it wrote, and a checkpoint moves it all.
  ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  auto count = db.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count);
  ASSERT_TRUE(count->step().value_or(false));
  EXPECT_EQ(count->integer(0).value_or(-1), 301);
  EXPECT_EQ(fs::file_size(file.string() + "-wal"), 0u);
}

// A process killed between commits loses none of those that returned, also
// while its log is being copied into the file behind it.
TEST(WalWrites, AKilledWriterKeepsEveryCommitThatReturned) {
  for (const bool copied_behind : {false, true}) {
    SCOPED_TRACE(copied_behind ? "copies behind the writer" : "SQLite's own checkpoints");
    testing::TempDir dir;
    const fs::path file = dir.path() / "log.sqlite3";
    open_log_database(file);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      auto db = sql::Database::open(file);
      if (!db || (copied_behind && !db->checkpoint_in_background())) ::_exit(1);
      for (std::int64_t i = 0;; ++i) {
        if (!db->exec("BEGIN") || !insert(*db, i % 400, 200 + static_cast<std::size_t>(i % 5) * 3000) ||
            !db->exec("COMMIT")) {
          ::_exit(1);
        }
        if (::write(pipe_fds[1], &i, sizeof i) != sizeof i) ::_exit(1);
      }
    }
    ::close(pipe_fds[1]);
    // Long enough for several copies and for the log to start over.
    constexpr std::int64_t kCommits = 1500;
    std::int64_t last = -1;
    while (last < kCommits && ::read(pipe_fds[0], &last, sizeof last) == sizeof last) {
    }
    ::kill(child, SIGKILL);
    while (::read(pipe_fds[0], &last, sizeof last) == sizeof last) {
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_GE(last, kCommits);

    sql::Database db = open_log_database(file);
    auto check = db.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    ASSERT_TRUE(check->step().value_or(false));
    EXPECT_EQ(check->text(0), "ok");
    // Keys go round 400 rows: the newest reported commit and the one the
    // kill may have cut short decide what each row holds.
    auto stmt = db.prepare("SELECT k, length(v) FROM t ORDER BY k");
    ASSERT_TRUE(stmt);
    std::int64_t rows = 0;
    ASSERT_TRUE(stmt->each_row([&](const sql::Statement& row) -> sql::Status {
      const std::int64_t k = row.integer(0).value_or(-1);
      const std::int64_t length = row.integer(1).value_or(-1);
      auto length_of = [](std::int64_t i) { return 200 + (i % 5) * 3000; };
      // The last commit that wrote key k, among those reported, or the next one.
      const std::int64_t reported = last - ((last - k) % 400 + 400) % 400;
      const std::int64_t cut_short = reported + 400;
      EXPECT_TRUE(length == length_of(reported) || (cut_short == last + 1 && length == length_of(cut_short)))
          << "row " << k << " holds " << length << " bytes";
      ++rows;
      return {};
    }));
    EXPECT_EQ(rows, 400);
  }
}

}  // namespace
}  // namespace vantrel
