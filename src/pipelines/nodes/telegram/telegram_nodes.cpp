#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs telegram_node_specs() { return {}; }

}  // namespace vantrel::nodes
