#include "pipelines/nodes/builders.hpp"

namespace vantrel::nodes {

NodeSpecs custom_node_specs() { return {}; }

}  // namespace vantrel::nodes
