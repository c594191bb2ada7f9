#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs web_node_specs() { return {}; }

}  // namespace vantrel::nodes
