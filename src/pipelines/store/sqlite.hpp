// A thin RAII layer over SQLite: one connection, prepared statements cached by
// their text, and transactions that roll back unless committed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace vantrel::sql {

class LogCheckpoints;

// Errors are SQLite's own text, which the store hands on unchanged.
using Status = std::expected<void, std::string>;

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binding starts over: the statement is reset and its parameters cleared.
  Statement& reset();
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, const std::optional<std::int64_t>& value);

  // True when a row is ready, false when done.
  std::expected<bool, std::string> step();
  // Runs to the end, for statements without rows.
  Status run();
  // Calls `on_row` for every row; the first error, the statement's or the
  // callback's, ends the walk.
  template <class OnRow>
  Status each_row(OnRow&& on_row) {
    for (;;) {
      auto row = step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return {};
      if (Status ok = on_row(*this); !ok) {
        reset();
        return ok;
      }
    }
  }

  bool is_null(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  // Integers only: a column of another type is an error naming it.
  std::expected<std::int64_t, std::string> integer(int column) const;
  std::expected<std::optional<std::int64_t>, std::string> optional_integer(int column) const;
  // Integers and floats alike, as a double.
  std::expected<double, std::string> real(int column) const;
  // The column named `name`, compared without regard to ASCII case.
  std::optional<int> column_index(std::string_view name) const;

 private:
  Status bind_status_;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// A cached statement lent for one use. The loan resets it when it ends: a
// statement left after its first row stays active, and an active statement
// holds a read transaction that keeps every WAL checkpoint from running.
class CachedStatement {
 public:
  explicit CachedStatement(Statement& statement) : statement_(&statement) {}
  CachedStatement(CachedStatement&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement() {
    if (statement_) statement_->reset();
  }

  Statement* operator->() const { return statement_; }
  Statement& operator*() const { return *statement_; }

 private:
  Statement* statement_;
};

class Database {
 public:
  // Opens read-write, creating the file (mode 0600) when missing. The caller
  // serialises all use, so SQLite's own mutex is left out.
  static std::expected<Database, std::string> open(const std::filesystem::path& path);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // Runs a batch of statements without results.
  Status exec(std::string_view sql);
  // A fresh statement, owned by the caller.
  std::expected<Statement, std::string> prepare(std::string_view sql);
  // A statement kept for the life of the connection, lent reset and reset
  // again when the loan ends.
  std::expected<CachedStatement, std::string> cached(std::string_view sql);

  void set_busy_timeout(int ms);
  // Checkpoints of the write-ahead log are copied from a thread of their own
  // (for a file in WAL mode); the commits of this connection then no longer
  // wait for them.
  Status checkpoint_in_background();
  std::int64_t changes() const;
  // Rows written through this connection since it was opened, all statements together.
  std::int64_t total_changes() const;
  std::string error() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db);
  void close();

  sqlite3* db_ = nullptr;
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> cache_;
  std::unique_ptr<LogCheckpoints> checkpoints_;
};

// BEGIN DEFERRED on creation; ROLLBACK when destroyed uncommitted.
class Transaction {
 public:
  static std::expected<Transaction, std::string> begin(Database& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  // A failed COMMIT is rolled back too.
  Status commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;
};

// The file's schema version (the user_version pragma).
std::expected<std::int64_t, std::string> read_user_version(Database& db);
Status write_user_version(Database& db, std::int64_t version);

// Times are unsigned in records and signed in tables.
inline std::int64_t to_sql_time(std::uint64_t ms) {
  return ms > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(ms);
}
inline std::uint64_t from_sql_time(std::int64_t ms) { return ms < 0 ? 0 : static_cast<std::uint64_t>(ms); }

}  // namespace vantrel::sql
