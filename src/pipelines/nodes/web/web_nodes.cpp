#include "pipelines/nodes/builders.hpp"

namespace vantrel::nodes {

NodeSpecs web_node_specs() { return {}; }

}  // namespace vantrel::nodes
