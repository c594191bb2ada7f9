#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs followup_node_specs(std::string_view) { return {}; }

}  // namespace vantrel::nodes
