/*
 * Measures the cache folders named in a fixed table and moves a given folder to the Trash.
 * cache_sizes walks the table, lets measure_cache check each folder and dir_size add up its files,
 * and keeps the list in the memo of Actions for later calls. Which program is using a cache is
 * worked out anew on each call, even when the sizes come from the memo. trash_cache_folder works
 * apart from the memo: it measures the folder again under its own budget, then hands it to the
 * platform's trash code.
 */
#include "actions/caches.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "actions/actions.hpp"
#include "base/files.hpp"
#include "base/thread.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/trash.hpp"

namespace vantrel::actions {
namespace {

namespace fs = std::filesystem;

// Built on first use and kept for the rest of the run, so the pointers from catalogue_row and the
// span from cache_catalogue stay valid.
const std::vector<CatalogueEntry>& catalogue_rows() {
  static const std::vector<CatalogueEntry> rows = {
      {"pip", "pip download cache", "pip", CacheBase::cache_home, "pip", {"pip", "pip3"}},
      {"npm", "npm package cache", "npm", CacheBase::home, ".npm/_cacache", {"npm"}},
      {"yarn", "Yarn package cache", "Yarn", CacheBase::cache_home, "yarn", {"yarn"}},
      {"go-build", "Go build cache", "Go", CacheBase::cache_home, "go-build", {"go"}},
      {"gradle", "Gradle cache", "Gradle", CacheBase::home, ".gradle/caches", {"java"}},
      {"chrome", "Google Chrome web cache", "Chrome", CacheBase::cache_home, "google-chrome", {"chrome"}},
      {"chromium", "Chromium web cache", "Chromium", CacheBase::cache_home, "chromium", {"chromium"}},
      {"firefox", "Firefox web cache", "Firefox", CacheBase::cache_home, "mozilla/firefox", {"firefox", "firefox-esr"}},
      {"spotify", "Spotify cache", "Spotify", CacheBase::cache_home, "spotify", {"spotify"}},
  };
  return rows;
}

fs::path row_path(const CatalogueEntry& row, const CacheFolders& folders) {
  return (row.base == CacheBase::home ? folders.home : folders.cache_home) / row.folder;
}

// Local time of `ms` through strftime.
std::string local_stamp(std::uint64_t ms, const char* format) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  if (!::localtime_r(&seconds, &parts)) return std::to_string(ms);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, format, &parts);
  // strftime gives 0 when the text doesn't fit, and the buffer can't be used then, so the plain
  // milliseconds stand in.
  return n == 0 ? std::to_string(ms) : std::string(text, n);
}

}  // namespace

std::span<const CatalogueEntry> cache_catalogue() { return catalogue_rows(); }

const CatalogueEntry* catalogue_row(std::string_view id) {
  for (const auto& row : catalogue_rows()) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

CacheFolders cache_folders(const fs::path& home) {
  auto cache = platform::cache_home();
  return {home, cache ? *cache : home / ".cache"};
}

// The order of `programs` decides, not that of `running`: with both pip3 and pip running, the pip
// row reports "pip".
std::optional<std::string> first_running_user(std::span<const std::string_view> programs,
                                              std::span<const std::string> running) {
  for (std::string_view program : programs) {
    if (std::find(running.begin(), running.end(), program) != running.end()) return std::string(program);
  }
  return std::nullopt;
}

namespace {

// One folder's regular files added to `bytes`, its folders to `folders`.
void read_cache_folder(const std::string& path, std::vector<std::string>& folders, std::uint64_t& bytes) {
  // O_NOFOLLOW makes the open fail if the folder has become a link since it was listed. A folder
  // that can't be opened adds nothing and doesn't set `truncated`.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // On success the stream owns the descriptor and closedir closes it too; only after a failure
  // must it be closed by hand.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The entry's own status: a link is never followed, whatever it names.
    if (entry->d_type == DT_LNK) continue;
    if (entry->d_type == DT_DIR) {
      folders.push_back(path + "/" + entry->d_name);
      continue;
    }
    // Reached by regular files, whose length is needed, and by entries whose type the file system
    // didn't tell. The latter may still prove to be folders, hence the second folder check below.
    struct stat st;
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      bytes += static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      folders.push_back(path + "/" + entry->d_name);
    }
  }
  ::closedir(dir);
}

// Folders read by one thread before the rest is shared: a small tree never
// starts a thread, and its clock readings keep their order.
constexpr int kFoldersWalkedAlone = 64;
constexpr unsigned kMostWalkers = 4;

}  // namespace

// Walks with an explicit stack instead of recursion, first alone and then, if folders are left
// after 64, with helper threads that run the same loop.
DirSize dir_size(const fs::path& folder, std::chrono::milliseconds budget, const Clock& clock) {
  const auto deadline = clock.monotonic() + budget;
  std::vector<std::string> stack{folder.native()};
  DirSize size;
  for (int walked = 0; !stack.empty() && walked < kFoldersWalkedAlone; ++walked) {
    std::string path = std::move(stack.back());
    stack.pop_back();
    // The clock is read between folders, not inside one, so a single huge folder can overrun the
    // budget. The bytes counted so far are returned as a lower bound.
    if (clock.monotonic() >= deadline) {
      size.truncated = true;
      return size;
    }
    read_cache_folder(path, stack, size.bytes);
  }
  if (stack.empty()) return size;

  // A big cache (a browser's, npm's): the kernel's stat of each file is
  // nearly all the time, so a few threads share the folders left.
  std::mutex lock;
  std::condition_variable changed;
  // Walkers now reading a folder. An empty stack alone doesn't mean the end, since a busy walker
  // may still bring subfolders; the walk is over when the stack is empty and this is 0.
  int busy = 0;
  const auto walk = [&] {
    std::vector<std::string> found;
    std::uint64_t bytes = 0;
    std::unique_lock held(lock);
    for (;;) {
      changed.wait(held, [&] { return !stack.empty() || busy == 0; });
      if (stack.empty()) break;
      std::string path = std::move(stack.back());
      stack.pop_back();
      ++busy;
      // The disk is read without the lock, into this walker's own `found` and `bytes`; otherwise
      // the walkers would take turns.
      held.unlock();
      const bool late = clock.monotonic() >= deadline;
      if (!late) read_cache_folder(path, found, bytes);
      held.lock();
      --busy;
      if (late) {
        size.truncated = true;
        // Dropping the folders left lets the others finish. One still reading may push more, but
        // whoever takes those finds the deadline passed as well and clears them again.
        stack.clear();
      }
      // Pushed under the same hold of the lock that lowered `busy`, so no walker can see an empty
      // stack and 0 busy while subfolders are still to come.
      for (auto& next : found) stack.push_back(std::move(next));
      found.clear();
      changed.notify_all();
    }
    // The loop is left with the lock held, so the walkers' sums can't collide here.
    size.bytes += bytes;
  };
  // The calling thread is one of the walkers: with 8 usable cores the clamp gives 4, and the loop
  // from 1 starts 3 helpers.
  const unsigned walkers = std::clamp(usable_cores(), 1u, kMostWalkers);
  std::vector<std::jthread> helpers;
  for (unsigned i = 1; i < walkers; ++i) {
    try {
      helpers.emplace_back(walk);
    } catch (const std::system_error&) {
      break;  // no thread to spare: this one walks alone
    }
  }
  walk();
  // Destroying a jthread joins it. This must come before `size` is returned, as the helpers write
  // to it.
  helpers.clear();
  return size;
}

std::optional<CacheEntry> measure_cache(const CatalogueEntry& row, const CacheFolders& folders,
                                        std::span<const std::string> running, const Clock& clock) {
  const fs::path path = row_path(row, folders);
  struct stat st;
  // lstat looks at the path itself, so a cache folder that is a link counts as no cache.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const DirSize size = dir_size(path, kMeasureBudget, clock);
  return CacheEntry{path.native(),          first_running_user(row.programs, running),
                    std::string(row.id),    std::string(row.label),
                    std::string(row.owner), size.bytes,
                    size.truncated};
}

std::vector<CacheEntry> cache_sizes(Actions& actions, const CacheFolders& folders,
                                    std::span<const std::string> running, Clock& clock) {
  std::optional<std::vector<CacheEntry>> list;
  {
    // The lock is held only to copy the list, not while measuring, so a slow walk doesn't block
    // other callers; two of them may then measure at once, and the later result is kept.
    auto memo = actions.cache_memo.lock();
    if (!memo.poisoned() && *memo && clock.monotonic() - (*memo)->first < kCachesKept) list = (*memo)->second;
  }
  if (!list) {
    std::vector<CacheEntry> measured;
    try {
      for (const auto& row : catalogue_rows()) {
        if (auto entry = measure_cache(row, folders, running, clock)) measured.push_back(std::move(*entry));
      }
    } catch (const std::exception&) {
      measured.clear();
    }
    auto memo = actions.cache_memo.lock();
    if (!memo.poisoned()) *memo = std::pair(clock.monotonic(), measured);
    list = std::move(measured);
  }
  // A kept list can be almost 300 s old, and programs start and quit meanwhile, so its `in_use_by`
  // is overwritten from the current names.
  for (auto& entry : *list) {
    const CatalogueEntry* row = catalogue_row(entry.cache_id);
    entry.in_use_by = row ? first_running_user(row->programs, running) : std::nullopt;
  }
  return std::move(*list);
}

std::expected<TrashedCache, std::string> trash_cache_folder(const fs::path& folder, std::string_view label,
                                                            const Clock& clock) {
  const DirSize size = dir_size(folder, kClearBudget, clock);
  const std::uint64_t now = clock.now_ms();
  const std::string stamp = local_stamp(now, "%Y-%m-%d %H.%M.%S");
  struct stat st;
  // Checked after measuring, which may take seconds in which the folder can vanish or be replaced
  // by a link.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(std::string(kCacheGone));
  auto trash = platform::home_trash_folder();
  if (!trash) return std::unexpected(fmt::format(fmt::runtime(kCantOpenTrash), kNoTrashFolder));
  std::string name = fmt::format("{} (Vantrel {})", label, stamp);
  // The label and stamp become a single file name, in which a slash would be read as a folder
  // separator.
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '/' || c == ':'; }, '-');
  // The trash code asks for a name by attempt number: 1 gives the plain name, 2 the name with " 2"
  // added. The deletion time comes from the same `now` as the stamp, so the two agree.
  auto moved = platform::move_into_trash(
      *trash, folder, [&](std::uint64_t n) { return n <= 1 ? name : fmt::format("{} {}", name, n); },
      local_stamp(now, "%Y-%m-%dT%H:%M:%S"));
  if (!moved) {
    const char* text = moved.error().stage == platform::TrashFailure::Stage::open ? kCantOpenTrash
                                                                                   : kCouldntMoveToTrash;
    return std::unexpected(fmt::format(fmt::runtime(text), moved.error().error.message()));
  }
  return TrashedCache{folder.native(), moved->path.native(), size.bytes, size.truncated};
}

}  // namespace vantrel::actions
