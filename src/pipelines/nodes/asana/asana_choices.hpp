// The request that lists an Asana setting's choices: workspaces, a
// workspace's projects, or a project's sections.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pipelines/kinds/requests.hpp"

namespace vantrel::nodes {

inline constexpr char kUnknownChoiceList[] = "Unknown list.";
inline constexpr char kChooseWorkspaceFirst[] = "Choose a workspace first.";
inline constexpr char kChooseProjectFirst[] = "Choose a project first.";

// `parent` is the workspace gid for "projects", the project gid for
// "sections"; it must be all digits, so it can't reach another path.
std::expected<HttpRequest, std::string> asana_choices(std::string_view what, std::string_view parent);

}  // namespace vantrel::nodes
