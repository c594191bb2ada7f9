// The copy of Vantrel that the user installed from the release tarball, and
// replacing it with a newer one: unpacked beside it, then swapped in whole.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vantrel {

// The release tarball carries this file; a copy from a package or a build tree doesn't.
inline constexpr char kInstallMarker[] = "vantrel-user-install";
inline constexpr char kProgramFile[] = "vantrel";
inline constexpr char kStagingPrefix[] = ".vantrel-update-";

// Descriptions that follow "The update couldn't be installed: ".
inline constexpr char kStagingFailed[] = "couldn't make a folder beside the installed copy ({}).";
inline constexpr char kArchiveUnreadable[] = "its archive can't be read ({}).";
inline constexpr char kArchiveNotPlain[] =
    "its archive holds a link or special file ({}), and an update may hold only files and folders.";
inline constexpr char kArchiveOutside[] = "its archive holds a path that leads outside its folder ({}).";
inline constexpr char kUnpackFailed[] = "couldn't unpack it ({}).";
inline constexpr char kArchiveIncomplete[] = "its archive doesn't hold the program and the install marker.";
inline constexpr char kSwapFailed[] = "couldn't put the new copy in place ({}).";

// The folder holds the marker, and it and its parent are folders of this
// user that it may write to.
bool is_user_install(const std::filesystem::path& dir);

// A private folder beside the install (same file system, so the swap is one
// rename); removed with everything in it when this goes.
class UpdateStaging {
 public:
  static std::expected<UpdateStaging, std::string> make(const std::filesystem::path& install_dir);
  UpdateStaging(UpdateStaging&& other) noexcept;
  UpdateStaging& operator=(UpdateStaging&&) = delete;
  ~UpdateStaging();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit UpdateStaging(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Unpacks a tar archive (plain, gzip, xz or zstd) into `into`, a folder made
// here: regular files and folders only, every path inside `into`.
std::expected<void, std::string> unpack_update(const std::filesystem::path& archive, const std::filesystem::path& into);

// Checks that `unpacked` holds the program and the marker, gives it the
// install's permissions and exchanges the two folders in one step.
std::expected<void, std::string> swap_in(const std::filesystem::path& unpacked,
                                         const std::filesystem::path& install_dir);

}  // namespace vantrel
