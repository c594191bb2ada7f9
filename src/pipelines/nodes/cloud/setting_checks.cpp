/*
 * Lists the required choices a step's settings still lack, and builds the error for a watch that
 * found nothing. Every pair is checked, so all gaps are reported together.
 */
#include "pipelines/nodes/cloud/setting_checks.hpp"

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/settings_pieces.hpp"

namespace vantrel::nodes {

std::vector<std::string> choose_setting_problems(const Json& settings,
                                                 const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> problems;
  for (const auto& [key, label] : pairs) {
    const Json* value = find_member(settings, key);
    // The type test must come before get_ref, which throws when the value isn't text.
    if (!value || !value->is_string() || trim_unicode_space(value->get_ref<const std::string&>()).empty()) {
      problems.push_back("Choose " + label);
    }
  }
  return problems;
}

StepError nothing_to_watch_error() { return step_problem("Nothing to watch here: is the resource still there?"); }

}  // namespace vantrel::nodes
