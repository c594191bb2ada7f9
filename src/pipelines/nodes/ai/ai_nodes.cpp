#include "pipelines/nodes/builders.hpp"

namespace vantrel::nodes {

NodeSpecs ai_node_specs() { return {}; }
NodeSpecs translate_node_specs() { return {}; }
NodeSpecs cloud_ai_node_specs() { return {}; }

}  // namespace vantrel::nodes
