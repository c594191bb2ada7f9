// What the catalogue sets on the two auto-reply triggers, whose records the
// auto-reply module builds whole: suggestions, scopes, the check cost at the
// service and the operations that check and run them.
#pragma once

#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

enum class AutoReplyVariant { gmail = 0, outlook = 1 };

// The auto-reply module's trigger factory and run for one variant.
struct AutoReplyOperations {
  MakeTriggerOperation make_trigger = nullptr;
  RunOperation run = nullptr;
};

// Every member the catalogue does not set is kept as the module built it.
NodeSpec complete_auto_reply(NodeSpec record, AutoReplyVariant variant, AutoReplyOperations operations);

}  // namespace vantrel::nodes
