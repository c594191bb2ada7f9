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

// Uses up the record of (run, node), whatever the outcome; answers what was undone.
std::expected<std::string, std::string> undo_step(UndoRecords& records, PipelineHost& host, std::string_view run_id,
                                                  std::string_view node_id);

void bind_undo_commands(commands::CommandRegistry& registry);

}  // namespace vantrel
