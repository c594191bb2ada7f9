// The pieces ready-made pipelines are built from: steps laid over their
// kind's defaults, edges named after their ends, the chain that joins steps,
// and the finishing that gives a pipeline ids of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel {

struct TemplateGraph {
  std::string name;
  std::vector<Node> nodes;
  std::vector<Edge> edges;
};

// The kind must be in the catalogue: a template naming another is a fault of
// the template table, never the user's doing.
Node template_node(const nodes::NodeCatalogue& catalogue, std::string id, std::string_view type_id,
                   const Json& settings, double x, double y);
Edge template_edge(std::string_view from_node, std::string from_port, std::string_view to_node, std::string to_port);
// Neighbouring steps joined from "out" to "in".
void chain_template_steps(TemplateGraph& graph, std::vector<Node> steps);
// Every id gets one fresh 8-character suffix; the pipeline is stored off.
Workflow finish_template(const nodes::NodeCatalogue& catalogue, TemplateGraph graph, std::uint64_t now_ms);

}  // namespace vantrel
