// Saving a pipeline to a file the user picks, and the pieces the export
// preview shares with it.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/exchange/export.hpp"

namespace vantrel {

struct Pipelines;
namespace commands {
class CommandRegistry;
}
namespace platform {
class FileDialogs;
}

inline constexpr char kExportProgramVersion[] = "0.1.1";

// A kept setting the user unticked in the preview: reset in the file only.
struct SettingPair {
  std::string node;
  std::string key;
  bool operator==(const SettingPair&) const = default;
};
// The "setting pairs" record: an array of [node id, setting key] pairs.
std::expected<std::vector<SettingPair>, std::string> read_setting_pairs(const Json& value);

// Reads the pipeline, the credentials' origins and the feeds and tags, then
// builds the file. "That pipeline no longer exists." for a deleted one.
std::expected<PipelineExport, std::string> export_pipeline_of(const Pipelines& state, std::string_view workflow_id);

// The preview's members, compact, appended to an object being written.
void write_slots(std::string& out, const std::vector<Slot>& slots);
void write_feed_labels(std::string& out, const std::map<std::string, NodeLabels>& labels);

// "<name made safe>.vantrel-pipeline.json"; "pipeline" stands in for a name
// with nothing left.
std::string suggested_file_name(std::string_view pipeline_name);

// Builds the file, asks where to save it (waiting on this thread while the
// main loop runs the dialog) and writes it: the chosen path, or none when
// the user cancelled. `ask` runs the dialog on the main thread.
using AskSavePath = std::function<std::optional<std::filesystem::path>(const std::string& suggested_name)>;
std::expected<std::optional<std::string>, std::string> export_pipeline_to_file(const Pipelines& state,
                                                                               std::string_view workflow_id,
                                                                               const std::vector<SettingPair>& clear,
                                                                               const AskSavePath& ask);

// pipelines_export_save and its "setting pairs" record.
void bind_export_commands(commands::CommandRegistry& registry);

}  // namespace vantrel
