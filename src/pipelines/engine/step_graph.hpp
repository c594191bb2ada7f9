// Walks over a pipeline's graph that the executor and the checks share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/model.hpp"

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
// Whether nodes of this kind run as steps of a run.
bool runs_as_step(NodeKind kind);

// The account the pipeline gives a step: its own, else the nearest one
// upstream of the step's provider, else the one account node of that provider.
std::optional<std::string> find_account_node(const nodes::NodeCatalogue& catalogue, const Workflow& workflow,
                                             std::string_view node_id);

}  // namespace vantrel
