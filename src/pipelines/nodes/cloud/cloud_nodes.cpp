/*
 * Gives an empty list of node kinds, so it adds nothing to the list it is joined to.
 */
#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs registry_node_specs() { return {}; }

}  // namespace vantrel::nodes
