/*
 * Watches one folder by listing it anew at each check and comparing the result with what earlier
 * checks saw. list_matching_files does the listing and filtering for both the trigger and the run
 * function; the trigger alone keeps state between checks. A file found waits until a second check
 * sees it unchanged, then becomes an item that folder_watch_run passes on. Run without an item,
 * the step lists the folder itself and takes the most recently modified file.
 */
#include "pipelines/nodes/local/folder_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/file_helpers.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/local/file_steps.hpp"

namespace vantrel::nodes {
namespace {

namespace fs = std::filesystem;

// A missing setting and one that isn't text both read as empty, so callers need no separate case
// for them.
std::string text_setting(const Json& settings, std::string_view key) {
  const Json* value = find_member(settings, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

fs::path folder_of(const Json& settings) { return expand_home_path(text_setting(settings, "folder")); }

// Looks at the last extension only, in any case: "film.mkv.PART" is left out, while a file named
// just "part" counts.
bool is_partial_or_temporary(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = ascii_lower(name.substr(dot + 1));
  return ext == "tmp" || ext == "part" || ext == "partial" || ext == "download" || ext == "crdownload";
}

using Numbers = std::pair<std::uint64_t, std::uint64_t>;  // size, modified

// known_ holds the size and time each file had at the start or when last reported; pending_ holds
// those awaiting a second look. A new file seen with 500 bytes, then 900, then 900 again with the
// same time is reported at the third check.
class FolderWatchTrigger final : public NodeTrigger {
 public:
  FolderWatchTrigger(fs::path folder, NameFilter filter, bool report_changes)
      : folder_(std::move(folder)), filter_(std::move(filter)), report_changes_(report_changes) {
    // What is there when the step is switched on doesn't count.
    if (auto listed = list_matching_files(folder_, filter_)) {
      for (const auto& entry : *listed) known_[entry.bytes] = {entry.size, entry.modified};
    }
  }

  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override {
    auto listed = list_matching_files(folder_, filter_);
    if (!listed) {
      // Logged once per stretch of failures, though each failed check still returns the error. The
      // next listing that works arms the message again.
      if (!error_reported_) {
        diag("pipelines", fmt::format("can't read {}: {}", folder_.string(), listed.error().message()));
        error_reported_ = true;
      }
      return std::unexpected(step_problem(fmt::format("Can't read {}: {}", folder_.string(), listed.error().message())));
    }
    error_reported_ = false;
    std::map<std::string, bool> present;
    for (const auto& entry : *listed) present[entry.bytes] = true;
    // A name that is gone is forgotten, so a file made under it later counts as new. A failed
    // listing returns before this point and forgets nothing.
    std::erase_if(known_, [&](const auto& item) { return !present.contains(item.first); });
    std::erase_if(pending_, [&](const auto& item) { return !present.contains(item.first); });

    std::vector<Json> items;
    for (const auto& entry : *listed) {
      const Numbers numbers{entry.size, entry.modified};
      const char* kind = "new";
      if (auto known = known_.find(entry.bytes); known != known_.end()) {
        // A known file goes on only when changes are wanted and its size or time differs from what
        // was last reported.
        if (!report_changes_ || known->second == numbers) continue;
        kind = "changed";
      }
      // Reported only once two checks in a row saw the same size and time.
      if (auto pending = pending_.find(entry.bytes); pending != pending_.end() && pending->second == numbers) {
        // Past the limit a file keeps its pending entry and is reported by a later check: of 25
        // ready files, 20 go now and 5 next time if they stay unchanged. The loop goes on so that
        // the remaining files still get their numbers noted.
        if (items.size() >= kFolderItemsPerCheck) continue;
        pending_.erase(pending);
        // Later changes are measured against the numbers reported here.
        known_[entry.bytes] = numbers;
        items.push_back(file_record_json(file_fields(folder_ / entry.bytes, entry.size, kind, at_ms)));
        continue;
      }
      // A first sighting, or a file still changing: the new numbers replace the old and the wait
      // starts over.
      pending_[entry.bytes] = numbers;
    }
    return items;
  }

 private:
  fs::path folder_;
  NameFilter filter_;
  bool report_changes_;
  // By the name on the disk: two names that show alike are two files.
  std::map<std::string, Numbers> known_;
  std::map<std::string, Numbers> pending_;
  bool error_reported_ = false;
};

}  // namespace

NameFilter read_name_filter(const Json& settings) {
  auto lowered = [&](std::string_view key) {
    return unicode_lower(trim_unicode_space(text_setting(settings, key)));
  };
  // The first two must be lower case because list_matching_files lowers only the file's name
  // before comparing. The pattern is handed on as typed.
  return {lowered("startsWith"), lowered("endsWith"), text_setting(settings, "pattern")};
}

std::expected<std::vector<FileEntry>, std::error_code> list_matching_files(const fs::path& folder,
                                                                           const NameFilter& filter) {
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (!dir) return std::unexpected(std::error_code(errno, std::system_category()));
  std::vector<FileEntry> entries;
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view raw = item->d_name;
    if (raw.starts_with('.') || raw.starts_with("~$") || is_partial_or_temporary(raw)) continue;
    std::string name = to_valid_utf8(raw);
    const std::string lower = unicode_lower(name);
    // An empty start or end matches each name, so a filter left blank lets everything through.
    if (!lower.starts_with(filter.starts_with) || !lower.ends_with(filter.ends_with)) continue;
    if (!matches_name_patterns(filter.pattern, name)) continue;
    struct stat st;
    // Asks by the raw name within the open folder, as the shown name may differ from the one on
    // the disk. Links aren't followed and so don't count; a file removed since it was listed is
    // skipped.
    if (::fstatat(::dirfd(dir.get()), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    // The raw name is copied because the next readdir may overwrite the buffer it points into.
    entries.push_back(
        {std::move(name), std::string(raw), static_cast<std::uint64_t>(st.st_size), file_time_ms(st.st_mtim)});
  }
  std::sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) {
    // Names that differ only in broken bytes can look the same, so size, time and finally the raw
    // bytes settle their order.
    return std::tie(a.name, a.size, a.modified, a.bytes) < std::tie(b.name, b.size, b.modified, b.bytes);
  });
  return entries;
}

std::unique_ptr<NodeTrigger> folder_watch_trigger(const Json& settings, const TriggerContext&) {
  return std::make_unique<FolderWatchTrigger>(folder_of(settings), read_name_filter(settings),
                                              text_setting(settings, "events") == "new_or_changed");
}

std::vector<std::string> folder_watch_validate(const Json& settings) {
  const std::string typed = text_setting(settings, "folder");
  // A folder not filled in yet gives no message here.
  if (trim_unicode_space(typed).empty()) return {};
  std::error_code error;
  // The form with an error code doesn't throw; a path that can't be looked at counts as not a
  // folder.
  if (fs::is_directory(expand_home_path(typed), error)) return {};
  return {typed + " isn't a folder on this computer"};
}

std::expected<StepOutput, StepError> folder_watch_run(RunContext& context, const Json& settings, const Json& input) {
  // An item from the trigger goes through untouched; only a run with null input looks at the
  // folder.
  if (!input.is_null()) return StepOutput{StepOutput::Output{input}};
  const fs::path folder = folder_of(settings);
  auto listed = list_matching_files(folder, read_name_filter(settings));
  if (!listed) return std::unexpected(step_problem("Can't read the folder: " + listed.error().message()));
  if (listed->empty()) return std::unexpected(step_problem("The folder has no matching files to try this with."));
  const FileEntry* latest = &listed->front();
  for (const auto& entry : *listed) {
    // With equal times the later name wins: a at 100, b at 300 and c at 300 give c.
    if (entry.modified >= latest->modified) latest = &entry;
  }
  return StepOutput{StepOutput::Output{
      file_record_json(file_fields(folder / latest->bytes, latest->size, "existing", context.attempt_ms))}};
}

}  // namespace vantrel::nodes
