/*
 * Answers questions about a pipeline's graph: which nodes follow or feed a node, and which account
 * a step should use. The free functions scan the workflow's lists on every call, while GraphIndex
 * groups nodes and edges once and then looks them up by id. The account search is one template
 * that runs on either, through the node and edges_into members both offer. Pointers and views in
 * the results refer to the workflow's own nodes and edges, so they hold only while those stay in
 * place.
 */
#include "pipelines/engine/step_graph.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_set>

#include "pipelines/engine/step_attempts.hpp"
#include "pipelines/kinds/catalogue.hpp"

namespace vantrel {
namespace {

bool account_or_service(const Node& node) { return node.kind == NodeKind::account || node.kind == NodeKind::service; }

std::optional<std::string> provider_of(const nodes::NodeCatalogue& catalogue, const Node& node) {
  return needed_provider(catalogue.find(node.type_id));
}

}  // namespace

const Node* find_node(const Workflow& workflow, std::string_view node_id) {
  for (const auto& node : workflow.nodes) {
    if (node.id == node_id) return &node;
  }
  return nullptr;
}

std::vector<const Node*> next_nodes(const Workflow& workflow, std::string_view node_id) {
  std::vector<const Node*> out;
  for (const auto& edge : workflow.edges) {
    if (edge.from_node != node_id) continue;
    const Node* target = find_node(workflow, edge.to_node);
    // An edge to a node that doesn't exist is skipped.
    if (target && std::find(out.begin(), out.end(), target) == out.end()) out.push_back(target);
  }
  return out;
}

std::vector<std::string> upstream_nodes(const std::vector<Edge>& edges, std::string_view start) {
  std::vector<std::string> found;
  std::set<std::string, std::less<>> seen;
  std::deque<std::string> queue{std::string(start)};
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    for (const auto& edge : edges) {
      // The start isn't marked as seen, so a cycle can report it. With edges a to b and b to a and
      // start b, the walk finds a, then b, then meets a again and ends.
      if (edge.to_node != id || !seen.insert(edge.from_node).second) continue;
      found.push_back(edge.from_node);
      queue.push_back(edge.from_node);
    }
  }
  return found;
}

GraphIndex::GraphIndex(std::span<const Node> nodes, std::span<const Edge> edges) {
  nodes_.reserve(nodes.size());
  // try_emplace leaves an id that is already there alone, so the first of two nodes with one id
  // wins. The keys are views of the nodes' own id strings.
  for (const auto& node : nodes) nodes_.try_emplace(node.id, &node);
  for (const auto& edge : edges) {
    out_[edge.from_node].push_back(&edge);
    in_[edge.to_node].push_back(&edge);
  }
}

const Node* GraphIndex::node(std::string_view id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second;
}

std::span<const Edge* const> GraphIndex::edges_of(const EdgeLists& lists, std::string_view id) {
  auto it = lists.find(id);
  return it == lists.end() ? std::span<const Edge* const>() : std::span<const Edge* const>(it->second);
}

std::vector<std::string_view> GraphIndex::sorted_upstream(std::string_view start) const {
  std::vector<std::string_view> found;
  std::unordered_set<std::string_view> seen;
  std::deque<std::string_view> queue{start};
  while (!queue.empty()) {
    const std::string_view id = queue.front();
    queue.pop_front();
    for (const Edge* edge : edges_into(id)) {
      if (!seen.insert(edge->from_node).second) continue;
      found.push_back(edge->from_node);
      queue.push_back(edge->from_node);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool runs_as_step(NodeKind kind) {
  return kind == NodeKind::trigger || kind == NodeKind::action || kind == NodeKind::ai || kind == NodeKind::logic ||
         kind == NodeKind::approval;
}

namespace {

// Answers the walk's questions by scanning the workflow, for callers that ask
// about one node.
struct WorkflowScan {
  const Workflow& workflow;

  const Node* node(std::string_view id) const { return find_node(workflow, id); }
  // A list by value where GraphIndex gives a span; the range-for in account_for_node keeps either
  // alive while it loops.
  std::vector<const Edge*> edges_into(std::string_view id) const {
    std::vector<const Edge*> out;
    for (const auto& edge : workflow.edges) {
      if (edge.to_node == id) out.push_back(&edge);
    }
    return out;
  }
};

template <class Graph>
std::optional<std::string> account_for_node(const nodes::NodeCatalogue& catalogue, const Workflow& workflow,
                                            const Graph& graph, std::string_view node_id) {
  const Node* step = graph.node(node_id);
  if (!step) return std::nullopt;
  const std::optional<std::string> provider = provider_of(catalogue, *step);

  // Breadth first, so an account one edge away is met before one two edges away; visited ends the
  // walk on cycles.
  std::deque<std::string> queue{std::string(node_id)};
  std::set<std::string, std::less<>> visited;
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    if (!visited.insert(id).second) continue;
    const Node* node = graph.node(id);
    if (!node) return std::nullopt;
    if (node->account_ref) {
      // The step's own account is taken whatever its provider, and a step that needs no provider
      // takes the first account met. Otherwise an upstream account counts only if its node has the
      // same provider or none.
      if (!provider || node == step) return node->account_ref;
      const auto own = provider_of(catalogue, *node);
      if (!own || *own == *provider) return node->account_ref;
    }
    // The walk stops at an account node but goes on through a service node.
    if (node->kind == NodeKind::account) continue;
    std::vector<const Node*> before;
    for (const Edge* edge : graph.edges_into(id)) {
      if (const Node* from = graph.node(edge->from_node)) before.push_back(from);
    }
    // Account and service nodes come first, then ids decide, so the answer doesn't hang on edge
    // order. With at least one such node the others are dropped: action a, account c and service b
    // become b, c.
    std::stable_sort(before.begin(), before.end(), [](const Node* a, const Node* b) {
      const bool a_other = !account_or_service(*a), b_other = !account_or_service(*b);
      if (a_other != b_other) return !a_other;
      return a->id < b->id;
    });
    if (!before.empty() && account_or_service(*before.front())) {
      std::erase_if(before, [](const Node* n) { return !account_or_service(*n); });
    }
    for (const Node* n : before) queue.push_back(n->id);
  }

  if (!provider) return std::nullopt;
  // Nothing fitting lies upstream, so account nodes anywhere in the pipeline count, provided they
  // agree: refs x and x give x, while x and y give none rather than an arbitrary pick.
  std::optional<std::string> only;
  for (const auto& node : workflow.nodes) {
    if (node.kind != NodeKind::account || !node.account_ref || provider_of(catalogue, node) != provider) continue;
    if (only && *only != *node.account_ref) return std::nullopt;
    only = node.account_ref;
  }
  return only;
}

}  // namespace

std::optional<std::string> find_account_node(const nodes::NodeCatalogue& catalogue, const Workflow& workflow,
                                             std::string_view node_id) {
  return account_for_node(catalogue, workflow, WorkflowScan{workflow}, node_id);
}

// The index must come from this same workflow: the walk reads the index, but the last resort reads
// workflow.nodes.
std::optional<std::string> find_account_node(const nodes::NodeCatalogue& catalogue, const Workflow& workflow,
                                             const GraphIndex& graph, std::string_view node_id) {
  return account_for_node(catalogue, workflow, graph, node_id);
}

}  // namespace vantrel
