#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs github_node_specs() { return {}; }

}  // namespace vantrel::nodes
