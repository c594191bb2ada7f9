// The catalogue of node kinds: the picker's categories and every kind in
// build order. Built once, on first use, then shared read-only by every
// thread for the life of the program.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

struct NodeCatalogue {
  std::vector<NodeCategory> categories;
  std::vector<NodeSpec> types;

  // The first kind with exactly this type id; none for an unknown kind.
  const NodeSpec* find(std::string_view type_id) const {
    for (const auto& kind : types) {
      if (kind.type_id == type_id) return &kind;
    }
    return nullptr;
  }
};

// The Azure ("azure") or AWS ("aws") kinds with the examples of their shared
// cloud fields (cloud, where, resourceType, resource, location, link)
// written for that cloud; other fields and clouds are left as they are.
NodeSpecs with_cloud_examples(NodeSpecs specs, std::string_view cloud);

// Every builder in its fixed order, then the final pass.
NodeCatalogue build_node_catalogue();

// The one catalogue: the first caller builds it while any other caller
// waits; later calls only read it.
const std::shared_ptr<const NodeCatalogue>& node_catalogue();

}  // namespace vantrel::nodes
