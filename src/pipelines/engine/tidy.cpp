/*
 * Rewrites a graph in three passes whose order matters. Empty boxes go first, so the later passes
 * never see them or their edges. Links from account and service boxes then become account refs on
 * the steps they lead to. Last, surplus "via" links are dropped, and a step that keeps one loses
 * its account ref, even one the second pass has just set.
 */
#include "pipelines/engine/tidy.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pipelines/engine/step_graph.hpp"
#include "pipelines/kinds/catalogue.hpp"

namespace vantrel {
namespace {

Node* node_with_id(Graph& graph, std::string_view id) {
  for (auto& node : graph.nodes) {
    if (node.id == id) return &node;
  }
  return nullptr;
}

bool declares_input(const nodes::NodeSpec& kind, std::string_view port) {
  return std::any_of(kind.inputs.begin(), kind.inputs.end(), [&](const nodes::Port& p) { return p.id == port; });
}

void remove_empty_boxes(Graph& graph) {
  std::set<std::string, std::less<>> gone;
  for (const auto& node : graph.nodes) {
    if (node.id.empty() || node.type_id == "core.empty") gone.insert(node.id);
  }
  if (gone.empty()) return;
  std::erase_if(graph.nodes, [&](const Node& n) { return gone.contains(n.id); });
  // Edges go with their node, or they would name an id that no longer exists.
  std::erase_if(graph.edges, [&](const Edge& e) { return gone.contains(e.from_node) || gone.contains(e.to_node); });
}

// An edge from an account or service box into a port the step doesn't have
// is the older way of naming the step's account.
void turn_account_links_into_refs(const nodes::NodeCatalogue& catalogue, Graph& graph) {
  struct Picked {
    std::size_t index;
    std::optional<std::string> account;
  };
  // Only a box can start such a link; most graphs have none, and the
  // lookups below need a copy of the graph.
  if (std::none_of(graph.nodes.begin(), graph.nodes.end(), [](const Node& n) {
        return n.kind == NodeKind::account || n.kind == NodeKind::service;
      })) {
    return;
  }
  // The account lookup takes a Workflow, and every link is resolved against this copy before the
  // graph changes, so removing one link can't alter the answer for another.
  Workflow view;
  view.nodes = graph.nodes;
  view.edges = graph.edges;
  std::vector<Picked> picked;
  for (std::size_t i = 0; i < graph.edges.size(); ++i) {
    const Edge& edge = graph.edges[i];
    const Node* target = find_node(view, edge.to_node);
    const Node* source = find_node(view, edge.from_node);
    if (!target || !source) continue;
    const nodes::NodeSpec* kind = catalogue.find(target->type_id);
    if (!kind || declares_input(*kind, edge.to_port)) continue;
    if (source->kind != NodeKind::account && source->kind != NodeKind::service) continue;
    // The search starts at the box, not the step, so the box's own account wins over those
    // upstream of it. A link that yields no account is still picked and removed.
    picked.push_back({i, find_account_node(catalogue, view, source->id)});
  }
  // Erasing from the back keeps the smaller indexes right: with links 2 and 5, removing 5 leaves 2
  // in place. It also means that the last link with an account wins, as a ref already set is kept.
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
    const std::string target_id = graph.edges[it->index].to_node;
    graph.edges.erase(graph.edges.begin() + static_cast<std::ptrdiff_t>(it->index));
    Node* target = node_with_id(graph, target_id);
    if (it->account && target && !target->account_ref) target->account_ref = it->account;
  }
}

// Keeps the last valid "via" link of each step; answers the steps it kept one for.
std::set<std::string, std::less<>> keep_one_via_link(const nodes::NodeCatalogue& catalogue, Graph& graph) {
  std::set<std::string, std::less<>> linked;
  std::vector<bool> keep(graph.edges.size(), true);
  for (std::size_t i = graph.edges.size(); i-- > 0;) {
    const Edge& edge = graph.edges[i];
    if (edge.to_port != "via") continue;
    const Node* target = node_with_id(graph, edge.to_node);
    const Node* source = node_with_id(graph, edge.from_node);
    const nodes::NodeSpec* kind = target ? catalogue.find(target->type_id) : nullptr;
    // Going backwards, the first valid link met is the last in edge order. If edges 0 and 3 are
    // both valid for one step, 3 stays and 0 goes; if 3 has the wrong source type, 0 stays.
    const bool valid = kind && kind->links_from && source && source->type_id == *kind->links_from &&
                       !linked.contains(edge.to_node);
    if (valid) {
      linked.insert(edge.to_node);
    } else {
      keep[i] = false;
    }
  }
  std::size_t i = 0;
  // keep is indexed by the positions before erasing, so i has to advance once for every edge, kept
  // or not.
  std::erase_if(graph.edges, [&](const Edge&) { return !keep[i++]; });
  return linked;
}

}  // namespace

void tidy_graph(const nodes::NodeCatalogue& catalogue, Graph& graph) {
  remove_empty_boxes(graph);
  turn_account_links_into_refs(catalogue, graph);
  for (const auto& id : keep_one_via_link(catalogue, graph)) {
    if (Node* node = node_with_id(graph, id)) node->account_ref.reset();
  }
}

void tidy_graph(const nodes::NodeCatalogue& catalogue, Workflow& workflow) {
  // The lists are moved out and back to save a copy; a GraphIndex or node pointer taken before the
  // call must not be used after it.
  Graph graph{std::move(workflow.nodes), std::move(workflow.edges)};
  tidy_graph(catalogue, graph);
  workflow.nodes = std::move(graph.nodes);
  workflow.edges = std::move(graph.edges);
}

}  // namespace vantrel
