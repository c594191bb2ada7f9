/*
 * Moves a file or folder into a freedesktop Trash without overwriting what is there. For each
 * candidate name the .trashinfo record is created first and reserves the name, and then the item
 * is moved into files/ under it. If the move fails the record is removed again, and a name already
 * taken in either folder leads to the next candidate. Failures say whether the Trash itself or the
 * move was at fault.
 */
#include "platform/trash.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/files.hpp"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;

// A Trash holding this many items of one name is not one to add to.
constexpr std::uint64_t kMaxTrashNumber = 100'000;

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// The Trash's own folders are private to the user.
std::error_code make_private_dir(const fs::path& dir) {
  // mkdir makes one level only, so the parent must exist. A folder already there, or a link to
  // one, is accepted with the mode it has.
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  // Kept before stat, which may overwrite errno.
  const int error = errno;
  struct stat st;
  if (error == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::error_code(error, std::system_category());
}

}  // namespace

std::optional<fs::path> home_trash_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An unset, empty or relative value is passed over, and HOME is held to the same rule.
  if (xdg && xdg[0] == '/') return fs::path(xdg) / "Trash";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home) / ".local" / "share" / "Trash";
  return std::nullopt;
}

std::string trash_info_path(std::string_view path) {
  std::string out;
  // The bytes are unsigned because isalnum is undefined for negative values. "/a b/100%" becomes
  // "/a%20b/100%25".
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  // The kernel checks and renames in one step, so nothing can appear at `to` in between. A taken
  // target gives EEXIST, another file system EXDEV.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return last_error();
}

std::expected<Trashed, TrashFailure> move_into_trash(const fs::path& trash, const fs::path& item,
                                                     const std::function<std::string(std::uint64_t n)>& name_for,
                                                     std::string_view deletion_date, const TrashMove& move) {
  using Stage = TrashFailure::Stage;
  std::error_code error;
  fs::create_directories(trash.parent_path(), error);
  if (error) return std::unexpected(TrashFailure{Stage::open, error});
  // The order counts: `trash` must exist before its two subfolders can be made.
  for (const fs::path& dir : {trash, trash / "files", trash / "info"}) {
    if (auto made = make_private_dir(dir)) return std::unexpected(TrashFailure{Stage::open, made});
  }
  const std::string info =
      fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", trash_info_path(item.native()), deletion_date);
  for (std::uint64_t n = 1; n <= kMaxTrashNumber; ++n) {
    // The info file claims the name; the item follows it.
    const std::string candidate = name_for(n);
    const fs::path info_path = trash / "info" / (candidate + ".trashinfo");
    // O_EXCL makes creation fail when the record exists, so two programs trashing at once can't
    // both get the name.
    const int fd = ::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(TrashFailure{Stage::open, last_error()});
    }
    // The record's content is flushed before the item moves.
    const bool written = write_all(fd, info) && ::fsync(fd) == 0;
    // Read before close and unlink, which may change errno.
    const std::error_code write_error = written ? std::error_code() : last_error();
    ::close(fd);
    if (!written) {
      ::unlink(info_path.c_str());
      return std::unexpected(TrashFailure{Stage::open, write_error});
    }
    const fs::path target = trash / "files" / candidate;
    const std::error_code moved = move ? move(item, target) : rename_no_replace(item, target);
    if (!moved) return Trashed{candidate, target};
    ::unlink(info_path.c_str());
    // files/ can hold an item that has no record. A custom `move` must report this same condition
    // for the next name to be tried; other errors end the attempt.
    if (moved == std::errc::file_exists) continue;
    return std::unexpected(TrashFailure{Stage::move, moved});
  }
  return std::unexpected(TrashFailure{Stage::open, std::make_error_code(std::errc::file_exists)});
}

}  // namespace vantrel::platform
