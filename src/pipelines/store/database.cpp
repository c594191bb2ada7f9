#include "pipelines/store/database.hpp"

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "pipelines/store/sqlite_library.hpp"

namespace vantrel {
namespace {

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
constexpr char kAccountsUnique[] = "UNIQUE (provider, subject, client_id)";
constexpr char kAccountsColumns[] =
    "id, provider, subject, display_name, email, avatar, scopes, status, status_message, client_id, created_ms, "
    "updated_ms, sign_in_expires_ms, last_refreshed_ms, reminded_ms, picks, signed_in_ms";

struct AddedColumn {
  std::string_view name;
  std::string_view declaration;
};
constexpr std::array<AddedColumn, 5> kLaterAccountColumns = {{
    {"sign_in_expires_ms", "INTEGER"},
    {"last_refreshed_ms", "INTEGER NOT NULL DEFAULT 0"},
    {"reminded_ms", "INTEGER"},
    {"picks", "INTEGER NOT NULL DEFAULT 0"},
    {"signed_in_ms", "INTEGER NOT NULL DEFAULT 0"},
}};

// In WAL mode NORMAL syncs only at checkpoints: a commit survives a crash or
// kill of the program, and only a power cut can lose the last ones, never
// corrupt the file.
std::uint32_t be32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

struct WalChecksum {
  std::uint32_t first = 0, second = 0;

  void add(const unsigned char* data, std::size_t size, bool big_endian) {
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      first += (big_endian ? be32(data + i) : le32(data + i)) + second;
      second += (big_endian ? be32(data + i + 4) : le32(data + i + 4)) + first;
    }
  }
  bool matches(const unsigned char* stored) const { return first == be32(stored) && second == be32(stored + 4); }
};

// The schema version the write-ahead log gives the file: the user_version of
// page 1 as the last commit in the log left it; none when no commit there
// holds page 1. Read by hand, since a connection that reads the log also
// replays it into the file and deletes it when it closes.
std::optional<std::int64_t> version_in_wal(const std::filesystem::path& wal) {
  std::ifstream in(wal, std::ios::binary);
  unsigned char header[32];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
  const std::uint32_t magic = be32(header);
  if ((magic & ~1u) != 0x377f0682u) return std::nullopt;
  const bool big_endian = (magic & 1) != 0;
  const std::uint32_t page_size = be32(header + 8);
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) return std::nullopt;
  WalChecksum sum;
  sum.add(header, 24, big_endian);
  if (!sum.matches(header + 24)) return std::nullopt;

  constexpr std::size_t kFrameHeader = 24;
  constexpr std::size_t kUserVersionAt = 60;
  std::vector<unsigned char> frame(kFrameHeader + page_size);
  std::optional<std::int64_t> latest, committed;
  // Frames count while their salts are the header's and their running
  // checksum holds; a torn or stale frame ends the log.
  while (in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()))) {
    if (std::memcmp(frame.data() + 8, header + 16, 8) != 0) break;
    sum.add(frame.data(), 8, big_endian);
    sum.add(frame.data() + kFrameHeader, page_size, big_endian);
    if (!sum.matches(frame.data() + 16)) break;
    if (be32(frame.data()) == 1) {
      latest = static_cast<std::int32_t>(be32(frame.data() + kFrameHeader + kUserVersionAt));
    }
    if (be32(frame.data() + 4) != 0) committed = latest;  // a commit frame
  }
  return committed;
}

// "file:" and the path with every byte a URI could read otherwise escaped.
std::string file_uri(const std::filesystem::path& path) {
  std::string uri = "file:";
  for (unsigned char c : path.string()) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
        c == '-' || c == '_') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

// The schema version of an existing file, read without changing a byte of it
// or of its -wal and -shm files: the file itself through an immutable
// connection (which neither locks, replays nor checkpoints), then page 1 as
// the log has it. None when the file can't be read this way.
std::optional<std::int64_t> untouched_version(const std::filesystem::path& file) {
  sql::skip_memory_statistics();
  sqlite3* raw = nullptr;
  const std::string uri = file_uri(file) + "?immutable=1";
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  auto db = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>(raw, sqlite3_close);
  if (rc != SQLITE_OK) return std::nullopt;
  sqlite3_stmt* raw_stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), "PRAGMA user_version", -1, &raw_stmt, nullptr) != SQLITE_OK) return std::nullopt;
  auto stmt = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>(raw_stmt, sqlite3_finalize);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
  const std::int64_t in_file = sqlite3_column_int64(stmt.get(), 0);
  auto wal = file;
  wal += "-wal";
  return version_in_wal(wal).value_or(in_file);
}

sql::Status configure(sql::Database& db) {
  for (std::string_view pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = 1",
                                  "PRAGMA secure_delete = 1"}) {
    if (auto ok = db.exec(pragma); !ok) return ok;
  }
  return {};
}

}  // namespace

std::string_view pipelines_schema() { return kSchema; }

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
    if (column.name == "signed_in_ms") {
      // Existing accounts count their last change as their last full sign-in.
      if (auto ok = db.exec("UPDATE accounts SET signed_in_ms = updated_ms"); !ok) return ok;
    }
  }
  return {};
}

sql::Status migrate_accounts_unique(sql::Database& db) {
  {
    // Scoped: an open read of the schema would lock the table against the rebuild.
    auto stmt = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'accounts'");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("the accounts table is missing"));
    if (stmt->text(0).find(kAccountsUnique) != std::string::npos) return {};
  }

  constexpr std::string_view create = "CREATE TABLE IF NOT EXISTS accounts";
  const auto start = kSchema.find(create) + create.size();
  const auto end = kSchema.find(");", start);
  const std::string definition = fmt::format("CREATE TABLE accounts{});", kSchema.substr(start, end - start));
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

sql::Status checkpoint_wal(sql::Database& db) {
  auto stmt = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("wal_checkpoint gave no result"));
  return {};
}

std::expected<OpenedDatabase, std::string> open_pipelines_database(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kPipelinesDatabaseFile;
  auto newer = [](std::int64_t version) {
    return std::unexpected(fmt::format("pipelines database is from a newer Vantrel (schema {})", version));
  };
  // A newer file is refused before a connection that could change it opens:
  // closing one replays and deletes a leftover log.
  std::error_code missing;
  if (std::filesystem::exists(path, missing)) {
    if (auto version = untouched_version(path); version && *version > kPipelinesSchemaVersion) return newer(*version);
  }
  auto db = sql::Database::open(path);
  if (!db) return std::unexpected(db.error());
  db->set_busy_timeout(kBusyTimeoutMs);
  auto version = sql::read_user_version(*db);
  if (!version) return std::unexpected(version.error());
  // Checked again before any setting is applied: switching the journal to
  // WAL rewrites the file's header.
  if (*version > kPipelinesSchemaVersion) return newer(*version);
  if (auto ok = configure(*db); !ok) return std::unexpected(ok.error());
  if (auto ok = db->exec(kSchema); !ok) return std::unexpected(ok.error());
  if (auto ok = migrate_accounts_columns(*db); !ok) return std::unexpected(ok.error());
  if (auto ok = migrate_accounts_unique(*db); !ok) return std::unexpected(ok.error());
  if (auto ok = sql::write_user_version(*db, kPipelinesSchemaVersion); !ok) return std::unexpected(ok.error());
  // Every step of a run commits: the log's copies into the file, and their
  // syncs, go to a thread of their own instead of into some step's commit.
  if (auto ok = db->checkpoint_in_background(); !ok) {
    diag("pipelines", "the log is checked in by the commits themselves: " + ok.error());
  }
  return OpenedDatabase{std::move(*db), static_cast<int>(*version)};
}

}  // namespace vantrel
