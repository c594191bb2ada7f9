// From the two answers to a draft pipeline: the fixed corrections of the
// first answer, then the build that places, wires and checks every step and
// says in plain sentences what is left to do. Nothing the AI answers can
// make either fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/planner/plan_questions.hpp"
#include "pipelines/planner/plan_steps.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel::planner {

inline constexpr std::size_t kMaxPlannedSteps = 8;

void correct_plan(PlanAnswer& plan, std::string_view request, const nodes::NodeCatalogue& catalogue);

struct PlanQuestion {
  std::string node_id;
  std::vector<std::string> keys;
  std::vector<std::string> picked;
};

struct PlanResult {
  std::string summary;
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::vector<NeededItem> needed;
  std::vector<std::string> warnings;
  std::vector<std::string> gaps;
  std::optional<std::string> site;
  std::vector<std::string> steps;
  std::string model;
  std::optional<std::string> name;
  std::vector<PlanQuestion> questions;
};

struct PlanInputs {
  std::string_view request;  // trimmed
  const PlanAnswer& plan;
  const Json& settings;  // the second answer; anything but an object: none
  const std::vector<Node>& existing;
  std::string_view model;
  const std::vector<PlannerTool>& tools;
  const std::vector<PlannerEmailList>& email_lists;
};

// The kinds of the planned steps the settings question asks about, in plan order.
std::vector<const nodes::NodeSpec*> planned_kinds(const PlanAnswer& plan, const std::vector<PlannerTool>& tools,
                                                  const nodes::NodeCatalogue& catalogue);

PlanResult build_planned_pipeline(const PlanInputs& inputs, const nodes::NodeCatalogue& catalogue);
std::vector<PlanQuestion> plan_questions(const std::vector<std::string>& steps, const std::vector<Node>& nodes,
                                         const nodes::NodeCatalogue& catalogue,
                                         const std::map<std::string, std::string, std::less<>>& task_links);

// The answer the page reads, members in their fixed order.
OrderedJson plan_result_json(const PlanResult& result);

}  // namespace vantrel::planner
