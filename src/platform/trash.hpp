// The desktop's Trash (the freedesktop trash in the data home): items go to
// its files/ folder beside an info/ record of where they came from, so a file
// manager or trash-cli can put them back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel::platform {

// $XDG_DATA_HOME/Trash, or ~/.local/share/Trash; none without a home.
std::optional<std::filesystem::path> home_trash_folder();

// The Path key of a .trashinfo: percent-encoded bytes, slashes kept.
std::string trash_info_path(std::string_view path);

struct TrashFailure {
  // `open`: the Trash's folders or the info record couldn't be made;
  // `move`: the item couldn't be moved there.
  enum class Stage { open, move } stage = Stage::open;
  std::error_code error;
};

struct Trashed {
  std::string name;             // its name in files/
  std::filesystem::path path;   // files/<name>
};

// Moves `item` into `trash`: the folders are made private (0700), the name
// is claimed by creating its .trashinfo exclusively, and `name_for(n)` gives
// the n-th name to try (n from 1). `move` moves without replacing; by default
// a rename on the same file system only. `deletion_date` is local time as
// "YYYY-MM-DDThh:mm:ss".
using TrashMove = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
std::expected<Trashed, TrashFailure> move_into_trash(const std::filesystem::path& trash,
                                                     const std::filesystem::path& item,
                                                     const std::function<std::string(std::uint64_t n)>& name_for,
                                                     std::string_view deletion_date, const TrashMove& move = {});

// A rename that never replaces what is at `to`.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vantrel::platform
