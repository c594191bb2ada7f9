#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs azure_node_specs() { return {}; }
NodeSpecs aws_node_specs() { return {}; }
NodeSpecs registry_node_specs() { return {}; }

}  // namespace vantrel::nodes
