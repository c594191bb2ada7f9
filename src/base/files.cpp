/*
 * Reads and replaces whole files, and creates or checks private folders; failed system calls come
 * back as text built from errno. A replacement goes through a temporary file next to the target,
 * so the rename needn't cross folders. ensure_data_dir joins the folder parts: it works out the
 * path from the environment, then ensure_private_dir creates the folder or, when the name is
 * already taken, has check_dir inspect it.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace vantrel {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::expected<void, std::string> check_dir(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat looks at the name itself; stat would follow a link and hide it from the next check.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("it is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("it is not a folder"));
  if (st.st_uid != ::geteuid()) return std::unexpected(std::string("it belongs to another user"));
  // 07777 takes in the setuid, setgid and sticky bits, so a folder at 02700 gets the chmod too.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path tmp = path.string() + ".tmp";
  ::unlink(tmp.c_str());  // a stale temporary from a crash, or someone else's link
  // O_EXCL makes the open fail if the name has come back since the unlink, so the file written is
  // always a new one.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected(fmt::format("can't create {}: {}", tmp.string(), errno_text(errno)));
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
    // The reason is taken before unlink can overwrite errno.
    auto err = errno_text(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("can't write {}: {}", tmp.string(), err));
  }
  // release() hands the descriptor over, so UniqueFd won't close it a second time, even if this
  // close fails. The rename runs only after a good close.
  if (::close(fd.release()) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = errno_text(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("can't replace {}: {}", path.string(), err));
  }
  // The rename itself is durable only once the folder is flushed.
  auto parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::unexpected(fmt::format("not found: {}", path.string()));
    return std::unexpected(fmt::format("can't open {}: {}", path.string(), errno_text(errno)));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("can't read {}: {}", path.string(), errno_text(errno)));
    }
    if (n == 0) break;
    // Checked before appending, so `out` never passes the limit; a file of exactly max_bytes is
    // accepted.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return std::unexpected(fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    // For /a/b this tries /, /a and /a/b in turn; EEXIST covers the ones already there.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
  }
  struct stat st {};
  // EEXIST is also given for a plain file, hence this look. stat follows links, so a link to a
  // folder is accepted here, unlike in check_dir.
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("it is not a folder"));
  return {};
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno == ENOENT) {
    // Missing parents are made private too; existing ones are the user's and stay as they are.
    if (auto made = create_private_dirs(dir.parent_path()); !made) return made;
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
  }
  // errno is from the last mkdir, be it the first or the retry. EEXIST after the retry means the
  // name appeared in between, and it is checked like an older one.
  if (errno != EEXIST) return std::unexpected(errno_text(errno));
  return check_dir(dir);
}

std::expected<std::filesystem::path, std::string> data_dir_path() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::unexpected(std::string("neither XDG_DATA_HOME nor HOME is set"));
  return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
}

std::expected<std::filesystem::path, std::string> ensure_data_dir(const std::filesystem::path& dir) {
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(fmt::format("can't create {}: {}", dir.string(), ok.error()));
  return dir;
}

std::expected<std::filesystem::path, std::string> ensure_data_dir() {
  auto dir = data_dir_path();
  if (!dir) return dir;
  return ensure_data_dir(*dir);
}

}  // namespace vantrel
