#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs custom_node_specs() { return {}; }

}  // namespace vantrel::nodes
