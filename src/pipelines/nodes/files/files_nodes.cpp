/*
 * Supplies empty node spec lists for Drive and OneDrive, so neither adds any kinds.
 */
#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs drive_node_specs() { return {}; }
NodeSpecs onedrive_node_specs() { return {}; }

}  // namespace vantrel::nodes
