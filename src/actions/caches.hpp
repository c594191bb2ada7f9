// The cache catalogue: folders that developer tools, package managers and
// browsers fill and rebuild by themselves, measured within a time budget and,
// on the user's approval, moved to the Trash under a dated name.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace vantrel::actions {

struct Actions;

inline constexpr char kCacheGone[] = "the cache folder isn't there any more";
inline constexpr char kCantOpenTrash[] = "can't open the Trash: {}";
inline constexpr char kCouldntMoveToTrash[] = "couldn't move it to the Trash: {}";
inline constexpr char kNoTrashFolder[] = "no home folder";
inline constexpr std::chrono::milliseconds kMeasureBudget{1500};
inline constexpr std::chrono::milliseconds kClearBudget{3000};
inline constexpr std::chrono::seconds kCachesKept{300};

// Where a row's folder lies: the cache home ($XDG_CACHE_HOME or ~/.cache) or
// the home folder itself.
enum class CacheBase { cache_home, home };

struct CatalogueEntry {
  std::string_view id;
  std::string_view label;
  std::string_view owner;
  CacheBase base;
  std::string_view folder;
  std::vector<std::string_view> programs;
};

// The rows in the order they are measured.
std::span<const CatalogueEntry> cache_catalogue();
const CatalogueEntry* catalogue_row(std::string_view id);

struct CacheEntry {
  std::string path;
  std::optional<std::string> in_use_by;
  std::string cache_id;
  std::string label;
  std::string owner;
  std::uint64_t bytes = 0;
  bool truncated = false;
  bool operator==(const CacheEntry&) const = default;
};

struct CacheFolders {
  std::filesystem::path home;
  std::filesystem::path cache_home;
};
// The home folder given, and the cache home from the environment.
CacheFolders cache_folders(const std::filesystem::path& home);

// The first of the row's programs among the running names (exactly).
std::optional<std::string> first_running_user(std::span<const std::string_view> programs,
                                              std::span<const std::string> running);

struct DirSize {
  std::uint64_t bytes = 0;
  bool truncated = false;
};
// Regular files' lengths under `folder`, links never followed; stops with
// `truncated` once `budget` of the clock's time has passed.
DirSize dir_size(const std::filesystem::path& folder, std::chrono::milliseconds budget, const Clock& clock);

// The row's folder measured, or none when it isn't a folder (links included).
std::optional<CacheEntry> measure_cache(const CatalogueEntry& row, const CacheFolders& folders,
                                        std::span<const std::string> running, const Clock& clock);

// Every existing cache of the catalogue, measured again when the kept list
// is 300 s old; `in_use_by` always from `running`.
std::vector<CacheEntry> cache_sizes(Actions& actions, const CacheFolders& folders,
                                    std::span<const std::string> running, Clock& clock);

struct TrashedCache {
  std::string from;
  std::string to;
  std::uint64_t bytes = 0;
  bool truncated = false;
};
// Moves the folder into the Trash as "<label> (Vantrel <stamp>)", " 2", " 3" …
std::expected<TrashedCache, std::string> trash_cache_folder(const std::filesystem::path& folder,
                                                            std::string_view label, const Clock& clock);

}  // namespace vantrel::actions
