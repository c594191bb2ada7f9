// Which step settings hold the user's own values, and the walks over a
// graph that the exchange, proposal and AI-app code share. Pure functions of
// the catalogue and the graph they are given.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipelines/engine/checks.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel {

// The key's member of the schema's "properties"; null when there is none.
const Json* setting_property(const nodes::NodeSpec& spec, std::string_view key);
// The setting's schema "format", or the empty text.
std::string_view setting_format(const nodes::NodeSpec& spec, std::string_view key);
// The setting's schema "title", or the key.
std::string setting_title(const nodes::NodeSpec& spec, std::string_view key);
// The setting picks something inside the user's signed-in account.
bool is_account_choice_setting(const nodes::NodeSpec& spec, std::string_view key);
// The setting's value belongs to the user: an account pick, a credential, a
// server, a list, a feed or a hidden value.
bool is_personal_setting(const nodes::NodeSpec& spec, std::string_view key);
// The one test for config members: also "<key>Name" beside a personal key,
// which holds the picked item's shown name.
bool is_personal_key(const nodes::NodeSpec& spec, std::string_view key);

std::vector<PrivateFlow> sending_step_sources(const nodes::NodeCatalogue& catalogue, const Graph& graph);
// One problem line per flow, e.g. "Ask a cloud AI can't get what you copy from
// Clipboard changed: copied text can hold passwords and private text."
std::vector<std::string> private_flow_lines(const nodes::NodeCatalogue& catalogue, const Graph& graph);

// "a, b", or "none" for an empty list.
std::string names_or_none(const std::vector<std::string>& names);
// Each proposed node's "id" (the empty text when it has none) beside the id
// given to it, for indexes [first, last).
std::vector<std::pair<std::string, std::string>> proposed_id_pairs(const Json& proposed_nodes,
                                                                   const std::vector<std::string>& given_ids,
                                                                   std::size_t first, std::size_t last);

}  // namespace vantrel
