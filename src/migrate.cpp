/*
 * Copies the data folder kept under a former name to the current one, leaving the source as it
 * was. migrate_former_data() works out the pairs of folders, and migrate_pairs() builds each copy
 * beside its target under a temporary name and renames it into place once complete. In between,
 * copy_tree() walks the folders, sending SQLite databases through copy_database() and other
 * regular files through copy_file_private(). Errors come back as text; the first one ends the run
 * and is reported with diag(). If the first pair's target already exists, nothing is done.
 */
#include "migrate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "pipelines/store/sqlite.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// The length is given because the header's 16th byte is NUL; without it the view would stop after
// 15 characters and never match.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
constexpr std::string_view kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

std::string errno_message(int err) { return std::strerror(err); }

// Closes its descriptor on every way out of a function. A failed open() is stored as -1 and left
// alone, so callers test get() first.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Goes by content, not by file name. A file that can't be opened or is shorter than 16 bytes, an
// empty one included, counts as not a database and is copied as a plain file.
bool starts_with_sqlite_header(const fs::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  char head[16];
  std::size_t have = 0;
  while (have < sizeof head) {
    ssize_t n = ::read(fd.get(), head + have, sizeof head - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  return std::string_view(head, have) == kSqliteHeader;
}

// Copies the bytes of `from` into a new private file `to`. The source is
// opened read-only and nothing about it changes.
std::expected<void, std::string> copy_file_private(const fs::path& from, const fs::path& to) {
  FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return std::unexpected(errno_message(errno));
  // O_EXCL makes an existing `to` an error instead of overwriting it, and mode 0600 keeps the copy
  // private from its first moment.
  FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) return std::unexpected(errno_message(errno));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_message(errno));
    }
    if (n == 0) return {};
    std::string_view rest(buf, static_cast<std::size_t>(n));
    // write() may take less than it was given. If 65536 bytes were read and 40000 written, the
    // remaining 25536 go round again.
    while (!rest.empty()) {
      ssize_t w = ::write(out.get(), rest.data(), rest.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_message(errno));
      }
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
  }
}

bool is_regular_file_nofollow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Opening the former database with SQLite, even read-only, rewrites its
// -shm index; so its file and journal are copied byte for byte into the
// scratch folder and SQLite works on that snapshot, recovering what the
// -wal or -journal holds, and writes the consistent copy with VACUUM INTO.
std::expected<void, std::string> copy_database(const fs::path& from, const fs::path& to, const fs::path& scratch) {
  // The path is later bound as text to the VACUUM INTO statement, so it has to be valid UTF-8.
  if (!is_valid_utf8(to.native())) return std::unexpected(std::string("path isn't UTF-8"));
  std::error_code ec;
  fs::remove_all(scratch, ec);
  if (auto made = create_private_dirs(scratch); !made) return std::unexpected(made.error());
  const fs::path snapshot = scratch / "db";
  auto copied = copy_file_private(from, snapshot);
  // -shm is left out because it is just an index that SQLite rebuilds from the -wal. A companion
  // that doesn't exist is skipped without an error.
  for (std::string_view suffix : {std::string_view("-wal"), std::string_view("-journal")}) {
    fs::path companion = from.string() + std::string(suffix);
    if (copied && is_regular_file_nofollow(companion)) {
      copied = copy_file_private(companion, snapshot.string() + std::string(suffix));
    }
  }
  std::expected<void, std::string> done = copied;
  if (done) {
    auto db = sql::Database::open(snapshot);
    if (!db) {
      done = std::unexpected(db.error());
    } else {
      db->set_busy_timeout(5000);
      // VACUUM INTO takes an empty file; made first so it is private from the start.
      FileDescriptor target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (target.get() < 0) {
        done = std::unexpected(errno_message(errno));
      } else if (auto stmt = db->prepare("VACUUM INTO ?1"); !stmt) {
        done = std::unexpected(stmt.error());
      } else {
        done = stmt->bind(1, to.string()).run();
      }
    }
  }
  // Runs after success and failure alike. The database and its statement were closed at the end of
  // the block above, so nothing still has the snapshot open.
  fs::remove_all(scratch, ec);
  return done;
}

bool is_companion_of(std::string_view name, const std::vector<std::string>& databases) {
  return std::any_of(databases.begin(), databases.end(), [name](const std::string& db) {
    return std::any_of(std::begin(kCompanionSuffixes), std::end(kCompanionSuffixes),
                       [&](std::string_view suffix) { return name == db + std::string(suffix); });
  });
}

void report_migration_failure(const fs::path& path, std::string_view error) {
  diag("vantrel", fmt::format("{}{}: {}", kMigrationFailed, path.string(), error));
}

// Uses lstat(), so a symlink whose target is gone still counts as existing and its name as taken.
// is_folder() follows links instead, so a former folder reached through a symlink is accepted.
bool exists_nofollow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void add_migration_pair(std::vector<MigrationPair>& pairs, const fs::path& base, std::string_view former,
                        std::string_view current) {
  MigrationPair pair{base / former, base / current};
  if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) pairs.push_back(std::move(pair));
}

std::vector<MigrationPair> former_data_pairs() {
  std::vector<MigrationPair> pairs;
  auto data = data_dir_path();
  if (!data) return pairs;
  // Both folders sit side by side: a data path of /x/current gives the base /x, under which the
  // two identifiers are joined.
  add_migration_pair(pairs, data->parent_path(), kFormerIdentifier, kAppIdentifier);
  return pairs;
}

// Symlinks, sockets and other special files are neither folders nor regular files here, so they
// are left out silently. The one scratch folder serves all levels because databases are copied one
// after another and copy_database() empties it first.
std::expected<void, std::string> copy_tree(const fs::path& from, const fs::path& to, bool top_level,
                                           const fs::path& scratch) {
  if (auto made = create_private_dirs(to); !made) return std::unexpected(made.error());
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<std::string> databases;
  std::vector<std::string> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const auto& entry = *it;
    auto status = entry.symlink_status(ec);
    if (ec) return std::unexpected(ec.message());
    std::string name = entry.path().filename().string();
    if (fs::is_directory(status)) {
      // Skipped at the top level alone; a folder called "run" further down is copied, as the
      // recursive call passes false.
      if (top_level && name == "run") continue;
      if (auto copied = copy_tree(from / name, to / name, false, scratch); !copied) return copied;
    } else if (fs::is_regular_file(status)) {
      (starts_with_sqlite_header(from / name) ? databases : files).push_back(std::move(name));
    }
  }
  // A failed increment() turns the iterator into the end iterator, which leaves the loop before
  // the check inside it. Without this test a half-read folder would pass as complete.
  if (ec) return std::unexpected(ec.message());
  for (const auto& name : databases) {
    if (auto copied = copy_database(from / name, to / name, scratch); !copied) return copied;
  }
  for (const auto& name : files) {
    // With "a.db" among the databases, "a.db-wal" is skipped: its contents are already merged into
    // the copy. This needs the full list of databases, hence the separate pass after the walk.
    if (is_companion_of(name, databases)) continue;
    if (auto copied = copy_file_private(from / name, to / name); !copied) return copied;
  }
  return {};
}

void migrate_pairs(const std::vector<MigrationPair>& pairs, const Clock& clock) {
  // The first pair decides for all of them. Once its target exists, later starts return here,
  // which is what makes the migration happen once.
  if (pairs.empty() || exists_nofollow(pairs.front().to) || !is_folder(pairs.front().from)) return;
  for (const auto& pair : pairs) {
    if (!is_folder(pair.from)) continue;
    const fs::path parent = pair.to.parent_path();
    const std::string name = pair.to.filename().string();
    if (exists_nofollow(pair.to)) {
      // An existing target of a later pair is renamed, not deleted; the time in milliseconds keeps
      // the new name from clashing with an earlier one.
      fs::path aside = parent / fmt::format("{}.before-tessik-data-{}", name, clock.now_ms());
      if (::rename(pair.to.c_str(), aside.c_str()) != 0) return report_migration_failure(pair.to, errno_message(errno));
    }
    // Same parent as the target, so the final rename() stays within one folder and the real name
    // never shows a partial copy.
    const fs::path copying = parent / (name + ".copying");
    const fs::path scratch = parent / (name + ".copying-db");
    std::error_code ec;
    // Clears what an interrupted run may have left, since copy_file_private() refuses to write
    // over existing files.
    fs::remove_all(copying, ec);
    auto copied = copy_tree(pair.from, copying, true, scratch);
    if (copied && ::rename(copying.c_str(), pair.to.c_str()) != 0) copied = std::unexpected(errno_message(errno));
    fs::remove_all(scratch, ec);
    // Drops the partial copy and gives up on the remaining pairs. If it was the first pair that
    // failed, its target is still absent and the next start tries again.
    if (!copied) {
      fs::remove_all(copying, ec);
      return report_migration_failure(pair.from, copied.error());
    }
  }
}

void migrate_former_data(const Clock& clock) { migrate_pairs(former_data_pairs(), clock); }

}  // namespace vantrel
