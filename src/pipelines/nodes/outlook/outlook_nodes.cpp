#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs outlook_mail_node_specs() { return {}; }

}  // namespace vantrel::nodes
