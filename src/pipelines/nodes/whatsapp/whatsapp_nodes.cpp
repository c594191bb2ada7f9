#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs whatsapp_node_specs() { return {}; }

}  // namespace vantrel::nodes
