/*
 * Gives an empty set of specs for the Slack nodes.
 */
#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs slack_node_specs() { return {}; }

}  // namespace vantrel::nodes
