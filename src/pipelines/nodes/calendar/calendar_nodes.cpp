#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

NodeSpecs calendar_trigger_node_specs() { return {}; }
NodeSpecs calendar_starting_soon_node_specs() { return {}; }
NodeSpecs create_event_node_specs() { return {}; }
NodeSpecs find_free_time_node_specs() { return {}; }
NodeSpecs outlook_calendar_node_specs() { return {}; }
NodeSpecs todo_node_specs() { return {}; }

}  // namespace vantrel::nodes
