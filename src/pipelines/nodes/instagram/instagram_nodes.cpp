#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs instagram_node_specs() { return {}; }

}  // namespace vantrel::nodes
