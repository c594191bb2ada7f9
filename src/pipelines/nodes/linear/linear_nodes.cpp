// The Linear node kinds: the account tree and the comment action, then the
// follow-up kinds with the status move.
#include <nlohmann/json.hpp>

#include "pipelines/kinds/account_boxes.hpp"
#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/nodes/followup/followup_kinds.hpp"
#include "pipelines/nodes/followup/followup_services.hpp"
#include "pipelines/nodes/linear/linear_client.hpp"
#include "pipelines/nodes/linear/linear_operations.hpp"
#include "pipelines/nodes/set_status/set_status.hpp"
#include "pipelines/nodes/set_status/set_status_kinds.hpp"

namespace vantrel::nodes {
namespace {

// Goes beyond grouping: the same text is handed on as the service for the team list, the status
// move and the account boxes, so changing it changes more than where the nodes are shown.
constexpr char kLinearCategory[] = "linear";
constexpr char kLinearScope[] = "linear:api";

// The strings come in by value and are moved into the doc. A field is taken to be filled unless
// the call says otherwise, so a new output that can come out empty must pass true, as "mentioned"
// and "mentionNote" do.
FieldDoc linear_field(std::string name, std::string about, std::string example, FieldKind kind,
                      bool may_be_empty = false) {
  return FieldDoc{.name = std::move(name),
                  .about = std::move(about),
                  .example = std::move(example),
                  .kind = kind,
                  .may_be_empty = may_be_empty};
}

// Settings are first gathered in a SettingsParts, then moved into the spec as schema and defaults,
// and only then extended with the confirm, practice and retry settings. A new setting needs its
// add_setting call before that move.
NodeSpec linear_comment_spec() {
  NodeSpec spec = build_node_spec("linear.action.comment", "Add comment (Linear)", NodeKind::action);
  spec.description =
      "Adds a comment to a Linear issue you name by its link or ID. It doesn't subscribe you to the issue. Asks you "
      "first.";
  spec.category = kLinearCategory;
  spec.icon = "comment";
  spec.keywords = {"linear", "comment", "issue", "ticket", "note"};
  spec.scopes = {kLinearScope};
  spec.inputs = {{"in", "Data", PortType::any}};
  spec.outputs = {{"out", "Done", PortType::json}};
  spec.suggest_next = {"local.notify.desktop"};
  spec.summary = "{issue}";
  // Names the output field "url" listed further down. The two are tied only by this text, so
  // rename them together.
  spec.link_field = "url";
  spec.testable = Testable::describes();

  SettingsParts settings;
  add_setting(settings, "issue",
              {{"type", "string"},
               {"title", "Issue"},
               {"description",
                "A link, or an ID such as ENG-123. Empty: the issue from the step before, such as one a commit message "
                "names."},
               {"maxLength", 300}},
              "");
  // The default is itself a template: a step left as it is posts the "summary" field of its input.
  add_setting(settings, "text",
              {{"type", "string"},
               {"format", "textarea"},
               {"title", "Comment"},
               {"description", "Posted as you; Linear's Markdown works. Fields are filled in, e.g. {{summary}}."},
               {"maxLength", 15000}},
              "{{summary}}");
  // Starts from the shared mention setting and replaces only the description, so everything else
  // about it follows mention_setting.
  Json mention = mention_setting();
  mention["description"] =
      "Starts the comment with a link to the assignee's Linear profile, which Linear shows as a mention (an issue has "
      "one assignee, so both choices mention them). Whether Linear notifies them of a mention made this way isn't "
      "confirmed. With no one assigned, the comment goes out without one.";
  add_setting(settings, "mention", std::move(mention), "none");
  // The properties are moved out here and the defaults on the next line, so `settings` is spent
  // afterwards. The helpers below work on the spec's own schema and defaults; called before these
  // assignments, whatever they had put there would be overwritten.
  spec.config_schema = {{"type", "object"}, {"properties", std::move(settings.properties)}, {"order", settings.order}};
  spec.default_config = std::move(settings.defaults);
  with_confirm_and_practice(spec.config_schema, spec.default_config, "Ask me before posting it",
                            "Practice mode: log the comment, post nothing");
  with_retries(spec.config_schema, spec.default_config, 1);

  // These describe the output for the person building a pipeline; the values are examples only.
  // The example link is built with linear_issue_link, so it keeps the same form as the issue links
  // made elsewhere.
  spec.output_fields = {
      linear_field("commented", "The comment was added", "true", FieldKind::yesNo),
      linear_field("id", "The comment's ID", "6f1c2a9e-\u2026", FieldKind::text),
      linear_field("url", "Opens the comment",
                   linear_issue_link("acme", "VAN-1") + "#comment-6f1c2a9e", FieldKind::link),
      linear_field("issue", "The issue: key, title, url", "key: VAN-1, title: Fix login", FieldKind::object),
      linear_field("service", "Where it went", "linear", FieldKind::text),
      linear_field("mentioned", "Names mentioned in the comment", "Mia Torres", FieldKind::list, true),
      linear_field("mentionNote", "Why no one was mentioned (when asked to)",
                   "No one is assigned, so no one was mentioned.", FieldKind::text, true),
  };
  spec.run = linear_comment_run;
  spec.validate = linear_comment_validate;
  spec.describe = linear_comment_describe;
  return spec;
}

// Takes the status move's general spec and fits it to Linear: the team is the container whose
// states are offered, and two descriptions are reworded afterwards. Running goes through
// set_status_run_operation, while validation is Linear's own.
NodeSpec linear_set_status_kind() {
  Json team = service_choice_setting(kLinearCategory, "Team", "teams");
  team["needed"] = true;
  team["description"] =
      "The team whose workflow states it moves issues between. Listed from the connected Linear account.";
  SettingsParts containers;
  // The key must stay "team", because chosen_team and linear_set_status_validate read it by that
  // name. The empty default means a new step reports "Choose a team" until one is picked.
  add_setting(containers, "team", std::move(team), "");
  NodeSpec spec = set_status_spec({
      .type_id = "linear.action.set_status",
      .name = "Set status (Linear)",
      .service = kLinearCategory,
      .noun = "issue",
      .containers = std::move(containers),
      .icon = "linear",
      .extra_keywords = {"ticket", "workflow", "state"},
      .scopes = {kLinearScope},
      .run = set_status_run_operation("linear"),
      .validate = linear_set_status_validate,
      .describe = describe_set_status_operation("issue"),
  });
  // Both properties must already have been made by set_status_spec. On a missing name operator[]
  // would quietly insert a new property holding nothing but a description, so a renamed setting
  // would show up as a stray entry, not as an error.
  Json& properties = spec.config_schema["properties"];
  properties["task"]["description"] =
      "The issue's link, or its ID such as ENG-123; fields work. Empty: the issue from the step before. A push run "
      "routed to an issue moves that one.";
  properties["status"]["description"] =
      "The workflow state it moves the issue to. Listed from the connected Linear account.";
  return spec;
}

}  // namespace

// The boxes lead to each other by type id: the provider suggests "linear.account", which suggests
// "linear.action.comment". These are plain strings, so a renamed id has to be changed in the
// suggestions too.
NodeSpecs linear_node_specs() {
  NodeSpecs specs = account_boxes(
      kLinearCategory,
      {
          {.type_id = "linear.provider",
           .name = "Linear",
           .kind = NodeKind::provider,
           .icon = "linear",
           .description = "Groups your Linear accounts. Add an account after it.",
           .provider = "linear",
           .output = {"accounts", "Accounts"},
           .suggest_next = {"linear.account"},
           .keywords = {"linear", "issues", "tickets", "projects"}},
          {.type_id = "linear.account",
           .name = "Linear account",
           .kind = NodeKind::account,
           .icon = "account",
           .description = "One Linear workspace, through a personal API key you paste. Add a step after it.",
           .provider = "linear",
           .input = std::pair{"provider", "Provider"},
           .output = {"account", "Linear"},
           .suggest_next = {"linear.action.comment"},
           .keywords = {"login", "token", "api key", "linear"}},
      });
  specs.push_back(linear_comment_spec());
  return specs;
}

// The status move is added here and not in linear_node_specs, so a caller that wants all the
// Linear kinds has to register both lists.
NodeSpecs linear_followup_node_specs() {
  NodeSpecs specs = linear_followup_kinds(linear_followup_validate);
  specs.push_back(linear_set_status_kind());
  return specs;
}

}  // namespace vantrel::nodes
