// An AI app's change to a stored pipeline, merged into it: the app sends the
// whole pipeline back under the short ids get_pipeline showed, and the merge
// keeps what the app may not touch (the name, personal settings, account
// references, settings it left out) while taking what it changed. Pure: it
// never writes anything.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/change/ai_app_view.hpp"
#include "pipelines/exchange/proposal_intake.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel {

inline constexpr char kChangeRenames[] =
    "\u201cname\u201d must stay \u201c{}\u201d: a change can't rename the pipeline.";
inline constexpr char kChangeRetypes[] =
    "Node `{}`: it was a {} step; a kept node keeps its typeId. Give a new step a new id.";
inline constexpr char kChangeRepeatsId[] = "Node `{}` appears twice; give each node its own id.";
inline constexpr char kChangeNotChecked[] = "The change didn't pass Vantrel's check.";
inline constexpr char kFrameChanged[] = "Frame";

struct ChangedNode {
  std::string id;
  // The titles of the changed settings in key order, then "Frame".
  std::vector<std::string> titles;
  bool operator==(const ChangedNode&) const = default;
};

struct MergedChange {
  Workflow workflow;  // switched off, under the stored id, name and times
  std::vector<std::string> added_nodes;
  std::vector<std::string> removed_nodes;
  std::vector<ChangedNode> changed_nodes;
  std::vector<std::string> added_edges;
  std::vector<std::string> removed_edges;
};

// Same type and value, member by member: 1 and 1.0 differ.
bool same_json_value(const Json& a, const Json& b);

// True when the merge adds, removes and changes nothing.
bool changes_nothing(const MergedChange& change);

// The rules a change keeps before it is merged: the name stays, a kept node
// keeps its typeId, and no id is given twice. An id the check of the sent
// pipeline already said two nodes have isn't said again.
std::vector<std::string> change_problems(const Json& proposed, const SharedPipeline& read,
                                         const std::vector<Node>& stored_nodes, const ProposalCheck& check);

// What accepting the change would store, over the check of the sent
// pipeline; kChangeNotChecked when the check refused it.
std::expected<MergedChange, std::string> merge_proposed_change(const Workflow& stored, const SharedPipeline& read,
                                                               const Json& proposed, const ProposalCheck& check,
                                                               const nodes::NodeCatalogue& catalogue);

// The catalogue's title of the step kind, or the typeId itself.
std::string step_type_title(const nodes::NodeCatalogue& catalogue, std::string_view type_id);
// The titles of these steps (notes left out), the first six joined with ", "
// and " and {n} more" after them; empty when there are none.
std::string step_title_list(const nodes::NodeCatalogue& catalogue, const std::vector<std::string>& ids,
                            const std::vector<Node>& nodes);

// What a change card says: what it adds, removes, changes and rewires.
std::vector<std::string> change_summary_lines(const nodes::NodeCatalogue& catalogue, const MergedChange& change,
                                              const std::vector<Node>& stored_nodes);
// The change adds or alters a script step.
bool change_has_code(const MergedChange& change);

// The wiring of the merged pipeline: a restricted flow, or a {{field}} a
// step uses that nothing before it hands on any more, each one line; none
// when the wiring holds.
std::vector<std::string> edge_change_lines(const nodes::NodeCatalogue& catalogue, const MergedChange& change);

}  // namespace vantrel
