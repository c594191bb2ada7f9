#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs linear_node_specs() { return {}; }
NodeSpecs linear_followup_node_specs() { return {}; }

}  // namespace vantrel::nodes
