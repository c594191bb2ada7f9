// The set-status node kinds: the one template every service's kind is made
// from, and the Todoist and Jira kinds the catalogue builds with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/nodes/followup/followup_kinds.hpp"

namespace vantrel::nodes {

inline constexpr char kChooseAProject[] = "Choose a project";

// For a setting whose choices depend on `keys`: the choice source of the
// first of them that has one, and those of them that must hold a value.
struct ChoicesSourceAndNeeded {
  Json source;  // null when none
  std::vector<std::string> needed;
};
ChoicesSourceAndNeeded choices_source_and_needed(const std::vector<std::string>& keys, const Json& properties);

struct SetStatusParts {
  std::string type_id;
  std::string name;
  std::string service;  // category, choice source and first keyword
  std::string noun;
  SettingsParts containers;  // the settings the status list depends on
  std::string icon;
  std::vector<std::string> extra_keywords;
  std::vector<std::string> scopes;
  RunOperation run = nullptr;
  ValidateOperation validate = nullptr;
  DescribeOperation describe = nullptr;
  // For statuses with no order of their own: the target's members laid over
  // the generic "before" setting, which then follows "status".
  std::optional<Json> before = std::nullopt;
};
NodeSpec set_status_spec(const SetStatusParts& parts);

NodeSpec todoist_set_status_kind();
NodeSpec jira_set_status_kind();
std::vector<std::string> todoist_set_status_validate(const Json& settings);
// A Jira project must also be a project key: a letter, then letters, digits or "_".
std::vector<std::string> jira_set_status_validate(const Json& settings);

}  // namespace vantrel::nodes
