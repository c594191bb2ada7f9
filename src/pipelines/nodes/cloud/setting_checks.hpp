// Checks the AWS, Azure and Google Cloud steps share: settings that must be
// chosen, and a watch that found nothing.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/step_error.hpp"

namespace vantrel::nodes {

// "Choose <label>" for each (key, label) whose member is missing, not text or
// blank, in the order given.
std::vector<std::string> choose_setting_problems(const Json& settings,
                                                 const std::vector<std::pair<std::string, std::string>>& pairs);

// "Nothing to watch here: is the resource still there?", not retryable.
StepError nothing_to_watch_error();

}  // namespace vantrel::nodes
