// The step catalogue as AI apps read it (an index, a search, the detail of a
// few kinds) and the check of a pipeline draft exactly as a proposal is
// read, without saving or showing anything.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/exchange/proposal_intake.hpp"
#include "pipelines/kinds/catalogue.hpp"

namespace vantrel::mcp_server {

inline constexpr char kHowToBrowse[] =
    "Each step is [type, name, kind]. Call list_step_types with a category or query for inputs, outputs and accounts, "
    "then step_type_detail for settings.";
inline constexpr char kNoStepMatches[] = "No step matches. list_step_types without arguments lists the categories.";
inline constexpr char kMoreMatches[] = "{} more; narrow it with a category or more words.";
inline constexpr char kTypesEmpty[] = "“types” is empty: name 1 to 10 step types from list_step_types.";
inline constexpr char kTooManyTypes[] = "At most {} types per call.";
inline constexpr char kDraftNotJson[] = "“{}” isn't valid JSON.";
inline constexpr char kDraftMissing[] = "“{}” is missing: send the draft as an object.";
inline constexpr char kFixAndCheckAgain[] =
    "Fix these and check again. step_type_detail lists each step's settings and ports.";

inline constexpr std::size_t kListedMatches = 80;
inline constexpr std::size_t kMaxQueryWords = 64;
inline constexpr std::size_t kMaxDetailTypes = 10;

// A category or query absent or not a text counts as none.
Json list_step_types(const nodes::NodeCatalogue& catalogue, std::optional<std::string_view> category,
                     std::optional<std::string_view> query);
// From `position` on, the first proposable kind of `category` (when given)
// whose search text holds every word; the catalogue's size when none.
std::size_t next_matching_step(const nodes::NodeCatalogue& catalogue, std::size_t position,
                               std::optional<std::string_view> category, const std::vector<std::string>& words);

// The text elements of an array, in order; none for anything but an array.
std::optional<std::vector<std::string>> read_type_names(const Json* types);
std::expected<Json, std::string> step_type_detail(const nodes::NodeCatalogue& catalogue,
                                                  const std::vector<std::string>& type_ids);
Json step_kind_detail(const nodes::NodeSpec& kind, const nodes::NodeCatalogue& catalogue);
std::vector<Json> settings_for_ai_apps(const nodes::NodeSpec& kind);
Json port_list_json(const std::vector<nodes::Port>& ports, bool leave_out_accounts);

// The member `key` as a draft: an object as it is, a text read strictly;
// either refused when it nests deeper than the strict reader reads.
std::expected<Json, std::string> read_draft_argument(const Json& arguments, std::string_view key);

// What the check needs besides the draft.
struct DraftCheckContext {
  const nodes::NodeCatalogue* catalogue = nullptr;  // the program's own when none
  std::string cloud_provider = "anthropic";
  bool own_google_client = false;
};
// Whether a node (its id and typeId) is spared the own-client problem.
using DraftExempt = std::function<bool(std::string_view id, std::string_view type_id)>;
ProposalCheck check_draft(const Json& draft, const DraftCheckContext& context, const DraftExempt& exempt = {});
Json write_check_answer(const ProposalCheck& check);

// Up to and including the first "." followed by a space, clipped to 160.
std::string first_sentence(std::string_view text);
// Trimmed; over `limit` characters it keeps `limit` and adds "…".
std::string clip_text(std::string_view text, std::size_t limit);

}  // namespace vantrel::mcp_server
