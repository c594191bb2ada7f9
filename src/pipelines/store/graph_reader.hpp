// The two ways the graph column is read: straight into its records for the
// form the store writes, and through a whole JSON value for anything else.
#pragma once

#include <optional>
#include <string_view>

#include "pipelines/store/model.hpp"

namespace vantrel {

// The graph as the store writes it (members in any order, any spacing and
// escapes), read without a JSON value of the whole text: listing the
// pipelines reads every graph. None for everything else: unknown members,
// records written as arrays, a repeated member, a number out of range, deep
// nesting, text that is not JSON. Legacy types are left as they are.
std::optional<Graph> read_plain_graph(std::string_view text);

// `parse_graph` through a whole JSON value of the text, which decides every
// graph the reading above leaves.
Graph parse_graph_value(std::string_view text);

}  // namespace vantrel
