// The folder watcher: new (and optionally changed) files directly in a
// folder, each reported once it stopped changing between two checks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

inline constexpr std::size_t kFolderItemsPerCheck = 20;

struct NameFilter {
  std::string starts_with;  // trimmed, lower case
  std::string ends_with;    // trimmed, lower case
  std::string pattern;      // as typed
};
NameFilter read_name_filter(const Json& settings);

struct FileEntry {
  std::string name;   // shown: bytes that aren't UTF-8 become U+FFFD
  std::string bytes;  // the name on the disk
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // ms since 1970
};

// The folder's own regular files that pass the filter, sorted by name;
// partial downloads, temporary, hidden and lock files never count.
std::expected<std::vector<FileEntry>, std::error_code> list_matching_files(const std::filesystem::path& folder,
                                                                           const NameFilter& filter);

std::unique_ptr<NodeTrigger> folder_watch_trigger(const Json& settings, const TriggerContext& context);
std::vector<std::string> folder_watch_validate(const Json& settings);
std::expected<StepOutput, StepError> folder_watch_run(RunContext& context, const Json& settings, const Json& input);

}  // namespace vantrel::nodes
