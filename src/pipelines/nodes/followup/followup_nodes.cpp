#include <array>
#include <utility>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/nodes/asana/asana_operations.hpp"
#include "pipelines/nodes/followup/followup_services.hpp"
#include "pipelines/nodes/jira/jira_operations.hpp"
#include "pipelines/nodes/notion/notion_operations.hpp"
#include "pipelines/nodes/todoist/todoist_operations.hpp"

namespace vantrel::nodes {
namespace {

// The follow-up kinds the catalogue builds, by service id, each with the
// validates its service owns. A service not listed has none yet.
constexpr std::array<std::pair<std::string_view, NodeSpecs (*)()>, 4> kFollowupBuilders = {{
    {"asana", [] { return asana_followup_kinds(asana_followup_validate); }},
    {"jira", [] { return jira_followup_kinds(jira_followup_validate); }},
    {"notion",
     [] { return notion_followup_kinds(notion_followup_validate, notion_past_due_validate, notion_done_validate); }},
    {"todoist", [] { return todoist_followup_kinds(todoist_followup_validate); }},
}};

}  // namespace

NodeSpecs followup_node_specs(std::string_view service) {
  for (const auto& [id, build] : kFollowupBuilders) {
    if (id == service) return build();
  }
  return {};
}

}  // namespace vantrel::nodes
