#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs mcp_tool_node_specs() { return {}; }

}  // namespace vantrel::nodes
