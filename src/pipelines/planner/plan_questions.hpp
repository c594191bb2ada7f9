// The planner's two questions to the local AI: the first chooses the steps
// among the kinds and tools on offer, the second fills the chosen steps'
// settings and names the pipeline; and the first answer as read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/planner/plan_context.hpp"

namespace vantrel::planner {

struct PlannerQuestion {
  std::string system;
  std::string user;
  Json schema;
};

struct PlannedStep {
  std::string type;
  std::string purpose;
};

struct PlanAnswer {
  std::string summary;
  std::vector<PlannedStep> steps;
  std::vector<std::string> missing;
};

// Lists read from an answer keep this many elements.
inline constexpr std::size_t kMaxAnswerList = 100;

PlannerQuestion plan_question(std::string_view request, const PlannerContext& context,
                              const nodes::NodeCatalogue& catalogue);
PlanAnswer read_plan_answer(const Json& answer);

// None when there are no planned steps.
std::optional<PlannerQuestion> settings_prompt(std::string_view request,
                                               const std::vector<const nodes::NodeSpec*>& kinds,
                                               const std::vector<std::string>& email_list_names);

}  // namespace vantrel::planner
