/*
 * Opens the pipelines database in the states it can be found in: absent, current, older, unable to
 * migrate, and written by a newer program. Older files are built from SQL fixtures with the
 * sqlite3 command line tool, while newer ones in WAL mode are made live through the SQLite library
 * and copied. A successful open yields a connection and the version found before migration; a
 * refused one yields an error, so the tests then look at the files from outside. Every test works
 * in its own temporary directory.
 */
#include "pipelines/store/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "base/codec.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

using testing::TempDir;

// Found relative to the source path recorded at compile time, so the source tree has to be there
// when the tests run.
const std::filesystem::path kFixtures = std::filesystem::path(__FILE__).parent_path() / "fixtures";

// Fixtures are SQL text; the sqlite3 tool turns them into files the way an
// older version would have left them.
void make_from_fixture(const std::filesystem::path& dir, const char* fixture) {
  auto made = testing::run_command(fmt::format("sqlite3 '{}' < '{}'", (dir / kPipelinesDatabaseFile).string(),
                                               (kFixtures / fixture).string()));
  ASSERT_TRUE(made) << fixture;
}

// Joins the first column of all rows with "|". A failure comes back as "error: ..." text, so it
// shows up in the comparison that expected a value.
std::string query(sql::Database& db, std::string_view text) {
  auto stmt = db.prepare(text);
  if (!stmt) return "error: " + stmt.error();
  std::string out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return "error: " + row.error();
    if (!*row) return out;
    if (!out.empty()) out += "|";
    out += stmt->text(0);
  }
}

TEST(PipelinesDatabase, NewFileIsPrivateCurrentAndConfigured) {
  TempDir dir;
  auto opened = open_pipelines_database(dir.path());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->old_version, 0);
  sql::Database& db = opened->db;
  EXPECT_EQ(query(db, "PRAGMA user_version"), "15");
  EXPECT_EQ(query(db, "PRAGMA journal_mode"), "wal");
  // Foreign key enforcement and secure delete are settings of a connection, not of the file, so
  // they have to be asked on the one that was opened.
  EXPECT_EQ(query(db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(query(db, "PRAGMA secure_delete"), "1");
  EXPECT_EQ(query(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            "accepted_permissions|accounts|ai_queue_order|cursors|email_lists|feed_tags|feeds|mcp_servers|"
            "oauth_clients|parked_runs|runs|steps|web_credentials|workflow_order|workflows");
  // Indexes SQLite creates by itself for primary keys and UNIQUE have no SQL text; the filter
  // leaves just the ones declared.
  EXPECT_EQ(query(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            "runs_by_workflow|steps_by_node");
  // A write puts something in the log, so that the -wal file exists when its mode is checked.
  ASSERT_TRUE(db.exec("INSERT INTO workflows VALUES ('p', 'n', 0, '{}', 0, 0)"));
  EXPECT_EQ(testing::file_mode(dir.path() / kPipelinesDatabaseFile), 0600u);
  EXPECT_EQ(testing::file_mode(dir.path() / "pipelines.sqlite3-wal"), 0600u);
}

TEST(PipelinesDatabase, SecondOpenChangesNothing) {
  TempDir dir;
  { ASSERT_TRUE(open_pipelines_database(dir.path())); }
  // This connection is a temporary and closes at the end of the statement, before the next open.
  auto first = query(open_pipelines_database(dir.path())->db, "SELECT group_concat(sql, ';') FROM sqlite_master");
  auto again = open_pipelines_database(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->old_version, 15);
  EXPECT_EQ(query(again->db, "SELECT group_concat(sql, ';') FROM sqlite_master"), first);
}

TEST(PipelinesDatabase, OlderAccountsTableGainsColumnsAndUniqueness) {
  TempDir dir;
  make_from_fixture(dir.path(), "accounts_v9.sql");
  auto opened = open_pipelines_database(dir.path());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->old_version, 9);
  sql::Database& db = opened->db;
  // Joining with NULL makes the whole text NULL in SQL, hence the coalesce around the two columns
  // that may be empty.
  EXPECT_EQ(query(db, "SELECT id || ':' || signed_in_ms || ':' || last_refreshed_ms || ':' || picks || ':' || "
                      "coalesce(reminded_ms, 'null') || ':' || coalesce(sign_in_expires_ms, 'null') "
                      "FROM accounts ORDER BY id"),
            "a1:250:0:0:null:null|a2:400:0:0:null:null");
  // SQLite can't add a UNIQUE constraint to an existing table, so the table has to be rebuilt; the
  // count of accounts_before_15 below shows that the old copy doesn't stay behind.
  EXPECT_NE(query(db, "SELECT sql FROM sqlite_master WHERE name = 'accounts'").find("UNIQUE (provider, subject, client_id)"),
            std::string::npos);
  EXPECT_EQ(query(db, "SELECT count(*) FROM sqlite_master WHERE name = 'accounts_before_15'"), "0");
  EXPECT_EQ(query(db, "SELECT name FROM workflows"), "Kept");
  // "a3" is not an id in use, so a repeated id can't be the reason for the refusal.
  EXPECT_FALSE(db.exec("INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, "
                       "created_ms, updated_ms) VALUES ('a3', 'google', 's1', '', '', '', '', 'c1', 0, 0)"));
}

TEST(PipelinesDatabase, DuplicateAccountsMakeTheRebuildFailWhole) {
  TempDir dir;
  make_from_fixture(dir.path(), "accounts_duplicates.sql");
  auto opened = open_pipelines_database(dir.path());
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("UNIQUE constraint failed"), std::string::npos) << opened.error();
  auto after = testing::run_command(fmt::format(
      "sqlite3 '{}' \"SELECT count(*) FROM accounts; SELECT count(*) FROM sqlite_master WHERE name = "
      "'accounts_before_15'; PRAGMA user_version;\"",
      (dir.path() / kPipelinesDatabaseFile).string()));
  // Both rows are still there, no half-built table is left and the version still reads 12: the
  // failed migration was rolled back as a unit.
  EXPECT_EQ(after, "2\n0\n12\n");
}

TEST(PipelinesDatabase, NewerFileIsRefusedAndLeftByteForByte) {
  TempDir dir;
  make_from_fixture(dir.path(), "newer.sql");
  const auto path = dir.path() / kPipelinesDatabaseFile;
  auto before = read_file(path, 1 << 20);
  ASSERT_TRUE(before);
  auto opened = open_pipelines_database(dir.path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "pipelines database is from a newer Vantrel (schema 16)");
  // Compares the full contents, since a refused file must stay usable for the program that wrote
  // it.
  EXPECT_EQ(read_file(path, 1 << 20), *before);
}

// What a newer program killed while it ran leaves: the file, its log and its
// index. Its version was set in WAL mode, so the log holds it; with
// `checkpointed` the file holds it too and the log only later changes.
void leave_newer_file_with_log(const std::filesystem::path& dir, bool checkpointed) {
  TempDir live;
  const auto file = live.path() / kPipelinesDatabaseFile;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  std::string script =
      "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
      "CREATE TABLE future (id TEXT PRIMARY KEY); INSERT INTO future VALUES ('x'); PRAGMA user_version = 16;";
  // TRUNCATE moves everything into the main file and empties the log; the insert after it gives
  // the log something of its own again.
  if (checkpointed) script += "PRAGMA wal_checkpoint(TRUNCATE); INSERT INTO future VALUES ('later');";
  ASSERT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // Copied while the connection is still open: closing the last one would checkpoint the log and
  // delete the -wal and -shm files.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string name = std::string(kPipelinesDatabaseFile) + suffix;
    std::filesystem::copy_file(live.path() / name, dir / name);
  }
  sqlite3_close(db);
}

std::vector<std::string> file_digests(const std::filesystem::path& dir) {
  std::vector<std::string> digests;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto bytes = read_file(dir / (std::string(kPipelinesDatabaseFile) + suffix), 64 << 20);
    // A file that can't be read becomes the word "missing", so a deleted file also counts as a
    // change.
    digests.push_back(bytes ? hex_encode(sha256(*bytes)) : "missing");
  }
  return digests;
}

TEST(PipelinesDatabase, NewerFileInWalModeKeepsAllThreeFiles) {
  // In the first round version 16 stands only in the log, so looking at the main file alone would
  // miss it. In the second it is in both places.
  for (bool checkpointed : {false, true}) {
    TempDir dir;
    leave_newer_file_with_log(dir.path(), checkpointed);
    const auto before = file_digests(dir.path());
    // Needed because two "missing" entries would compare equal afterwards, and the test would pass
    // without its files.
    ASSERT_EQ(std::count(before.begin(), before.end(), "missing"), 0);
    auto opened = open_pipelines_database(dir.path());
    ASSERT_FALSE(opened) << checkpointed;
    EXPECT_EQ(opened.error(), "pipelines database is from a newer Vantrel (schema 16)");
    EXPECT_EQ(file_digests(dir.path()), before) << checkpointed;
  }
}

}  // namespace
}  // namespace vantrel
