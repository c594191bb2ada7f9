/*
 * Returns an empty set, so no node specs come from here.
 */
#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs discord_node_specs() { return {}; }

}  // namespace vantrel::nodes
