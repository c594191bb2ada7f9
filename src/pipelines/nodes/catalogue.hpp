// The catalogue of node kinds as the engine reads it: categories and kinds in
// a fixed order, shared read-only by every thread once built.
#pragma once

#include <string_view>
#include <vector>

#include "pipelines/nodes/node_spec.hpp"

namespace vantrel::nodes {

struct NodeCatalogue {
  std::vector<NodeCategory> categories;
  std::vector<NodeSpec> kinds;

  // The first kind with exactly this type id; none for an unknown kind.
  const NodeSpec* find(std::string_view type_id) const {
    for (const auto& kind : kinds) {
      if (kind.type_id == type_id) return &kind;
    }
    return nullptr;
  }
};

}  // namespace vantrel::nodes
