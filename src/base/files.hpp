// Files of the data folder: private, written whole and atomically.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace vantrel {

inline constexpr char kAppIdentifier[] = "app.vantrel";

// Closes its file descriptor when it goes; negative means none.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the one held and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Writes all of `bytes`, going on after interruptions; false with errno set.
bool write_all(int fd, std::string_view bytes);

// Writes `bytes` to "<path>.tmp" (mode 0600), flushes it to disk and renames it
// over `path`, so a reader sees the old file or the new one, never a mix.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file of at most `max_bytes`; a missing file is an error whose
// text starts with "not found".
std::expected<std::string, std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Creates every missing folder of `dir` with mode 0700; folders that exist
// are left as they are. The error is the reason alone.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

// Creates `dir` (and missing parents) with mode 0700, or checks an existing one:
// a symbolic link, a non-folder or a folder owned by another user is refused;
// a folder of ours with wider rights is narrowed to 0700. The error is the
// reason alone, without the path.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

// "$XDG_DATA_HOME/app.vantrel", or "$HOME/.local/share/app.vantrel" when
// XDG_DATA_HOME is unset, empty or not absolute. Not created.
std::expected<std::filesystem::path, std::string> data_dir_path();

// `dir` created or checked as ensure_private_dir does; the error is
// "can't create <dir>: <reason>".
std::expected<std::filesystem::path, std::string> ensure_data_dir(const std::filesystem::path& dir);
// The data folder, the same way; or why there is no path.
std::expected<std::filesystem::path, std::string> ensure_data_dir();

}  // namespace vantrel
