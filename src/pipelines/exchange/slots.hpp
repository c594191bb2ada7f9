// The slots that several producers share (export, import, gallery drafts),
// the order in which a step shows its settings, and a setting's shown text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pipelines/exchange/pipeline_file.hpp"
#include "pipelines/kinds/catalogue.hpp"

namespace vantrel {

// Callers make their own slots first, then call these three in this order.
// One "new-<provider>" slot per provider whose account boxes have no slot yet.
void collect_account_slots(const std::vector<Node>& nodes, const nodes::NodeCatalogue& catalogue,
                           std::vector<Slot>& slots);
// At most one "new-list" slot: the steps that send to a list with none chosen.
void collect_email_list_slots(const std::vector<Node>& nodes, const nodes::NodeCatalogue& catalogue,
                              std::vector<Slot>& slots);
// Sets every slot's steps count.
void count_slot_uses(const std::vector<Node>& nodes, const nodes::NodeCatalogue& catalogue, std::vector<Slot>& slots);

// The provider an account of which a step of this kind signs in with: its
// provider, else its category when it asks for scopes.
std::optional<std::string> needed_provider(const nodes::NodeSpec& kind);

// The config's members in the order the kind shows them: the schema's
// "order", then its other properties by key; members neither names are left out.
std::vector<std::pair<std::string, Json>> ordered_setting_keys(const nodes::NodeSpec& kind, const Json& config);

// What a value shows a person, or none when it is empty.
std::optional<std::string> value_text(const Json& value);

}  // namespace vantrel
