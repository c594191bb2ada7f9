// The Outlook mail kinds as the catalogue holds them.
#pragma once

#include <expected>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

inline constexpr char kOutlookActionNoAccount[] =
    "Choose an account in this step's settings (Send from), or put it after an Outlook trigger.";

NodeSpec outlook_new_email_spec();
// The 25 email fields, then flagged, folderId and service.
std::vector<FieldDoc> outlook_email_output_docs();
// Finishes move, mark_read and flag: the kind's own setting is the first of
// the schema's order and takes `setting_default`.
NodeSpec outlook_mailbox_action_parts(NodeSpec record, Json schema, Json defaults, const Json& setting_default);

}  // namespace vantrel::nodes
