#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs logic_node_specs() { return {}; }

}  // namespace vantrel::nodes
