#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs notion_node_specs() { return {}; }
NodeSpecs notion_set_status_specs() { return {}; }

}  // namespace vantrel::nodes
