// The follow-up kinds of the six task services: each service's words, scope
// settings and samples, and what each changes in the built kinds. A
// service's builder calls its function with the validate operations it owns.
#pragma once

#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

NodeSpecs jira_followup_kinds(ValidateOperation validate);
NodeSpecs asana_followup_kinds(ValidateOperation validate);
NodeSpecs linear_followup_kinds(ValidateOperation validate);
NodeSpecs notion_followup_kinds(ValidateOperation quiet_validate, ValidateOperation past_due_validate,
                                ValidateOperation done_validate);
NodeSpecs trello_followup_kinds(ValidateOperation validate);
NodeSpecs todoist_followup_kinds(ValidateOperation validate);

// Settings pieces of Asana and Notion that their other kinds share.
Json asana_workspace_setting();
Json asana_project_setting(std::string_view description);
Json notion_database_setting();
Json notion_property_picker(std::string_view title, std::string_view what, const std::vector<std::string>& after,
                            std::string_view description);
Json notion_property_setting(std::string_view title, std::string_view kind, std::string_view description);

}  // namespace vantrel::nodes
