#include "pipelines/nodes/builders.hpp"

namespace vantrel::nodes {

NodeSpecs gmail_node_specs() { return {}; }

}  // namespace vantrel::nodes
