/*
 * Finds the StatusTarget for a service id. The test hook is asked first when it is linked in, and
 * if it answers null the table decides; an unknown id gives null, so callers must check the
 * result.
 */
#include "pipelines/nodes/set_status/status_target.hpp"

#include <array>
#include <utility>

#include "pipelines/nodes/asana/asana_operations.hpp"
#include "pipelines/nodes/jira/jira_operations.hpp"
#include "pipelines/nodes/linear/linear_operations.hpp"
#include "pipelines/nodes/notion/notion_operations.hpp"
#include "pipelines/nodes/todoist/todoist_operations.hpp"
#include "pipelines/nodes/trello/trello_operations.hpp"

namespace vantrel::nodes {
namespace {

// Each task service puts its instance here when it is built.
constexpr std::array<std::pair<std::string_view, const StatusTarget* (*)()>, 6> kStatusTargets = {{
    {"jira", jira_status_target},
    {"linear", linear_status_target},
    {"trello", trello_status_target},
    {"todoist", todoist_status_target},
    {"asana", asana_status_target},
    {"notion", notion_status_target},
}};

}  // namespace

const StatusTarget* status_target(std::string_view service_id) {
  // Tests the function's address, not a result: an undefined weak function has a null address, and
  // calling it would crash.
  if (test_status_target) {
    if (const StatusTarget* scripted = test_status_target(service_id)) return scripted;
  }
  for (const auto& [service, instance] : kStatusTargets) {
    if (service == service_id) return instance ? instance() : nullptr;
  }
  return nullptr;
}

}  // namespace vantrel::nodes
