// Brings a graph into the one shape the executor, the checks and the editor
// expect: no empty boxes, accounts named by the steps that use them, at most
// one valid "via" link per step.
#pragma once

#include "pipelines/store/model.hpp"

namespace vantrel {

namespace nodes {
struct NodeCatalogue;
}

// In place; running it twice changes nothing more.
void tidy_graph(const nodes::NodeCatalogue& catalogue, Graph& graph);
void tidy_graph(const nodes::NodeCatalogue& catalogue, Workflow& workflow);

}  // namespace vantrel
