#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs gmail_node_specs() { return {}; }

}  // namespace vantrel::nodes
