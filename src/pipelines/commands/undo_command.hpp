// Taking back what a step changed on this computer: a written file goes to
// the desktop's Trash (where a file manager can restore it), a replaced
// clipboard text comes back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipelines/kinds/undo_records.hpp"

namespace vantrel {

class PipelineHost;
namespace commands {
class CommandRegistry;
}

// (node id, label) of the run's records, in the map's order.
std::vector<std::pair<std::string, std::string>> undo_entries_of_run(const UndoMap& records, std::string_view run_id);

// The freedesktop Trash's "files" and "info" folders under the data home
// ($XDG_DATA_HOME, or ~/.local/share); an error sentence without a home.
std::expected<std::filesystem::path, std::string> home_trash_folder();

// Moves the file into the Trash with its .trashinfo (the original path and
// `deleted_ms` as local time); answers the name it got there.
std::expected<std::string, std::string> move_to_trash(const std::filesystem::path& path, std::uint64_t deleted_ms);

// Uses up the record of (run, node), whatever the outcome; answers what was undone.
std::expected<std::string, std::string> undo_step(UndoRecords& records, PipelineHost& host, std::string_view run_id,
                                                  std::string_view node_id);

void bind_undo_commands(commands::CommandRegistry& registry);

}  // namespace vantrel
