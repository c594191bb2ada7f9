/*
 * Runs the copy of a former app folder into the current one on real files in a temporary folder.
 * The fixture prepares a list of from/to pairs, each test lays out files under those paths, and
 * the migration then works through the list with a fake clock. Results are read back from disk,
 * and failures arrive as diagnostic lines collected in the fixture, so an empty list means a run
 * that reported nothing. Databases with rows still in the -wal file are staged in two steps, which
 * must run in order: copy the files aside while the connection is open, then rename them back once
 * it has closed.
 */
#include "migrate.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/diag.hpp"
#include "base/files.hpp"
#include "pipelines/store/sqlite.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // anything reads it back.
  std::ofstream(path, std::ios::binary) << text;
}

// A failed read becomes the word "missing", so a comparison prints it instead of dereferencing an
// empty result.
std::string text_of(const fs::path& path) { return read_file(path, 1 << 20).value_or("missing"); }

// A database whose rows are still in its -wal file, as a writer that was
// ended before a checkpoint leaves it.
void make_wal_database(const fs::path& path, int rows) {
  auto db = sql::Database::open(path);
  ASSERT_TRUE(db);
  // Turning off automatic checkpoints keeps the inserted rows in the -wal file for as long as the
  // connection is open.
  ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x);"));
  for (int i = 0; i < rows; ++i) ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1)"));
  // Copy the files aside while the connection is open, before closing checkpoints them.
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    // SQLite folds the -wal file into the database and deletes it when the last connection closes;
    // the .kept copies survive that.
    fs::copy_file(path.string() + std::string(suffix), path.string() + std::string(suffix) + ".kept");
  }
}

// Call this only after make_wal_database has returned and its connection is closed. The renames
// replace the checkpointed database with the earlier copy and bring back the two side files.
void keep_as_left(const fs::path& path) {
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    fs::path file = path.string() + std::string(suffix);
    fs::rename(file.string() + ".kept", file);
  }
}

// Gives -1 when the database can't be opened or queried, which no real count can equal, so an
// empty table (0) stays distinct from an unreadable one.
std::int64_t row_count(const fs::path& path) {
  auto db = sql::Database::open(path);
  if (!db) return -1;
  auto stmt = db->prepare("SELECT count(*) FROM t");
  if (!stmt || !stmt->step().value_or(false)) return -1;
  return stmt->integer(0).value_or(-1);
}

// Every file under `root` with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Links are tested first because is_regular_file follows them: a link to a file would
    // otherwise be recorded with its target's bytes.
    if (entry.is_symlink()) {
      out[fs::relative(entry.path(), root).string()] = "link";
    } else if (entry.is_regular_file()) {
      out[fs::relative(entry.path(), root).string()] = text_of(entry.path());
    }
  }
  return out;
}

class MigrationTest : public ::testing::Test {
 protected:
  MigrationTest() {
    // The view is copied into a string, since it need not outlive the call.
    set_diag_sink([this](std::string_view line) { lines_.emplace_back(line); });
    add_migration_pair(pairs_, dir_.path(), kFormerIdentifier, kAppIdentifier);
  }
  // The sink holds this fixture's address, so it is replaced before lines_ is destroyed.
  ~MigrationTest() override { set_diag_sink({}); }

  // Declared before the two paths below, whose initialisers read it.
  TempDir dir_;
  fs::path former_ = dir_.path() / kFormerIdentifier;
  fs::path current_ = dir_.path() / kAppIdentifier;
  std::vector<MigrationPair> pairs_;
  testing::FakeClock clock_{1'700'000'000'000};
  std::vector<std::string> lines_;
};

TEST_F(MigrationTest, CopiesTheFormerFolderAndLeavesItAsItWas) {
  write_text(former_ / "settings.json", "{}");
  write_text(former_ / "sub" / "deep" / "note.txt", "deep");
  write_text(former_ / "run" / "app.sock", "old socket folder");
  write_text(former_ / "sub" / "run" / "kept.txt", "only the top run folder is left out");
  write_text(former_ / "other.sqlite3-wal", "no database of that name");
  fs::create_symlink(former_ / "settings.json", former_ / "link");
  make_wal_database(former_ / "sub" / "history.sqlite3", 25);
  keep_as_left(former_ / "sub" / "history.sqlite3");
  // Taken after the last setup step, so any later difference comes from the migration.
  auto before = tree(former_);
  ::umask(0);

  // With the umask at 0, the system takes no permission bits away, so the 0700 and 0600 modes
  // checked below must be set by the migration itself.
  migrate_pairs(pairs_, clock_);
  ::umask(022);
  EXPECT_TRUE(lines_.empty()) << lines_.front();
  EXPECT_EQ(tree(former_), before);
  // Listed before row_count opens the copied database, since opening one in WAL mode can create
  // the side files that are checked for here.
  auto copied = tree(current_);
  EXPECT_EQ(copied["settings.json"], "{}");
  EXPECT_EQ(copied["sub/deep/note.txt"], "deep");
  EXPECT_EQ(copied["sub/run/kept.txt"], "only the top run folder is left out");
  EXPECT_EQ(copied["other.sqlite3-wal"], "no database of that name");
  EXPECT_FALSE(copied.contains("run/app.sock"));
  EXPECT_FALSE(copied.contains("link"));
  EXPECT_FALSE(copied.contains("sub/history.sqlite3-wal"));
  EXPECT_FALSE(copied.contains("sub/history.sqlite3-shm"));
  // All 25 rows are there without a -wal file beside the copy, so they were merged into the main
  // file.
  EXPECT_EQ(row_count(current_ / "sub" / "history.sqlite3"), 25);
  for (const auto& path : {current_, current_ / "sub", current_ / "sub" / "deep"}) {
    EXPECT_EQ(testing::file_mode(path), 0700u) << path;
  }
  for (const auto& path : {current_ / "settings.json", current_ / "sub" / "history.sqlite3"}) {
    EXPECT_EQ(testing::file_mode(path), 0600u) << path;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "app.vantrel.copying"));
  EXPECT_FALSE(fs::exists(dir_.path() / "app.vantrel.copying-db"));
}

TEST_F(MigrationTest, DoesNothingOnceTheCurrentFolderExists) {
  write_text(former_ / "settings.json", "old");
  write_text(current_ / "settings.json", "new");
  const fs::path webkit_former = dir_.path() / "webkit-former";
  const fs::path webkit_current = dir_.path() / "webkit-current";
  write_text(webkit_former / "storage", "web");
  pairs_.push_back({webkit_former, webkit_current});
  migrate_pairs(pairs_, clock_);
  EXPECT_EQ(text_of(current_ / "settings.json"), "new");
  // This pair's target was absent, yet it isn't copied: the first pair's existing target holds
  // back the later pair too.
  EXPECT_FALSE(fs::exists(webkit_current));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(MigrationTest, MovesALaterCurrentFolderAsideAndSkipsMissingFormerOnes) {
  write_text(former_ / "settings.json", "old");
  const fs::path webkit_former = dir_.path() / "webkit-former";
  const fs::path webkit_current = dir_.path() / "webkit-current";
  write_text(webkit_former / "storage", "former web");
  write_text(webkit_current / "storage", "current web");
  // A pair whose source doesn't exist is passed over without a message and without creating its
  // target.
  pairs_.push_back({dir_.path() / "missing", dir_.path() / "never"});
  pairs_.push_back({webkit_former, webkit_current});
  add_migration_pair(pairs_, dir_.path(), kFormerIdentifier, kAppIdentifier);  // listed already
  // The fixture's pair and the two pushed here make three; the repeated one added nothing.
  ASSERT_EQ(pairs_.size(), 3u);
  write_text(dir_.path() / "webkit-current.copying" / "half", "from an interrupted start");

  migrate_pairs(pairs_, clock_);
  EXPECT_EQ(text_of(webkit_current / "storage"), "former web");
  EXPECT_FALSE(fs::exists(webkit_current / "half"));
  // The folder that was in the way keeps its content under a name ending in the fake clock's
  // milliseconds.
  EXPECT_EQ(text_of(dir_.path() / "webkit-current.before-tessik-data-1700000000000" / "storage"), "current web");
  EXPECT_FALSE(fs::exists(dir_.path() / "never"));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(MigrationTest, ADamagedDatabaseStopsTheCopyAndSaysWhere) {
  write_text(former_ / "settings.json", "{}");
  // The explicit length of 16 keeps the zero byte that ends SQLite's file header, which a plain C
  // string conversion would drop. The 100 bytes after it are no valid database.
  write_text(former_ / "broken.sqlite3", std::string("SQLite format 3\0", 16) + std::string(100, 'x'));
  migrate_pairs(pairs_, clock_);
  // One bad database holds back settings.json as well: neither a finished nor a half-made folder
  // is left.
  EXPECT_FALSE(fs::exists(current_));
  EXPECT_FALSE(fs::exists(dir_.path() / "app.vantrel.copying"));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with("vantrel: couldn't bring over Tessik's data: " + former_.string() + ": "))
      << lines_[0];
}

TEST_F(MigrationTest, TheDataFolderPairFollowsXdg) {
  testing::ScopedEnv data("XDG_DATA_HOME", "/home/u/.local/share");
  auto pairs = former_data_pairs();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].from, fs::path("/home/u/.local/share/com.tessik.app"));
  EXPECT_EQ(pairs[0].to, fs::path("/home/u/.local/share/app.vantrel"));
  testing::ScopedEnv no_data("XDG_DATA_HOME", nullptr);
  testing::ScopedEnv no_home("HOME", nullptr);
  // Without a base folder from either variable the list is empty.
  EXPECT_TRUE(former_data_pairs().empty());
}

}  // namespace
}  // namespace vantrel
