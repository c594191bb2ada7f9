/*
 * Both spec lists are empty here, so callers get no kinds.
 */
#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs jira_node_specs() { return {}; }
NodeSpecs jira_set_status_specs() { return {}; }

}  // namespace vantrel::nodes
