// The rules behind the permission lines: what each step of a pipeline may do,
// in plain words, with the stable keys the user accepts. Pure functions of
// the catalogue, the graph and the lookups the caller gives.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "pipelines/exchange/permission_lines.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel {

// Lines by (class, text), as the list is ordered.
using PermissionLineMap = std::map<std::pair<PermissionClass, std::string>, PermissionLine>;

// Adds the key to the line (class, text), making the line when it is new;
// a key already on the line is not added again.
void add_permission(PermissionLineMap& lines, PermissionClass permission_class, const std::string& text,
                    const std::string& key);

// Every step's lines, ordered by class then text; a key outside `accepted`
// makes its line new. Never fails: a missing setting reads as the empty text.
std::vector<PermissionLine> pipeline_permissions(const nodes::NodeCatalogue& catalogue, const Workflow& workflow,
                                                 const PermissionContext& context,
                                                 const std::vector<std::string>& accepted);

// Fills the pipeline commands' slot with the rules above over the catalogue.
void install_pipeline_permissions();

// Whether the step asks the user before it acts; none when its kind has no
// "confirm" setting.
std::optional<bool> asks_first(const nodes::NodeSpec& kind, const Json& config);
// The app a machine-monitor trigger watches (trimmed, case kept); none for
// the whole computer or another type.
std::optional<std::string> monitor_trigger_app(std::string_view type_id, const Json& config);
// The trimmed "folder" setting.
std::string folder_setting(const Json& config);
// The folder as shown: "~/…" inside the home folder, "a folder" when empty.
std::string folder_label(std::string_view path);
// 16 hex digits over the script and its file access.
std::string custom_script_hash(const Json& config);

}  // namespace vantrel
