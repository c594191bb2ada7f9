// A field's kind as the registry and field finding write it.
#pragma once

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

// The member "kind" holding the kind's name.
void write_field_kind(OrderedJson& out, FieldKind kind);

}  // namespace vantrel::nodes
