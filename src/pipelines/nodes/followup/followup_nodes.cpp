#include <utility>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/nodes/followup/followup_services.hpp"
#include "pipelines/nodes/jira/jira_operations.hpp"

namespace vantrel::nodes {
namespace {

// The follow-up kinds of the services whose catalogue step asks by id, each
// built with the validate operation its service owns.
constexpr std::pair<std::string_view, NodeSpecs (*)()> kFollowupBuilders[] = {
    {"jira", [] { return jira_followup_kinds(jira_followup_validate); }},
};

}  // namespace

NodeSpecs followup_node_specs(std::string_view service) {
  for (const auto& [id, build] : kFollowupBuilders) {
    if (id == service) return build();
  }
  return {};
}

}  // namespace vantrel::nodes
