#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs trello_node_specs() { return {}; }
NodeSpecs trello_followup_node_specs() { return {}; }

}  // namespace vantrel::nodes
