#include <array>
#include <utility>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/nodes/followup/followup_services.hpp"
#include "pipelines/nodes/todoist/todoist_operations.hpp"

namespace vantrel::nodes {
namespace {

// The follow-up kinds the catalogue builds in a step of their own, by
// service id, each with the validate its service owns.
constexpr std::array<std::pair<std::string_view, NodeSpecs (*)()>, 1> kFollowupKinds = {{
    {"todoist", [] { return todoist_followup_kinds(todoist_followup_validate); }},
}};

}  // namespace

NodeSpecs followup_node_specs(std::string_view service) {
  for (const auto& [id, build] : kFollowupKinds) {
    if (id == service) return build();
  }
  return {};
}

}  // namespace vantrel::nodes
