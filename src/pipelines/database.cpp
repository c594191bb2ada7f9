/*
 * Opens the pipelines SQLite database and brings its tables up to the current schema.
 * open_pipelines_database reads the stored version first and refuses a newer file, then applies
 * the connection settings, creates missing tables, adds missing accounts columns, rebuilds
 * accounts if its UNIQUE rule is outdated and stamps the version last. That order matters, because
 * the rebuild copies columns that the step before it may have just added. The upgrade steps look
 * at the tables themselves, not at the version number, and do nothing where the tables are already
 * right.
 */
#include "pipelines/database.hpp"

#include <array>

#include <fmt/format.h>

namespace vantrel {
namespace {

// IF NOT EXISTS leaves a table that is already there untouched, so a change to an existing table
// also needs a migration step. migrate_accounts_unique cuts the accounts definition out of this
// text, up to the first closing bracket directly followed by a semicolon, so that pair must not
// appear inside the definition. The ON DELETE CASCADE rules depend on the foreign_keys setting
// made in configure.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS workflows (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  graph TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS runs (
  id TEXT PRIMARY KEY,
  workflow_id TEXT NOT NULL,
  trigger_node_id TEXT NOT NULL,
  started_ms INTEGER NOT NULL,
  finished_ms INTEGER,
  status TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS runs_by_workflow ON runs (workflow_id, started_ms);
CREATE TABLE IF NOT EXISTS steps (
  run_id TEXT NOT NULL REFERENCES runs (id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  node_id TEXT NOT NULL,
  type_id TEXT NOT NULL,
  name TEXT NOT NULL,
  status TEXT NOT NULL,
  started_ms INTEGER NOT NULL,
  finished_ms INTEGER,
  attempts INTEGER NOT NULL,
  input TEXT NOT NULL,
  output TEXT NOT NULL,
  error TEXT,
  port TEXT,
  PRIMARY KEY (run_id, seq)
);
CREATE INDEX IF NOT EXISTS steps_by_node ON steps (node_id);
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  subject TEXT NOT NULL,
  display_name TEXT NOT NULL,
  email TEXT NOT NULL,
  avatar TEXT,
  scopes TEXT NOT NULL,
  status TEXT NOT NULL,
  status_message TEXT,
  client_id TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL,
  sign_in_expires_ms INTEGER,
  last_refreshed_ms INTEGER NOT NULL DEFAULT 0,
  reminded_ms INTEGER,
  picks INTEGER NOT NULL DEFAULT 0,
  signed_in_ms INTEGER NOT NULL DEFAULT 0,
  UNIQUE (provider, subject, client_id)
);
CREATE TABLE IF NOT EXISTS oauth_clients (
  provider TEXT PRIMARY KEY,
  client_id TEXT NOT NULL,
  has_secret INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS cursors (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS web_credentials (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  origin TEXT NOT NULL,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  username TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS accepted_permissions (
  workflow_id TEXT PRIMARY KEY,
  keys TEXT NOT NULL,
  updated_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS workflow_order (
  workflow_id TEXT PRIMARY KEY,
  position INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS ai_queue_order (
  run_id TEXT PRIMARY KEY REFERENCES runs (id) ON DELETE CASCADE,
  position INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS parked_runs (
  run_id TEXT PRIMARY KEY REFERENCES runs (id) ON DELETE CASCADE,
  state TEXT NOT NULL,
  approval TEXT,
  updated_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS email_lists (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  addresses TEXT NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  created_ms INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS feeds (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS feed_tags (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  colour TEXT NOT NULL,
  created_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS mcp_servers (
  id TEXT PRIMARY KEY,
  config TEXT NOT NULL,
  tools TEXT NOT NULL DEFAULT '[]',
  tools_ms INTEGER NOT NULL DEFAULT 0,
  updated_ms INTEGER NOT NULL
);
)sql";

constexpr int kBusyTimeoutMs = 2000;
// Has to match the wording in kSchema character for character, since SQLite keeps a table's
// declaration as it was written. With different spacing the rebuild would run on each open.
constexpr char kAccountsUnique[] = "UNIQUE (provider, subject, client_id)";
// The rebuild copies by name because columns added by ALTER TABLE stand at the end of an older
// table, in a different order from kSchema. A new accounts column belongs here too, or the rebuild
// would drop its values.
constexpr char kAccountsColumns[] =
    "id, provider, subject, display_name, email, avatar, scopes, status, status_message, client_id, created_ms, "
    "updated_ms, sign_in_expires_ms, last_refreshed_ms, reminded_ms, picks, signed_in_ms";

struct AddedColumn {
  std::string_view name;
  std::string_view declaration;
};
// Each NOT NULL entry carries a default, because SQLite refuses to add such a column without one.
// The declarations repeat those in kSchema, so upgraded and new files end up alike.
constexpr std::array<AddedColumn, 5> kLaterAccountColumns = {{
    {"sign_in_expires_ms", "INTEGER"},
    {"last_refreshed_ms", "INTEGER NOT NULL DEFAULT 0"},
    {"reminded_ms", "INTEGER"},
    {"picks", "INTEGER NOT NULL DEFAULT 0"},
    {"signed_in_ms", "INTEGER NOT NULL DEFAULT 0"},
}};

// user_version is an integer in the file's header that SQLite leaves at 0 until it is set, so a
// new database reads as 0.
std::expected<std::int64_t, std::string> read_user_version(sql::Database& db) {
  auto stmt = db.prepare("PRAGMA user_version");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("no user_version"));
  return stmt->integer(0);
}

// SQLite keeps foreign_keys per connection and ignores a change to it inside a transaction, so
// this runs at each open and outside one. secure_delete overwrites deleted content with zeros.
sql::Status configure(sql::Database& db) {
  for (std::string_view pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = 1", "PRAGMA secure_delete = 1"}) {
    if (auto ok = db.exec(pragma); !ok) return ok;
  }
  return {};
}

}  // namespace

std::string_view pipelines_schema() { return kSchema; }

// Compares the table's present columns with kLaterAccountColumns and adds those it lacks. A file
// missing only picks and signed_in_ms gets two ALTER statements; a new file gets none, as kSchema
// has just created all of them.
sql::Status migrate_accounts_columns(sql::Database& db) {
  auto stmt = db.prepare("SELECT name FROM pragma_table_info('accounts')");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> existing;
  if (auto ok = stmt->each_row([&](const sql::Statement& row) -> sql::Status {
        existing.push_back(row.text(0));
        return {};
      });
      !ok) {
    return ok;
  }
  for (const auto& column : kLaterAccountColumns) {
    if (std::find(existing.begin(), existing.end(), column.name) != existing.end()) continue;
    if (auto ok = db.exec(fmt::format("ALTER TABLE accounts ADD COLUMN {} {}", column.name, column.declaration)); !ok) {
      return ok;
    }
    // Runs only on the open that adds the column. Later opens find the name in the list above, so
    // recorded sign-in times aren't overwritten.
    if (column.name == "signed_in_ms") {
      // Existing accounts count their last change as their last full sign-in.
      if (auto ok = db.exec("UPDATE accounts SET signed_in_ms = updated_ms"); !ok) return ok;
    }
  }
  return {};
}

// SQLite can't change a table's UNIQUE rule in place, so the table is renamed, created anew,
// filled from the old one and dropped. No table in kSchema references accounts; such a reference
// would follow the rename.
sql::Status migrate_accounts_unique(sql::Database& db) {
  {
    // Scoped: an open read of the schema would lock the table against the rebuild.
    auto stmt = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'accounts'");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("the accounts table is missing"));
    // A file whose table was just created from kSchema ends here.
    if (stmt->text(0).find(kAccountsUnique) != std::string::npos) return {};
  }

  constexpr std::string_view create = "CREATE TABLE IF NOT EXISTS accounts";
  // Takes the text after the table name up to the closing bracket, and the format string puts the
  // bracket and semicolon back. The new table therefore has the same definition as in kSchema.
  const auto start = kSchema.find(create) + create.size();
  const auto end = kSchema.find(");", start);
  const std::string definition = fmt::format("CREATE TABLE accounts{});", kSchema.substr(start, end - start));
  // One transaction holds all four statements, so a failure halfway, such as two rows with the
  // same provider, subject and client_id, leaves the old table in place.
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto ok = db.exec(fmt::format("ALTER TABLE accounts RENAME TO accounts_before_15;\n{}\n"
                                    "INSERT INTO accounts ({}) SELECT {} FROM accounts_before_15;\n"
                                    "DROP TABLE accounts_before_15;",
                                    definition, kAccountsColumns, kAccountsColumns));
      !ok) {
    return ok;  // the transaction rolls back
  }
  return tx->commit();
}

// TRUNCATE mode copies the write-ahead log into the main file and then cuts the log to zero
// length. SQLite reports the outcome as a row, so getting none counts as an error.
sql::Status checkpoint_wal(sql::Database& db) {
  auto stmt = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("wal_checkpoint gave no result"));
  return {};
}

// The answer carries the version found before the upgrade, so a caller can tell a new file (0) or
// an older one from a current one.
std::expected<OpenedDatabase, std::string> open_pipelines_database(const std::filesystem::path& data_dir) {
  auto db = sql::Database::open(data_dir / kPipelinesDatabaseFile);
  if (!db) return std::unexpected(db.error());
  // Set before the first read, so a lock held by another connection is waited for, up to two
  // seconds, instead of failing at once.
  db->set_busy_timeout(kBusyTimeoutMs);
  auto version = read_user_version(*db);
  if (!version) return std::unexpected(version.error());
  // Checked before any setting is applied: switching the journal to WAL
  // rewrites the file's header, and a newer file must stay as it is.
  if (*version > kPipelinesSchemaVersion) {
    return std::unexpected(fmt::format("pipelines database is from a newer Vantrel (schema {})", *version));
  }
  if (auto ok = configure(*db); !ok) return std::unexpected(ok.error());
  if (auto ok = db->exec(kSchema); !ok) return std::unexpected(ok.error());
  // Must come before the UNIQUE rebuild, whose SELECT names each column in kAccountsColumns and
  // fails if one is absent.
  if (auto ok = migrate_accounts_columns(*db); !ok) return std::unexpected(ok.error());
  if (auto ok = migrate_accounts_unique(*db); !ok) return std::unexpected(ok.error());
  if (auto ok = db->exec(fmt::format("PRAGMA user_version = {}", kPipelinesSchemaVersion)); !ok) {
    return std::unexpected(ok.error());
  }
  return OpenedDatabase{std::move(*db), static_cast<int>(*version)};
}

}  // namespace vantrel
