// The Jira node kinds of the catalogue's own steps: the account tree with
// the comment action, and the status move. The follow-up kinds come from the
// follow-up builder's table; the catalogue's last pass hides them all.
#include <nlohmann/json.hpp>

#include "pipelines/kinds/account_boxes.hpp"
#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/nodes/followup/followup_kinds.hpp"
#include "pipelines/nodes/jira/jira_client.hpp"
#include "pipelines/nodes/jira/jira_operations.hpp"
#include "pipelines/nodes/set_status/set_status_kinds.hpp"

namespace vantrel::nodes {
namespace {

// One constant serves the comment spec and the account tree, so both stay in the same category.
constexpr char kJiraCategory[] = "jira";

// Builds the spec in stages: the fixed fields first, then the settings gathered in one
// SettingsParts, then the output fields and the three callbacks. The settings have to be complete
// before the schema is made from them.
NodeSpec jira_comment_spec() {
  NodeSpec spec = build_node_spec("jira.action.comment", "Add comment (Jira)", NodeKind::action);
  spec.description =
      "Adds a comment to a Jira Cloud issue you name by its link or key. On a Service Management issue it's an "
      "internal comment, never one customers see. Asks you first.";
  spec.category = kJiraCategory;
  spec.icon = "comment";
  spec.keywords = {"jira", "comment", "issue", "ticket", "note", "atlassian"};
  spec.scopes = {"jira:api"};
  // Any data may come in, because with an empty issue setting the issue is looked for in what the
  // step before produced.
  spec.inputs = {{"in", "Data", PortType::any}};
  spec.outputs = {{"out", "Done", PortType::json}};
  spec.suggest_next = {"local.notify.desktop"};
  spec.summary = "{issue}";
  spec.testable = Testable::describes();

  SettingsParts settings;
  add_setting(settings, "issue",
              {{"type", "string"},
               {"title", "Issue"},
               {"description",
                "A link, or a key such as ABC-123. Empty: the issue from the step before, such as one a commit "
                "message names."},
               {"maxLength", 300}},
              "");
  // The default is a template field, so a fresh step posts the summary of its input. The length
  // limit is on the setting as typed; filling in fields can make the text longer than that.
  add_setting(settings, "text",
              {{"type", "string"},
               {"format", "textarea"},
               {"title", "Comment"},
               {"description", "Posted as you, as plain text with its lines kept. Fields are filled in, e.g. "
                               "{{summary}}."},
               {"maxLength", 15000}},
              "{{summary}}");
  // Only the description of the shared mention setting is replaced; its other parts stay as the
  // helper made them. This has to happen before the setting is moved into the list.
  Json mention = mention_setting();
  mention["description"] =
      "Starts the comment with an @-mention of the issue's assignee (Jira has one, so both choices mention them). On "
      "a Service Management issue the name is only written out. With no one assigned, the comment goes out without "
      "one.";
  add_setting(settings, "mention", std::move(mention), "none");
  // The properties and, on the next line, the defaults are moved out of settings, so any
  // add_setting call must come before this. The confirm, practice and retry helpers below are
  // handed the schema and defaults; assigning either one after them would overwrite what they put
  // there.
  spec.config_schema = {{"type", "object"}, {"properties", std::move(settings.properties)}, {"order", settings.order}};
  spec.default_config = std::move(settings.defaults);
  with_confirm_and_practice(spec.config_schema, spec.default_config, "Ask me before posting it",
                            "Practice mode: log the comment, post nothing");
  with_retries(spec.config_schema, spec.default_config, 1);

  // Built by the same helper that makes the real issue links, so the samples keep their shape: the
  // url sample is this link with "?focusedCommentId=10042" after it.
  const std::string sample_link = jira_browse_link("acme." + std::string(kAtlassianCloudDomain), "KAN-1");
  // These names stand for what jira_comment_run puts in its output, so renaming one means changing
  // it in both places.
  spec.output_fields = {
      plain_field("commented", "The comment was added", "true", FieldKind::yesNo, false),
      plain_field("id", "The comment's ID", "10042", FieldKind::text, false),
      plain_field("url", "Opens the comment", sample_link + "?focusedCommentId=10042", FieldKind::link, true),
      plain_field("internal", "Internal (Jira Service Management)", "false", FieldKind::yesNo, false),
      plain_field("issue", "The issue: key, title, url", "key: KAN-1, title: Fix login", FieldKind::object, false),
      plain_field("service", "Where it went", "jira", FieldKind::text, false),
      plain_field("mentioned", "Names mentioned in the comment", "Mia Torres", FieldKind::list, true),
      plain_field("mentionNote", "Why no one was mentioned (when asked to)",
                  "No one is assigned, so no one was mentioned.", FieldKind::text, true),
  };
  spec.run = jira_comment_run;
  spec.validate = jira_comment_validate;
  spec.describe = jira_comment_describe;
  return spec;
}

}  // namespace

// Makes the provider and account boxes, then adds the comment action. The boxes refer to each
// other by type id: the provider suggests "jira.account", and the account suggests
// "jira.action.comment", the id given in jira_comment_spec. Changing an id means changing the
// suggestion that names it too.
NodeSpecs jira_node_specs() {
  NodeSpecs specs = account_boxes(
      kJiraCategory,
      {
          {.type_id = "jira.provider",
           .name = "Jira",
           .kind = NodeKind::provider,
           .icon = "jira",
           .description = "Groups your Jira Cloud accounts. Add an account after it.",
           .provider = "jira",
           .output = {"accounts", "Accounts"},
           .suggest_next = {"jira.account"},
           .keywords = {"jira", "atlassian", "issues", "tickets"}},
          {.type_id = "jira.account",
           .name = "Jira account",
           .kind = NodeKind::account,
           .icon = "account",
           .description = "One Jira Cloud site, through your email and an API token you paste. Add a step after it.",
           .provider = "jira",
           .input = std::pair{"provider", "Provider"},
           .output = {"account", "Jira"},
           .suggest_next = {"jira.action.comment"},
           .keywords = {"login", "token", "jira", "atlassian"}},
      });
  specs.push_back(jira_comment_spec());
  return specs;
}

// The status move is not part of jira_node_specs, so whoever collects the Jira kinds has to ask
// for this list as well.
NodeSpecs jira_set_status_specs() { return {jira_set_status_kind()}; }

}  // namespace vantrel::nodes
