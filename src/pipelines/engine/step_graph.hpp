// Walks over a pipeline's graph that the executor and the checks share.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pipelines/store/model.hpp"

namespace vantrel {

namespace nodes {
struct NodeCatalogue;
}

// The nodes the node's edges lead to, in edge order, each once.
std::vector<const Node*> next_nodes(const Workflow& workflow, std::string_view node_id);
// The first node with this id.
const Node* find_node(const Workflow& workflow, std::string_view node_id);
// Every node whose output can reach the node along edges, in the order found;
// the node itself only when a cycle leads back to it.
std::vector<std::string> upstream_nodes(const std::vector<Edge>& edges, std::string_view start);
// Nodes by id and edges by either end, for callers that walk one graph many
// times (the pre-run check) and would otherwise scan it at every node they
// pass. Holds views into the workflow, which must outlive it.
class GraphIndex {
 public:
  explicit GraphIndex(const Workflow& workflow) : GraphIndex(workflow.nodes, workflow.edges) {}
  GraphIndex(std::span<const Node> nodes, std::span<const Edge> edges);

  // The first node with this id, as find_node answers.
  const Node* node(std::string_view id) const;
  // The edges leaving or entering a node, in edge order.
  std::span<const Edge* const> edges_from(std::string_view id) const { return edges_of(out_, id); }
  std::span<const Edge* const> edges_into(std::string_view id) const { return edges_of(in_, id); }
  // What upstream_nodes finds, sorted.
  std::vector<std::string_view> sorted_upstream(std::string_view start) const;

 private:
  using EdgeLists = std::unordered_map<std::string_view, std::vector<const Edge*>>;
  static std::span<const Edge* const> edges_of(const EdgeLists& lists, std::string_view id);

  std::unordered_map<std::string_view, const Node*> nodes_;
  EdgeLists out_;
  EdgeLists in_;
};

// Whether nodes of this kind run as steps of a run.
bool runs_as_step(NodeKind kind);

// The account the pipeline gives a step: its own, else the nearest one
// upstream of the step's provider, else the one account node of that provider.
std::optional<std::string> find_account_node(const nodes::NodeCatalogue& catalogue, const Workflow& workflow,
                                             std::string_view node_id);
// The same, looking nodes and edges up in an index of the workflow.
std::optional<std::string> find_account_node(const nodes::NodeCatalogue& catalogue, const Workflow& workflow,
                                             const GraphIndex& graph, std::string_view node_id);

}  // namespace vantrel
