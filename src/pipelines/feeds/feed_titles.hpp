// How a step's feed and its entries are titled: after the step's own title
// setting, else after the triggers that lead to it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel {

namespace nodes {
struct NodeCatalogue;
}

inline constexpr std::size_t kFeedTitleLimit = 120;

// The email, else the display name, of an account; none when unknown.
using AccountLabel = std::function<std::optional<std::string>(std::string_view account_id)>;

// "New Gmail received by ann@example.com", "Folder changed · ann", or the
// kind's title alone; empty for a node the pipeline doesn't have.
std::string new_email_entry_title(const Workflow& workflow, std::string_view trigger_id,
                                  const nodes::NodeCatalogue& catalogue, const AccountLabel& account_label);

// The triggers from which the node can be reached, in the graph's node order.
std::vector<std::string> upstream_trigger_ids(const Workflow& workflow, std::string_view node_id);

std::string feed_title_for_step(const Workflow& workflow, std::string_view node_id, const Json& title_setting,
                                const Json& input, const nodes::NodeCatalogue& catalogue,
                                const AccountLabel& account_label);

}  // namespace vantrel
