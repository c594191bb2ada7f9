// What the draft build does to one planned step: the suggested settings it
// takes, the push-to-task chain rules, the placeholder repairs, the joining
// ports and the account boxes above it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/engine/field_flow.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/planner/plan_context.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel::planner {

struct NeededItem {
  std::string node_id;
  std::string name;
  std::vector<std::string> items;
};

struct PushChain {
  bool active = false;
  std::string routing;
  bool summarized = false;
};

// The running state of one build, read and changed step by step.
struct PlanBuild {
  PlanBuild(const nodes::NodeCatalogue& catalogue_in, const std::vector<Node>& existing_in, std::string_view request_in);
  const nodes::NodeCatalogue& catalogue;
  const std::vector<Node>& existing;
  std::string request;
  std::string lower_request;  // ASCII lower case
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::vector<NeededItem> needed;
  std::vector<std::string> warnings;
  std::string previous_id;
  const nodes::NodeSpec* previous_kind = nullptr;
  std::optional<HandedOn> before;   // what the step before hands on
  std::optional<HandedOn> trigger;  // what the first trigger hands on
  std::set<std::string, std::less<>> fields_so_far;
  PushChain chain;
  std::map<std::string, std::string, std::less<>> account_boxes;  // account key -> box node id
};

// One of the six task services' status moves.
bool is_status_move(std::string_view type_id);
bool has_email_list_setting(const nodes::NodeSpec& kind);

// Suggested settings: the number that didn't fit.
std::size_t accept_suggested_settings(const nodes::NodeSpec& kind, const Json& answer, Json& config,
                                      std::string_view lower_request);
void choose_email_list(const nodes::NodeSpec& kind, const Json& answer, Json& config, std::string_view lower_request,
                       const std::vector<PlannerEmailList>& lists);
void keep_daily_time(const nodes::NodeSpec& kind, Json& config, std::string_view lower_request);
void status_move_defaults(const nodes::NodeSpec& kind, Json& config);
std::string did_not_fit_warning(std::string_view title, std::size_t count);

// Push chains: may clear settings (counted) and give task-link notes.
void push_chain_step(const nodes::NodeSpec& kind, Json& config, PlanBuild& build, std::size_t& count,
                     std::vector<std::string>& notes);

// The four placeholder repairs, in their order; each adds its own warning.
void readable_time_fields(const nodes::NodeSpec& kind, Json& config, const std::optional<HandedOn>& before,
                          const std::optional<HandedOn>& trigger);
void task_and_reply_defaults(const nodes::NodeSpec& kind, const nodes::NodeSpec* previous, Json& config);
std::optional<std::string> cut_long_field_lists(const nodes::NodeSpec& kind, Json& config);
std::optional<std::string> clear_unknown_fields(const nodes::NodeSpec& kind, Json& config, const PlanBuild& build);
const std::set<std::string, std::less<>>& step_only_fields(const nodes::NodeCatalogue& catalogue);

enum class LinkSort { data, account };
std::optional<Edge> connect_ports(std::string_view from, const std::vector<nodes::Port>& outputs, std::string_view to,
                                  const std::vector<nodes::Port>& inputs, LinkSort sort);
void place_account_boxes(const nodes::NodeSpec& kind, std::string_view node_id, std::size_t column, PlanBuild& build);

}  // namespace vantrel::planner
