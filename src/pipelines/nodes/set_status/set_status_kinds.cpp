#include "pipelines/nodes/set_status/set_status_kinds.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/set_status/set_status.hpp"

namespace vantrel::nodes {
namespace {

// A missing value, a non-text value and a blank one all come back empty, so the validators report
// each of them as not chosen.
std::string trimmed_status_setting(const Json& settings, std::string_view key) {
  const Json* value = find_member(settings, key);
  if (value == nullptr || !value->is_string()) return {};
  return std::string(trim_unicode_space(value->get_ref<const std::string&>()));
}

// Explicit ASCII ranges keep the result independent of the locale, and avoid passing a negative
// char to the <cctype> functions, which is undefined.
bool is_project_key_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "ABC" and "a_1" pass; "1AB", "A-1" and "*" fail. The empty test must come first, because front()
// on an empty view is undefined.
bool is_project_key(std::string_view text) {
  if (text.empty() || !is_project_key_letter(text.front())) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_project_key_letter(c) || (c >= '0' && c <= '9') || c == '_'; });
}

// The project starts as an empty string, which both validators reject until one is chosen. Marking
// it needed is what lets choices_source_and_needed list it among the settings that must hold a
// value.
SettingsParts project_container(std::string_view service, std::string_view description) {
  Json project = service_choice_setting(service, "Project", "projects");
  project["needed"] = true;
  project["description"] = description;
  SettingsParts parts;
  add_setting(parts, "project", std::move(project), "");
  return parts;
}

void replace_setting_description(NodeSpec& spec, std::string_view key, std::string_view text) {
  // Indexing a mutable Json creates members that don't exist, so `key` must name a setting already
  // in the schema. A misspelt key would silently add a property holding only a description.
  spec.config_schema["properties"][std::string(key)]["description"] = text;
}

}  // namespace

ChoicesSourceAndNeeded choices_source_and_needed(const std::vector<std::string>& keys, const Json& properties) {
  ChoicesSourceAndNeeded found{Json(nullptr), {}};
  for (const std::string& key : keys) {
    const Json* schema = find_member(properties, key);
    // Settings without choices are passed over entirely, even needed ones. The contains test also
    // guards the indexing below, since operator[] on a const Json requires the key to exist.
    if (schema == nullptr || !schema->is_object() || !schema->contains("x-choices")) continue;
    // Only the first source found is kept, but the loop runs on to collect needed keys. If two
    // settings both have choices and are both needed, the result is the first one's source and
    // both keys, in the order of `keys`.
    if (found.source.is_null()) {
      const Json* source = find_member((*schema)["x-choices"], "source");
      if (source != nullptr) found.source = *source;
    }
    if (bool_member(*schema, "needed") == true) found.needed.push_back(key);
  }
  return found;
}

NodeSpec set_status_spec(const SetStatusParts& parts) {
  const std::string& noun = parts.noun;
  const std::string a_noun = with_article(noun);
  const auto [source, needed] = choices_source_and_needed(parts.containers.order, parts.containers.properties);

  SettingsParts settings;
  // In the description, fmt prints each doubled brace as one, so {{{{id}}}} reaches the user as
  // {{id}}.
  add_setting(settings, "task",
              {{"type", "string"},
               {"title", capitalized(noun)},
               {"maxLength", 300},
               {"description", fmt::format("The {}'s link, or its key or ID; fields work, such as {{{{id}}}}. A push "
                                           "run routed to {} moves that one.",
                                           noun, a_noun)}},
              "");
  // Walking `order` keeps the caller's sequence, which iterating a Json object wouldn't, as it
  // sorts its keys by default. A key lacking a schema or default is added with null instead of
  // throwing.
  for (const std::string& key : parts.containers.order) {
    add_setting(settings, key, parts.containers.properties.value(key, Json(nullptr)),
                parts.containers.defaults.value(key, Json(nullptr)));
  }
  // "status" and "before" share this object, so both draw on the same list. `after` carries the
  // needed container keys found above.
  const Json choices = {{"source", source}, {"what", "statuses"}, {"after", needed}};
  add_setting(settings, "status",
              {{"type", "string"},
               {"title", "Move to"},
               {"description", "The status it moves to. Listed from the connected account."},
               {"needed", true},
               {"x-choices", choices}},
              "");
  if (parts.before) {
    Json before = {{"type", "array"},
                   {"items", {{"type", "string"}}},
                   {"title", "Statuses that come before it"},
                   {"description", fmt::format("These statuses have no order Vantrel can read, so it moves {} only "
                                               "from the ones you mark here.",
                                               a_noun)},
                   {"x-choices", choices},
                   {"multiple", true}};
    // The target's members are laid over the generic ones, so a "title" from the target replaces
    // the title above and members it doesn't name stay. Neither kind built in this file sets
    // `before`, so they have no such setting.
    for (const auto& [key, value] : parts.before->items()) before[key] = value;
    add_setting(settings, "before", std::move(before), Json::array());
  }
  // The default of true must agree with the fallback in status_move_check and the wording in
  // describe_set_status, which treat a missing value as on.
  add_setting(settings, "onlyForward",
              {{"type", "boolean"},
               {"title", "Only move forward"},
               {"description", fmt::format("On: {} already at this status, or past it, is left where it is. Off: it "
                                           "can move back too.",
                                           a_noun)}},
              true);
  Json schema = {{"type", "object"}, {"properties", std::move(settings.properties)}, {"order", settings.order}};
  // Takes both the schema and the defaults, so it has to run before either is moved into the spec
  // further down.
  with_confirm_and_practice(schema, settings.defaults, "Ask me before moving it",
                            "Practice mode: log the move, change nothing");

  NodeSpec spec = build_node_spec(parts.type_id, parts.name, NodeKind::action);
  spec.category = parts.service;
  spec.icon = parts.icon;
  spec.description = fmt::format(
      "Moves {0} to the status you choose. Only forward unless you turn that off: {0} already there, or past it, "
      "is left alone. Nothing else about it changes. Asks you first.",
      a_noun);
  spec.inputs = {{"in", "Data", PortType::any}};
  spec.outputs = {{"out", "Done", PortType::json}};
  spec.suggest_next = {"local.notify.desktop"};
  spec.summary = "{statusName}";
  spec.keywords = {parts.service, noun, "status", "move", "in progress", "done", "column", "section", "advance"};
  spec.keywords.insert(spec.keywords.end(), parts.extra_keywords.begin(), parts.extra_keywords.end());
  spec.scopes = parts.scopes;
  spec.testable = Testable::describes();
  spec.output_fields = {{.name = "status",
                         .about = "What happened: from, to, moved, and why when it wasn't moved",
                         .example = "from: To do, to: In progress, moved: true",
                         .kind = FieldKind::object}};
  spec.passes_on = true;
  spec.config_schema = std::move(schema);
  spec.default_config = std::move(settings.defaults);
  spec.run = parts.run;
  spec.validate = parts.validate;
  spec.describe = parts.describe;
  return spec;
}

// The service id and noun passed to the two lookups must match entries of kStatusServices and
// kStatusNouns exactly. A string not listed there would leave `run` or `describe` null.
NodeSpec todoist_set_status_kind() {
  return set_status_spec({
      .type_id = "todoist.action.set_status",
      .name = "Set status (Todoist)",
      .service = "todoist",
      .noun = "task",
      .containers = project_container(
          "todoist", "The project whose sections it moves tasks between. Listed from the connected Todoist account."),
      .icon = "task",
      .extra_keywords = {},
      .scopes = {"todoist:api"},
      .run = set_status_run_operation("todoist"),
      .validate = todoist_set_status_validate,
      .describe = describe_set_status_operation("task"),
  });
}

NodeSpec jira_set_status_kind() {
  NodeSpec spec = set_status_spec({
      .type_id = "jira.action.set_status",
      .name = "Set status (Jira)",
      .service = "jira",
      .noun = "issue",
      .containers = project_container(
          "jira", "The project whose statuses it moves issues between. Listed from the connected Jira account."),
      .icon = "jira",
      .extra_keywords = {"atlassian", "ticket", "transition"},
      .scopes = {"jira:api"},
      .run = set_status_run_operation("jira"),
      .validate = jira_set_status_validate,
      .describe = describe_set_status_operation("issue"),
  });
  // Only these two texts differ from the shared template, so they are replaced after it has run
  // and the rest of both settings stays as built. Both keys are ones set_status_spec adds for
  // every kind.
  replace_setting_description(spec, "task",
                  "The issue's link, or its key such as ABC-123; fields work. Empty: the issue from the step before. A "
                  "push run routed to an issue moves that one.");
  replace_setting_description(spec, "status",
                  "The status it moves the issue to, by a transition Jira offers from where it is. Listed from the "
                  "connected Jira account.");
  return spec;
}

// Problems are collected rather than returned at the first one, so empty settings give both
// messages, the project's before the status's. A project of "*" is refused like an empty one.
std::vector<std::string> todoist_set_status_validate(const Json& settings) {
  std::vector<std::string> problems;
  const std::string project = trimmed_status_setting(settings, "project");
  if (project.empty() || project == "*") problems.push_back(kChooseAProject);
  if (trimmed_status_setting(settings, "status").empty()) problems.push_back(kChooseTheStatus);
  return problems;
}

std::vector<std::string> jira_set_status_validate(const Json& settings) {
  std::vector<std::string> problems;
  // No separate test for an empty project or "*" is needed, because is_project_key already rejects
  // both on the first character.
  if (!is_project_key(trimmed_status_setting(settings, "project"))) problems.push_back(kChooseAProject);
  if (trimmed_status_setting(settings, "status").empty()) problems.push_back(kChooseTheStatus);
  return problems;
}

}  // namespace vantrel::nodes
