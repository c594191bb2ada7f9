/*
 * Supplies two empty spec lists, so neither function adds any kinds.
 */
#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs outlook_calendar_node_specs() { return {}; }
NodeSpecs todo_node_specs() { return {}; }

}  // namespace vantrel::nodes
