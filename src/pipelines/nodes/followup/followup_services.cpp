#include "pipelines/nodes/followup/followup_services.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/nodes/followup/followup_kinds.hpp"

namespace vantrel::nodes {
namespace {

// per_check and per_item stay apart, so a kind can drop the per-item part alone, as Notion's
// past-due and done kinds do below. `item` is the word for what is counted and may differ from the
// config's noun: Notion's noun is "task" but its cost counts pages.
PollCost requests_cost(std::string service, std::string item, std::uint64_t per_check, std::uint64_t per_item,
                       std::uint64_t free_per_day, bool per_minute) {
  return {.service = std::move(service),
          .unit = "requests",
          .per_check = per_check,
          .per_item = per_item,
          .item = std::move(item),
          .per_file = false,
          .free_per_day = free_per_day,
          .estimate = false,
          .per_minute = per_minute};
}

// A service choice that must hold a value.
Json needed_choice(std::string_view service, std::string_view title, std::string_view what,
                   std::string_view description) {
  Json setting = service_choice_setting(service, title, what);
  setting["needed"] = true;
  setting["description"] = description;
  return setting;
}

// A service choice narrowing an earlier one; `all` labels the empty value.
Json narrowing_choice(std::string_view service, std::string_view title, std::string_view what,
                      std::string after, std::string_view all, std::string_view description) {
  // `after` is the key of the setting this one narrows, such as "project" for Jira's sprint, and
  // must match the key that setting is added under.
  Json setting = service_choice_setting(service, title, what, std::move(after));
  // An empty `all` adds no label for the empty value; Trello's done list is the one that passes it
  // empty.
  if (!all.empty()) setting["x-choices"]["all"] = all;
  setting["description"] = description;
  return setting;
}

// Values and labels pair up by position and so need the same length: for Linear's cycle, "none"
// shows as "Any cycle" and "current" as "Current cycle only". The default passed to add_setting
// should be one of the values.
Json text_choices(std::string_view title, std::string_view description, const Json& values, const Json& labels) {
  return {{"type", "string"}, {"title", title}, {"description", description}, {"enum", values}, {"enumLabels", labels}};
}

// The key must already be in this kind's schema: [] on a Json object creates what's missing, so a
// misspelt key would add a property with nothing but a description instead of failing.
void replace_description(NodeSpec& spec, std::string_view key, std::string_view text) {
  spec.config_schema["properties"][std::string(key)]["description"] = text;
}

// Icon, scopes, summary, keywords and validate, the same for every kind.
void adjust_all(NodeSpecs& specs, std::string_view icon, std::vector<std::string> scopes, std::string_view summary,
                std::vector<std::string> keywords, ValidateOperation validate) {
  // An empty icon keeps the one already in the spec, and keywords are added after those already
  // there. Scopes, summary and validate are replaced even by empty values, so whatever differs per
  // kind has to be written after this call.
  for (NodeSpec& spec : specs) {
    if (!icon.empty()) spec.icon = icon;
    spec.scopes = scopes;
    spec.summary = summary;
    spec.keywords.insert(spec.keywords.end(), keywords.begin(), keywords.end());
    spec.validate = validate;
  }
}

FollowupKindConfig config_for(std::string service, std::string display, std::string noun, std::string scope_noun,
                              bool with_done) {
  FollowupKindConfig config;
  // The ids are built before service is moved from; moving it first would leave them with an
  // unspecified prefix. "jira" gives "jira.trigger.quiet", "jira.trigger.past_due" and, when asked
  // for, "jira.trigger.done". Samples and cost are left for the caller to fill.
  config.quiet_id = service + ".trigger.quiet";
  config.past_due_id = service + ".trigger.past_due";
  if (with_done) config.done_id = service + ".trigger.done";
  config.service = std::move(service);
  config.noun = std::move(noun);
  config.scope_noun = std::move(scope_noun);
  config.display = std::move(display);
  return config;
}

}  // namespace

Json asana_workspace_setting() {
  return {{"type", "string"},
          {"title", "Workspace"},
          {"description", "Listed from the connected Asana account. Projects and sections below come from it."},
          {"format", "asanaWorkspace"},
          {"maxLength", 40}};
}

Json asana_project_setting(std::string_view description) {
  return {{"type", "string"},
          {"title", "Project"},
          {"description", description},
          {"format", "asanaProject"},
          {"maxLength", 300}};
}

// The user pastes this one, so it has no x-choices. It has to be added under the key "database",
// as the property settings name that key in their `after` list.
Json notion_database_setting() {
  return {{"type", "string"},
          {"title", "Database"},
          {"description",
           "Its address from Share \u2192 Copy link in Notion, or its ID. The token's connection must have access to "
           "it."},
          {"maxLength", 500},
          {"needed", true}};
}

// `after` holds the keys whose values the choices depend on. The done option needs two, "database"
// and "statusProperty", since its options are those of one property in one database.
Json notion_property_picker(std::string_view title, std::string_view what, const std::vector<std::string>& after,
                            std::string_view description) {
  return {{"type", "string"},
          {"title", title},
          {"description", description},
          {"maxLength", 300},
          {"x-choices", {{"source", "notion"}, {"what", what}, {"after", after}}}};
}

Json notion_property_setting(std::string_view title, std::string_view kind, std::string_view description) {
  Json setting = notion_property_picker(title, "properties", {"database"}, description);
  // Added on top of the picker's result, so the done option, which lists options and not
  // properties, can use the same picker without a kind.
  setting["x-choices"]["kind"] = kind;
  return setting;
}

NodeSpecs jira_followup_kinds(ValidateOperation validate) {
  FollowupKindConfig config = config_for("jira", "Jira", "issue", "project", true);
  // Setting keys makes the "key" field appear among the documented outputs; services whose items
  // have no keys leave them out. Index 0 is the example in single fields, and both entries go into
  // the sample list.
  config.samples = {.ids = {"10012", "10013"},
                    .links = {"https://acme.atlassian.net/browse/KAN-12", "https://acme.atlassian.net/browse/KAN-13"},
                    .project = "Launch",
                    .status = "In Progress",
                    .keys = {"KAN-12", "KAN-13"}};
  SettingsParts scope;
  add_setting(scope, "project",
              needed_choice("jira", "Project", "projects",
                            "The issues in this project. Listed from the connected Jira account."),
              "");
  // The default is the word "none", not the empty text the other narrowing settings here use, so
  // code reading the sprint has to take "none" as the whole project.
  add_setting(scope, "sprint",
              narrowing_choice("jira", "Sprint", "sprints", "project", "Whole project",
                               "Whole project (the default): every open issue in it. Active sprints: only issues in a "
                               "sprint that has started and isn't complete. Or one active or future sprint from the "
                               "project's scrum boards."),
              "none");
  NodeSpecs specs = followup_node_specs(config, scope);
  adjust_all(specs, "jira", {"jira:api"}, "{projectName}", {"atlassian", "ticket", "sprint"}, validate);
  return specs;
}

NodeSpecs asana_followup_kinds(ValidateOperation validate) {
  // Asana gets no done kind, so there are two specs and no specs[2].
  FollowupKindConfig config = config_for("asana", "Asana", "task", "project", false);
  config.samples = {.ids = {"1208394857261934", "1208394857261977"},
                    .links = {"https://app.asana.com/0/0/1208394857261934", "https://app.asana.com/0/0/1208394857261977"},
                    .project = "Launch",
                    .status = "In progress"};
  config.poll_cost = requests_cost("Asana", "task", 1, 1, 216000, true);
  SettingsParts scope;
  add_setting(scope, "workspace", asana_workspace_setting(), "");
  add_setting(scope, "project", asana_project_setting("The tasks in this project. Listed from the connected Asana account."),
              "");
  NodeSpecs specs = followup_node_specs(config, scope);
  adjust_all(specs, "", {}, "{projectName}", {}, validate);
  // adjust_all has just set the scopes to an empty list, so these have to come after it. The quiet
  // kind asks for more than tasks because it also looks up the last comment and who wrote it.
  specs[0].scopes = {"tasks:read", "stories:read", "users:read"};
  specs[1].scopes = {"tasks:read"};
  return specs;
}

NodeSpecs linear_followup_kinds(ValidateOperation validate) {
  FollowupKindConfig config = config_for("linear", "Linear", "issue", "team", true);
  config.samples = {.ids = {"9cfb482a-81e3-4154-b5b9-2c805e70a02d", "3f2e1d0c-9b8a-4c7d-8e6f-5a4b3c2d1e0f"},
                    .links = {"https://linear.app/acme/issue/ENG-12/send-the-launch-email",
                              "https://linear.app/acme/issue/ENG-13/book-the-venue"},
                    .project = "Engineering",
                    .status = "In Progress",
                    .keys = {"ENG-12", "ENG-13"}};
  SettingsParts scope;
  add_setting(scope, "team",
              needed_choice("linear", "Team", "teams", "The issues in this team. Listed from the connected Linear account."),
              "");
  add_setting(scope, "project",
              narrowing_choice("linear", "Project", "projects", "team", "Whole team",
                               "Only the issues in this project, or Whole team (empty is the same)."),
              "");
  // Both answers are fixed in the schema, unlike team and project, whose choices come from the
  // service.
  add_setting(scope, "cycle",
              text_choices("Cycle",
                           "Any cycle: every open issue, in a cycle or not. Current cycle only: only issues in the "
                           "team's active cycle.",
                           Json::array({"none", "current"}), Json::array({"Any cycle", "Current cycle only"})),
              "none");
  NodeSpecs specs = followup_node_specs(config, scope);
  adjust_all(specs, "linear", {"linear:api"}, "{teamName}", {"ticket", "cycle", "team"}, validate);
  return specs;
}

NodeSpecs notion_followup_kinds(ValidateOperation quiet_validate, ValidateOperation past_due_validate,
                                ValidateOperation done_validate) {
  FollowupKindConfig config = config_for("notion", "Notion", "task", "database", true);
  config.samples = {.ids = {"1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e"},
                    .links = {"https://www.notion.so/Send-the-launch-email-1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d",
                              "https://www.notion.so/Book-the-venue-2b3c4d5e6f7a4b8c9d0e1f2a3b4c5d6e"},
                    .project = "Launch tasks",
                    .status = "In progress"};
  // The per_item changes below dereference this optional in the specs, so it must be set before
  // followup_node_specs runs.
  config.poll_cost = requests_cost("Notion", "page", 3, 1, 259200, true);
  SettingsParts scope;
  add_setting(scope, "database", notion_database_setting(), "");
  add_setting(scope, "statusProperty",
              notion_property_setting("Status property", "status",
                                      "A Status or Select property. A Status in the Complete group is done. Empty: "
                                      "the database's first Status property (by name)."),
              "");
  add_setting(scope, "doneOption",
              notion_property_picker("Done option", "options", {"database", "statusProperty"},
                                     "With a Select property: the option that means done. With a Status property, "
                                     "this option is done too, besides the Complete group."),
              "");
  add_setting(scope, "dateProperty",
              notion_property_setting("Due date property", "date",
                                      "The Date property that says when a page is due (a range's end). Empty: no due "
                                      "dates."),
              "");
  add_setting(scope, "peopleProperty",
              notion_property_setting("Assignee property", "people",
                                      "The People property that says who a page is assigned to. Empty: no one."),
              "");
  NodeSpecs specs = followup_node_specs(config, scope);
  adjust_all(specs, "", {"notion:api"}, "", {}, quiet_validate);
  // Quiet, past due and done all get this field, at the end of their lists. It may be empty
  // because the Assignee property is optional.
  for (NodeSpec& spec : specs) {
    spec.output_fields.push_back({.name = "peopleProperty",
                                  .about = "The Assignee property, for Add comment's mention",
                                  .example = "%3AUPp",
                                  .kind = FieldKind::text,
                                  .may_be_empty = true});
  }
  replace_description(specs[0], "task",
                      "The page's link. Vantrel stops watching it once it's in the trash or its first Status property "
                      "(by name) is in the Complete group.");
  specs[1].validate = past_due_validate;
  // Past due and done don't look up comments page by page, as quiet does. With 10 pages, 3 a check
  // plus 1 a page makes 13 requests for quiet, but 3 here.
  specs[1].poll_cost->per_item = 0;
  // Leaves out the note on an empty property: the past-due run skips pages with no due moment, so
  // without a date property it would find nothing.
  replace_description(specs[1], "dateProperty", "The Date property that says when a page is due (a range's end).");
  specs[2].validate = done_validate;
  specs[2].poll_cost->per_item = 0;
  replace_description(specs[2], "statusProperty",
                      "A Status or Select property. A page is done when it moves into the Complete group (a Status) "
                      "or to the done option.");
  return specs;
}

NodeSpecs trello_followup_kinds(ValidateOperation validate) {
  FollowupKindConfig config = config_for("trello", "Trello", "card", "board", true);
  config.samples = {.ids = {"5abbe4b7ddc1b351ef961414", "5abbe4b7ddc1b351ef961415"},
                    .links = {"https://trello.com/c/AbCd1234", "https://trello.com/c/EfGh5678"},
                    .project = "Launch",
                    .status = "Doing"};
  config.poll_cost = requests_cost("Trello", "card", 4, 0, 864000, false);
  SettingsParts scope;
  add_setting(scope, "board",
              needed_choice("trello", "Board", "boards", "The cards on this board. Listed from the connected Trello account."),
              "");
  add_setting(scope, "list",
              narrowing_choice("trello", "List", "lists", "board", "All lists",
                               "Only the cards in this list, or All lists (empty is the same)."),
              "");
  add_setting(scope, "doneWhen",
              text_choices("A card is done when", "Trello has no done mark of its own. Archived cards count as done too.",
                           Json::array({"list", "dueComplete"}),
                           Json::array({"It's moved to a list", "Its due date is marked complete"})),
              "list");
  // Built apart so the show condition can be added before it goes in. doneWhen starts as "list",
  // so the done list shows until the user picks the due-date mark.
  Json done_list = narrowing_choice("trello", "Done list", "lists", "board", "", "Cards in this list are done.");
  done_list["x-showIf"] = {{"doneWhen", "list"}};
  add_setting(scope, "doneList", std::move(done_list), "");
  NodeSpecs specs = followup_node_specs(config, scope);
  adjust_all(specs, "", {"trello:api"}, "{boardName}", {}, validate);
  replace_description(specs[0], "task",
                      "The card's link. Vantrel stops watching it once it's archived or its due date is marked "
                      "complete.");
  // The done kind always watches the whole board.
  NodeSpec& done = specs[2];
  // Quiet and past due keep the scope's text, where an archived card does count as done. This kind
  // says the opposite, so the two texts can't be merged.
  replace_description(done, "doneWhen",
                      "Trello has no done mark of its own. Archiving a card doesn't count: move it to the list, or mark "
                      "its due date complete.");
  // The key has to go from the properties, the order and the defaults together; one left behind
  // would name a setting the other two don't have.
  done.config_schema["properties"].erase("list");
  Json& order = done.config_schema["order"];
  // remove compares whole values, so "doneList" stays: "board", "list", "doneWhen", "doneList"
  // becomes "board", "doneWhen", "doneList".
  order.erase(std::remove(order.begin(), order.end(), Json("list")), order.end());
  done.default_config.erase("list");
  return specs;
}

NodeSpecs todoist_followup_kinds(ValidateOperation validate) {
  FollowupKindConfig config = config_for("todoist", "Todoist", "task", "project", true);
  config.samples = {.ids = {"6X7rM8997g3RQmvh", "6X7rfFVPjhvv84XG"},
                    .links = {"https://app.todoist.com/app/task/6X7rM8997g3RQmvh",
                              "https://app.todoist.com/app/task/6X7rfFVPjhvv84XG"},
                    .project = "Launch",
                    .status = "In progress"};
  config.poll_cost = requests_cost("Todoist", "task", 3, 1, 96000, false);
  SettingsParts scope;
  add_setting(scope, "project",
              needed_choice("todoist", "Project", "projects",
                            "The tasks in this project. Listed from the connected Todoist account."),
              "");
  add_setting(scope, "section",
              narrowing_choice("todoist", "Section", "sections", "project", "All sections",
                               "Only the tasks in this section, or All sections (empty is the same)."),
              "");
  NodeSpecs specs = followup_node_specs(config, scope);
  // No change to single kinds follows, so all three end with the same scopes, summary and
  // validate.
  adjust_all(specs, "", {"todoist:api"}, "{projectName}", {}, validate);
  return specs;
}

}  // namespace vantrel::nodes
