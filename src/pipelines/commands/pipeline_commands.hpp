// The editor's commands over the stored pipelines: list, create, copy, save,
// switch on and off, delete and reorder; the permission review, the export
// preview and the suggestions switch.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/exchange/permission_lines.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel {

struct Pipelines;
namespace ai {
struct Ai;
}
namespace commands {
class CommandRegistry;
}

inline constexpr char kReviewPermissionsFirst[] = "Review what this pipeline may do first.";
inline constexpr char kSuggestionsOffKey[] = "suggestions/off";

// "Report copy", "Report copy 2"...: the first name no stored pipeline has,
// the base cut so the whole stays within 120 characters.
std::string copy_name(std::string_view source_name, const std::vector<std::string>& taken);

// The pipeline's lines, each marked new unless the user accepted its keys
// before; reads the accepted keys, accounts, e-mail lists and AI settings.
std::expected<std::vector<PermissionLine>, std::string> permission_lines_for(Pipelines& pipelines,
                                                                             const Workflow& workflow, ai::Ai& ai);

// A pipeline that was off and is stored on again: its timer-polled triggers
// forget what they saw, so what came meanwhile starts no run. Before the
// scheduler learns of it; once it has, a check of the pipeline follows.
std::expected<void, std::string> forget_on_switch_on(Pipelines& pipelines, const Workflow& workflow);

// True unless the user switched suggestions off; true when the store can't say.
bool suggestions_enabled(Pipelines& pipelines);

void bind_pipeline_commands(commands::CommandRegistry& registry);

}  // namespace vantrel
