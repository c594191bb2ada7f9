#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs x_node_specs() { return {}; }

}  // namespace vantrel::nodes
