// What a step's settings lack: their problems, the settings an AI app should
// still fill, and those only the user can pick inside the program.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel {

// The schema's problems, the kind's own, then "{title} is needed" for each
// empty needed setting; each text once.
std::vector<std::string> settings_problems(const nodes::NodeSpec& kind, const Json& settings);

struct SettingsToAsk {
  std::string node;
  std::vector<std::string> to_fill;  // display order
  std::vector<std::string> to_pick;  // the schema's "order"
};
SettingsToAsk settings_to_ask(const nodes::NodeSpec& kind, const Node& step);

// What settings_to_ask reads of the kind alone: worked out once per kind
// when many steps of it are asked about.
struct KindSettingsShape {
  std::vector<std::pair<std::string, Json>> planner;   // the planner's settings view
  std::vector<std::pair<std::string, Json>> in_order;  // properties in the schema's "order"
};
KindSettingsShape kind_settings_shape(const nodes::NodeSpec& kind);
// `problem_count`: how many settings_problems the step's settings have.
SettingsToAsk settings_to_ask(const nodes::NodeSpec& kind, const KindSettingsShape& shape, const Node& step,
                              std::size_t problem_count);

// "key (Title)" for each key.
std::vector<std::string> settings_with_titles(const nodes::NodeSpec& kind, const std::vector<std::string>& keys);

struct StillToFill {
  std::string node;  // the id the AI app gave the step
  std::string step;  // the kind's name
  std::vector<std::string> empty_settings;
  std::vector<std::string> user_picks_in_vantrel;
  std::vector<std::string> problems;
  bool operator==(const StillToFill&) const = default;
};
// node, step, then each list only when it is not empty.
OrderedJson still_to_fill_json(const StillToFill& record);

// Walks a draft's steps that came from the proposal (those in `proposed_ids`,
// draft id -> proposed id) and yields each that lacks something.
class StillToFillWalk {
 public:
  StillToFillWalk(const std::vector<Node>& nodes, const std::map<std::string, std::string>& proposed_ids,
                  const nodes::NodeCatalogue& catalogue)
      : nodes_(nodes), proposed_ids_(proposed_ids), catalogue_(catalogue) {}
  std::optional<StillToFill> next();

 private:
  const std::vector<Node>& nodes_;
  const std::map<std::string, std::string>& proposed_ids_;
  const nodes::NodeCatalogue& catalogue_;
  std::size_t position_ = 0;
  std::map<const nodes::NodeSpec*, KindSettingsShape> shapes_;
};
std::vector<StillToFill> collect_still_to_fill(const std::vector<Node>& nodes,
                                               const std::map<std::string, std::string>& proposed_ids,
                                               const nodes::NodeCatalogue& catalogue);

}  // namespace vantrel
