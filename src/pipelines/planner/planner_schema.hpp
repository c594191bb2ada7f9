// The planner's view of a kind's settings: only what an AI may fill in from
// the user's words, cut to the schema members a small model can follow; and
// which settings a step must still be asked for.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel {

// Picked in the app from an account or the program's own lists, or hidden.
bool is_user_chosen_setting(const Json& property);

// The reduced schema of one setting; none when the AI is not offered it.
std::optional<Json> planner_property_schema(std::string_view key, const Json& properties);
// The offered settings in display order: "order" first, then the rest by key.
std::vector<std::pair<std::string, Json>> planner_settings_schema(const nodes::NodeSpec& kind);

struct PlannerSettingContext {
  const nodes::NodeSpec& kind;
  const Json& properties;
  const Json& settings;
  std::size_t baseline_problems = 0;  // settings_problems of `settings`
};
// Whether the setting counts as required for the step.
bool planner_setting_schema(const PlannerSettingContext& context, std::string_view key);
// The user-chosen, required settings still empty, in the pairs' order.
std::vector<std::string> planner_setting_hints(const std::vector<std::pair<std::string, Json>>& pairs,
                                               const PlannerSettingContext& context);

// Missing, null, a blank text or an empty array.
bool setting_value_is_empty(const Json& settings, std::string_view key);

}  // namespace vantrel
