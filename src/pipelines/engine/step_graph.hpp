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
// Whether nodes of this kind run as steps of a run.
bool runs_as_step(NodeKind kind);

// The account the pipeline gives a step: its own, else the nearest one
// upstream of the step's provider, else the one account node of that provider.
std::optional<std::string> find_account_node(const nodes::NodeCatalogue& catalogue, const Workflow& workflow,
                                             std::string_view node_id);

}  // namespace vantrel
