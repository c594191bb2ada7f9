// A pipeline file made into a draft: nothing in it is trusted. Every node gets
// a new id, kinds and settings come from this program's catalogue, the
// sender's accounts and picks stay behind, texts are cut and positions
// clamped; what could not come along becomes a note for the user.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pipelines/exchange/drafts.hpp"
#include "pipelines/kinds/catalogue.hpp"

namespace vantrel {

struct Pipelines;
namespace commands {
class CommandRegistry;
}

inline constexpr char kImportTooBig[] = "That file is too big to be a Vantrel pipeline (over 1 MB).";
inline constexpr char kImportNotJson[] = "That file isn't a Vantrel pipeline (not JSON).";
inline constexpr char kImportNotPipeline[] = "That file isn't a Vantrel pipeline.";
inline constexpr char kImportNoVersion[] = "That pipeline file has no version.";
inline constexpr char kImportNewer[] =
    "This pipeline was made by a newer Vantrel (file version {}). Update Vantrel to open it.";
inline constexpr char kImportDamaged[] = "That pipeline file is damaged ({}).";
inline constexpr char kImportTooManyNodes[] = "A pipeline can have at most {} nodes.";
inline constexpr char kImportNotText[] = "That file isn't a Vantrel pipeline (not text).";
inline constexpr char kImportedPipelineName[] = "Imported pipeline";
inline constexpr double kMaxImportedPosition = 1'000'000;

// Reads the catalogue only: no store, no lock. The draft's feed labels stay
// empty for an AI app's proposal, whose boxes and MCP slots are added instead.
std::expected<PendingDraft, std::string> import_pipeline_file(std::string_view text, std::size_t node_limit,
                                                              bool from_ai_app, const nodes::NodeCatalogue& catalogue);
// The same for a file's document, read already (its size checked by the caller).
std::expected<PendingDraft, std::string> import_pipeline_document(const Json& document, std::size_t node_limit,
                                                                  bool from_ai_app,
                                                                  const nodes::NodeCatalogue& catalogue);

// The file's text, read once through one descriptor and never past the size
// limit: "Couldn't read <path>: <why>", the too-big or the not-text sentence.
std::expected<std::string, std::string> read_pipeline_path(const std::filesystem::path& path);

// Asks for a file, imports it and keeps the draft: its JSON, or none when
// the user cancelled. `ask` runs the open dialog.
using AskOpenPath = std::function<std::optional<std::filesystem::path>()>;
std::expected<std::optional<std::string>, std::string> import_pipeline_from_file(Pipelines& pipelines,
                                                                                 const AskOpenPath& ask);

void bind_import_command(commands::CommandRegistry& registry);

}  // namespace vantrel
