/*
 * Wraps one SQLite connection, its prepared statements and its transactions, and turns result
 * codes into SQLite's own error text. A caller opens a database, prepares a statement or borrows a
 * cached one, binds, steps, and reads columns while a row is current. A failed bind is kept in the
 * statement and comes out of the next step, so binds can be chained without checks. Transactions
 * send BEGIN and COMMIT through the same cache. Nothing here locks, so callers must take turns on
 * a connection.
 */
#include "pipelines/store/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "pipelines/store/log_checkpoints.hpp"
#include "pipelines/store/sqlite_library.hpp"
#include "pipelines/store/wal_writes.hpp"

namespace vantrel::sql {

void skip_memory_statistics() {
  // The static makes this run once per process, even when threads race to it. SQLite refuses the
  // setting once it is initialised; the dropped result means such a late call simply changes
  // nothing.
  static const int once = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)once;
}

// The source gives up its handle, so only one of the two finalizes it.
Statement::Statement(Statement&& other) noexcept
    : bind_status_(std::move(other.bind_status_)),
      db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// Both calls are needed, as sqlite3_reset keeps the bindings. Its result only repeats the failure
// of the last step, which step() has already reported.
Statement& Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_status_ = {};
  return *this;
}

namespace {
// The message belongs to the connection and later calls replace it, so it is copied at once.
Status checked(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(std::string(sqlite3_errmsg(db)));
}
}  // namespace

Statement& Statement::bind(int index, std::string_view text) {
  // After a failed bind the later ones are skipped, which keeps the first error for step() to
  // report.
  if (bind_status_) {
    // SQLITE_TRANSIENT has SQLite copy the text, so the caller's string may be gone before the
    // statement runs.
    bind_status_ = checked(db_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                                    SQLITE_UTF8));
  }
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (bind_status_) bind_status_ = checked(db_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (bind_status_) bind_status_ = checked(db_, sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

std::expected<bool, std::string> Statement::step() {
  if (!bind_status_) return std::unexpected(bind_status_.error());
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The text is copied before the reset, and the reset keeps a failed statement from staying
  // active and holding its read transaction open.
  std::string message = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(message));
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string Statement::text(int column) const {
  // The text is fetched before its size because fetching may convert the value and change its
  // length. Using the size keeps embedded NUL bytes; a NULL column reads as an empty string.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

// The type is checked first because SQLite would convert silently: the text 'abc' would read as 0.
// NULL is an error here too; optional_integer() accepts it.
std::expected<std::int64_t, std::string> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return std::unexpected(fmt::format("column {} ({}) is not an integer", column,
                                       sqlite3_column_name(stmt_, column)));
  }
  return sqlite3_column_int64(stmt_, column);
}

std::expected<std::optional<std::int64_t>, std::string> Statement::optional_integer(int column) const {
  if (is_null(column)) return std::optional<std::int64_t>();
  auto value = integer(column);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::int64_t>(*value);
}

// An integer 5 reads as 5.0, while the text '1.5' is refused rather than converted.
std::expected<double, std::string> Statement::real(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) {
    return std::unexpected(fmt::format("column {} ({}) is not a number", column, sqlite3_column_name(stmt_, column)));
  }
  return sqlite3_column_double(stmt_, column);
}

std::optional<int> Statement::column_index(std::string_view name) const {
  // The copy supplies the terminating NUL that a string_view need not have.
  const std::string wanted(name);
  for (int i = 0, n = sqlite3_column_count(stmt_); i < n; ++i) {
    if (sqlite3_stricmp(sqlite3_column_name(stmt_, i), wanted.c_str()) == 0) return i;
  }
  return std::nullopt;
}

std::expected<Database, std::string> Database::open(const std::filesystem::path& path) {
  // SQLite makes new files 0644 and gives the -wal and -shm files the main
  // file's mode; run history is private, so the file is made 0600 first. An
  // existing file is never opened here: closing any descriptor of a file
  // drops every POSIX lock the process holds on it, those of connections
  // already open included, and another process could then take the file for
  // unused, check its log into it and delete the log under them.
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link is refused rather than followed. On an
  // existing file any group or other bit triggers the chmod: 0644 & 077 is 044, so the mode
  // becomes 0600.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(fmt::format("unable to open database file: {}", std::strerror(errno)));
    // O_EXCL fails with EEXIST if another process made the file after the lstat; that counts as
    // success, since the file now exists.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) {
      return std::unexpected(fmt::format("unable to open database file: {}", std::strerror(errno)));
    }
    if (fd >= 0) ::close(fd);
  } else if (S_ISLNK(st.st_mode)) {
    return std::unexpected(fmt::format("unable to open database file: {}", std::strerror(ELOOP)));
  } else if ((st.st_mode & 077) != 0) {
    ::chmod(path.c_str(), 0600);
  }

  skip_memory_statistics();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           batched_log_vfs());
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and must be closed.
    // Without one, the text comes from the code alone, and closing null does nothing.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return std::unexpected(std::move(message));
  }
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

Database::Database(sqlite3* db) : db_(db) {}

// Cached statements live on the heap and hold the raw connection pointer, so neither they nor
// loans of them are disturbed by the move.
Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      checkpoints_(std::move(other.checkpoints_)) {}

Database& Database::operator=(Database&& other) noexcept {
  // Without this test, self-assignment would close the connection it is meant to keep.
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    checkpoints_ = std::move(other.checkpoints_);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  checkpoints_.reset();  // its connection goes first: closing the last one checks the log in
  cache_.clear();        // statements go before their connection
  // The v2 close tolerates statements from prepare() that callers still own: the connection
  // lingers until the last is finalized.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Statements run in order up to the first failure. Those before it keep their effect unless the
// caller has a transaction around the batch.
Status Database::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

// Compiles only the first statement in the text; anything after it is ignored.
std::expected<Statement, std::string> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(std::string(sqlite3_errmsg(db_)));
  }
  return Statement(db_, stmt);
}

// The exact text is the key, and entries stay until the connection closes, so values should be
// bound and not spliced into the SQL. Each text has one statement: borrowing it again during a
// loan would reset the first borrower's rows.
std::expected<CachedStatement, std::string> Database::cached(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return CachedStatement(it->second->reset());
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto [it, _] = cache_.emplace(std::string(sql), std::make_unique<Statement>(std::move(*stmt)));
  return CachedStatement(*it->second);
}

void Database::set_busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

Status Database::checkpoint_in_background() {
  // A repeated call does nothing; after a failed start the member is still empty, so the call can
  // be made again.
  if (checkpoints_) return {};
  auto started = LogCheckpoints::start(db_);
  if (!started) return std::unexpected(started.error());
  checkpoints_ = std::move(*started);
  return {};
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }
std::int64_t Database::total_changes() const { return sqlite3_total_changes64(db_); }
std::string Database::error() const { return sqlite3_errmsg(db_); }

namespace {
// Kept prepared: a run is saved after every change, each save one transaction.
Status run_cached(Database& db, std::string_view sql) {
  auto stmt = db.cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return (*stmt)->run();
}
}  // namespace

std::expected<std::int64_t, std::string> read_user_version(Database& db) {
  auto stmt = db.prepare("PRAGMA user_version");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("no user_version"));
  return stmt->integer(0);
}

Status write_user_version(Database& db, std::int64_t version) {
  return db.exec(fmt::format("PRAGMA user_version = {}", version));
}

// A deferred BEGIN takes no database lock; a busy database therefore shows up at the first read or
// write inside the transaction, not here.
std::expected<Transaction, std::string> Transaction::begin(Database& db) {
  if (auto ok = run_cached(db, "BEGIN DEFERRED"); !ok) return std::unexpected(ok.error());
  return Transaction(db);
}

Transaction::~Transaction() {
  // The result is ignored, as SQLite may already have rolled back by itself after a serious error.
  if (db_) db_->exec("ROLLBACK");
}

// Call this once: db_ is cleared first, so the destructor does not roll back again. A COMMIT that
// fails, for instance because the database is busy, can leave the transaction open, and the next
// BEGIN would then fail; hence the ROLLBACK. The COMMIT's error was copied before it and is what
// the caller gets.
Status Transaction::commit() {
  Database* db = std::exchange(db_, nullptr);
  if (auto ok = run_cached(*db, "COMMIT"); !ok) {
    db->exec("ROLLBACK");
    return ok;
  }
  return {};
}

}  // namespace vantrel::sql
