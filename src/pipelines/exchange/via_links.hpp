// Graphs not drawn in the editor (pipeline files, AI proposals, plans) often
// lack the account chain a step sends through; these repair them in place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/exchange/pipeline_file.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel {

// Links each sending step without a "via" edge to the one account box it
// must be using; true when any link was added.
bool fix_via_links(Workflow& workflow, const nodes::NodeCatalogue& catalogue);
// Feeds the step's "via" port from the box (its linksFrom box, found below
// the account box or added there); true when the link was made.
bool add_via_link(Workflow& workflow, const nodes::NodeCatalogue& catalogue, std::string_view step_id,
                  std::string_view box_id);

// Gives every step needing an account a provider, account and service box
// chain, linked into its account port.
void wire_account_boxes(Workflow& workflow, const nodes::NodeCatalogue& catalogue);
// One "mcp-<n>" slot per MCP server named by tool steps no slot covers.
void add_mcp_server_slots(const std::vector<Node>& nodes, std::vector<Slot>& slots);

// Appends a box of the kind at (x, y) and answers its id.
std::string add_box_node(Workflow& workflow, const nodes::NodeSpec& kind, double x, double y);
// An edge from the first account output of `from` to the account input
// `port` (or the first) of `to`; nothing when either kind lacks one.
void link_account_ports(Workflow& workflow, const nodes::NodeCatalogue& catalogue, std::string_view from,
                        std::string_view to, const std::optional<std::string>& port);

}  // namespace vantrel
