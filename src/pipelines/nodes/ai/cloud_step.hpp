// The step that asks a cloud model. It never sends by itself: the host shows
// the filtered text in Approvals and sends only what the user agreed to.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/run_context.hpp"
#include "pipelines/kinds/step_error.hpp"

namespace vantrel::nodes {

inline constexpr char kModelFromSettings[] = "The one chosen in Ask → Settings";
inline constexpr char kModelNotChosen[] = "(model not chosen)";
inline constexpr char kWriteWhatModelDoes[] = "Write what the model should do";
inline constexpr char kServerLogWarning[] = "Contains server logs: they may hold customer data or secrets.";
inline constexpr char kNothingSentInTest[] = "Nothing was sent: a test only shows what a run would ask you to send.";
inline constexpr char kFilteredForTest[] = "The input, your name, home folder, computer name and paths filtered out";
inline constexpr char kCloudStepSystem[] =
    "You help automate tasks on the user's computer. Answer briefly and exactly as asked.";

// The model setting's values and labels, the empty choice first.
std::pair<std::vector<std::string>, std::vector<std::string>> cloud_model_choices();

std::expected<StepOutput, StepError> cloud_step_run(RunContext& context, const Json& settings, const Json& input);
std::vector<std::string> cloud_step_validate(const Json& settings);

}  // namespace vantrel::nodes
