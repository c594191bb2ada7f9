// The one place where a pipeline an AI app hands in is judged: every problem
// at once, each a sentence naming the app's own ids; a clean proposal is
// rewritten as a pipeline file and imported as a draft the user finishes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "pipelines/exchange/drafts.hpp"
#include "pipelines/exchange/permission_lines.hpp"
#include "pipelines/exchange/settings_problems.hpp"
#include "pipelines/kinds/catalogue.hpp"

namespace vantrel {

inline constexpr std::size_t kMaxProposalBytes = 1'048'576;
inline constexpr std::size_t kMaxProposalNodes = 500;
inline constexpr char kProposalTooBig[] = "The pipeline is too big (over 1 MB).";
inline constexpr char kProposalNotObject[] = "The pipeline must be a JSON object with name, nodes and edges.";
inline constexpr char kProposalNoTrigger[] =
    "Nothing starts this pipeline: without a trigger it only runs when the user runs it by hand.";

struct ProposalCheck {
  std::vector<std::string> problems;  // when any, every list below is empty
  std::vector<std::string> notes;
  std::vector<StillToFill> still_to_fill;
  std::vector<std::string> user_binds;
  std::vector<PermissionLine> permissions;
  std::vector<std::pair<std::string, std::string>> id_pairs;  // proposed id, draft id
  std::optional<PendingDraft> draft;
  bool positioned = false;  // every accepted node came with a position
  // With the problems: the node ids they already say two nodes have.
  std::vector<std::string> repeated_ids;
};

// Runs on the caller's task and holds no lock: the import reads the catalogue only.
ProposalCheck intake_proposed_pipeline(const Json& proposal, const PermissionContext& context,
                                       const nodes::NodeCatalogue& catalogue);
ProposalCheck intake_proposed_pipeline(const Json& proposal, const PermissionContext& context);

// problems, notes, stillToFill, userBinds, permissions, idPairs, then the
// draft's name, nodes, edges and slots when there is one, and positioned.
OrderedJson proposal_check_json(const ProposalCheck& check);

}  // namespace vantrel
