#include "pipelines/gallery/templates.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ids.hpp"
#include "pipelines/exchange/via_links.hpp"

namespace vantrel {

Node template_node(const nodes::NodeCatalogue& catalogue, std::string id, std::string_view type_id,
                   const Json& settings, double x, double y) {
  const nodes::NodeSpec* kind = catalogue.find(type_id);
  if (!kind) throw std::logic_error("template uses known types");
  Json config = kind->default_config;
  if (config.is_object() && settings.is_object()) {
    for (const auto& [key, value] : settings.items()) config[key] = value;
  }
  return Node{.id = std::move(id),
              .kind = kind->kind,
              .type_id = std::string(type_id),
              .position = {x, y},
              .config = std::move(config),
              .account_ref = std::nullopt,
              .parent = std::nullopt};
}

Edge template_edge(std::string_view from_node, std::string from_port, std::string_view to_node, std::string to_port) {
  return Edge{.id = fmt::format("{}-{}", from_node, to_node),
              .from_node = std::string(from_node),
              .from_port = std::move(from_port),
              .to_node = std::string(to_node),
              .to_port = std::move(to_port)};
}

void chain_template_steps(TemplateGraph& graph, std::vector<Node> steps) {
  for (std::size_t i = 1; i < steps.size(); ++i) {
    graph.edges.push_back(template_edge(steps[i - 1].id, "out", steps[i].id, "in"));
  }
  for (auto& step : steps) graph.nodes.push_back(std::move(step));
}

Workflow finish_template(const nodes::NodeCatalogue& catalogue, TemplateGraph graph, std::uint64_t now_ms) {
  const std::string suffix = new_id().substr(0, 8);
  const auto own = [&](const std::string& id) { return fmt::format("{}-{}", id, suffix); };
  Workflow workflow;
  for (auto& node : graph.nodes) node.id = own(node.id);
  for (auto& edge : graph.edges) {
    edge.id = own(edge.id);
    edge.from_node = own(edge.from_node);
    edge.to_node = own(edge.to_node);
  }
  workflow.id = new_id();
  workflow.name = std::move(graph.name);
  workflow.enabled = false;
  workflow.nodes = std::move(graph.nodes);
  workflow.edges = std::move(graph.edges);
  workflow.created_at = workflow.updated_at = now_ms;
  fix_via_links(workflow, catalogue);
  return workflow;
}

}  // namespace vantrel
