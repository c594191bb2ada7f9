// The Notion node kinds: the account tree, the new-item trigger and the four
// page actions; the follow-up kinds with their validates; and the status
// move, whose Select options carry an order only the user can give.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/account_boxes.hpp"
#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/nodes/followup/followup_kinds.hpp"
#include "pipelines/nodes/followup/followup_services.hpp"
#include "pipelines/nodes/notion/notion_client.hpp"
#include "pipelines/nodes/notion/notion_operations.hpp"
#include "pipelines/nodes/set_status/set_status.hpp"
#include "pipelines/nodes/set_status/set_status_kinds.hpp"

namespace vantrel::nodes {
namespace {

// Doubles as the category of the trigger, the first argument for the account boxes and the service
// of the status move, so a change here reaches all three.
constexpr char kNotionCategory[] = "notion";
constexpr char kNotionScope[] = "notion:api";
// An example value for the field lists, cut off with an ellipsis, so it can't serve as a real ID.
constexpr char kNotionSamplePageId[] = "1a2b3c4d-5e6f-\u2026";

Json notion_text_setting(std::string_view title, std::string_view description, int max_length, bool textarea = false) {
  Json setting = {{"type", "string"}, {"title", title}, {"description", description}, {"maxLength", max_length}};
  // The format key is added only for multi-line settings; a single-line setting has no format key
  // at all.
  if (textarea) setting["format"] = "textarea";
  return setting;
}

// Takes the parts by const reference and copies from them, so the defaults stay in place for the
// caller to move out afterwards. Confirm settings and the required list aren't part of this;
// callers add them to the result.
Json notion_settings_schema(const SettingsParts& parts) {
  return {{"type", "object"}, {"properties", parts.properties}, {"order", parts.order}};
}

// Shared by the new-item trigger and the create and update actions, so a field added here is
// announced by all three. Title and name, and url and link, are pairs that carry the same sample,
// so keep both halves of a pair in step.
std::vector<FieldDoc> notion_item_fields() {
  const std::string link = fmt::format("https://{}/Launch-plan-1a2b3c4d", kNotionWebHost);
  std::vector<FieldDoc> fields = {
      plain_field("id", "The page's ID", kNotionSamplePageId, FieldKind::text, false),
      plain_field("title", "The page's title", "Launch plan", FieldKind::text, false),
      plain_field("name", "The page's title (same as title)", "Launch plan", FieldKind::text, false),
      plain_field("url", "Opens the page in Notion", link, FieldKind::link, false),
      plain_field("link", "Opens the page in Notion", link, FieldKind::link, false),
      plain_field("properties", "The page's properties, by name", "Status: In progress", FieldKind::object, false),
      plain_field("created", "When it was created", "2026-10-27T11:30:00.000Z", FieldKind::time, false),
      plain_field("when", "When it was created, easy to read", "Tue 27 Oct, 14:30", FieldKind::text, true),
      plain_field("edited", "When it was last edited", "2026-10-27T12:05:00.000Z", FieldKind::time, false),
      plain_field("change", "Why it came", "new", FieldKind::text, false),
      plain_field("service", "Where it came from", "notion", FieldKind::text, false),
  };
  // Index 7 is "when", counting from zero: id, title, name, url, link, properties, created, when.
  // Adding or moving a field above it means changing this number, or another field gets marked as
  // derived from "created". The samples agree for a zone three hours ahead of UTC: 11:30Z is shown
  // as 14:30.
  fields[7].derived_from = DerivedTime{DerivedTimeKind::easy, "created", {}};
  return fields;
}

// The settings are collected first, then turned into the schema, and the defaults are moved out
// last. This spec is put together by hand; only the page actions go through notion_action_spec.
NodeSpec notion_new_item_trigger_spec() {
  NodeSpec spec = build_node_spec("notion.trigger.new_item", "New database item (Notion)", NodeKind::trigger);
  spec.description =
      "Starts the pipeline when an item is added to a Notion database (or, if you choose, edited). Share the database "
      "with your integration first. Items from before it's switched on don't count.";
  spec.category = kNotionCategory;
  spec.icon = "notion";
  spec.keywords = {"notion", "database", "item", "row", "page", "new", "trigger"};
  // The account port matches the output of the notion.account box, which in turn suggests this
  // trigger by its type ID. Renaming either one means changing both places.
  spec.inputs = {{"account", "Notion", PortType::account}};
  spec.outputs = {{"out", "The item", PortType::json}};
  spec.suggest_next = {"ai.summarize", "local.notify.desktop", "logic.if", "notion.action.append_text"};
  spec.summary = "{when}";
  spec.scopes = {kNotionScope};
  spec.output_fields = notion_item_fields();
  // One request per check and none per item: the declared cost grows with how often the trigger
  // checks, not with how many items it finds.
  spec.poll_cost = PollCost{.service = "Notion",
                            .unit = "requests",
                            .per_check = 1,
                            .per_item = 0,
                            .item = "item",
                            .per_file = false,
                            .free_per_day = 259200,
                            .estimate = false,
                            .per_minute = true};
  SettingsParts settings;
  add_setting(settings, "database", notion_database_setting(), "");
  // The enum holds the stored values and enumLabels the wording shown for them, paired by
  // position: "created" goes with "An item is added". Reorder both lists together, and keep the
  // default one of the stored values.
  add_setting(
      settings, "when",
      {{"type", "string"},
       {"title", "When"},
       {"description", "Only new items, or also items whose properties or text were edited since the last check."},
       {"enum", {"created", "edited"}},
       {"enumLabels", {"An item is added", "An item is added or edited"}}},
      "created");
  // The default is a real boolean to match the type, unlike the string defaults of the settings
  // around it.
  add_setting(settings, "onlyMine",
              {{"type", "boolean"},
               {"title", "Only items assigned to me"},
               {"description",
                "On: only items with you in one of their People properties (such as Assignee). Off: everyone's."}},
              false);
  // The default is the string "5", not a number, so anything that reads "every" has to expect
  // text.
  add_setting(settings, "every", check_every_setting(), "5");
  spec.config_schema = notion_settings_schema(settings);
  // Added after the schema is made, because notion_settings_schema writes only type, properties
  // and order. Both keys listed here have non-empty defaults; database starts out empty and isn't
  // listed.
  spec.config_schema["required"] = {"when", "every"};
  spec.default_config = std::move(settings.defaults);
  // The trigger polls instead of listening, and its interval comes from a function, so the pace
  // can follow each step's settings and isn't fixed in the spec.
  spec.checks_service = true;
  spec.listens = false;
  spec.poll_interval = poll_interval_from_every;
  spec.make_trigger = make_new_item_trigger;
  spec.run = new_item_sample;
  spec.validate = validate_new_item_trigger;
  return spec;
}

// Holds what differs between the page actions. They fill it with designated initializers, which
// must follow the declaration order here, so moving a field breaks those calls. A field left out
// keeps its default: passes_on is false and the function pointers are null.
struct NotionActionParts {
  std::string type_id;
  std::string name;
  std::string description;
  std::string icon;
  std::string summary;
  std::vector<std::string> keywords;
  std::vector<FieldDoc> output_fields;
  bool passes_on = false;
  RunOperation run = nullptr;
  ValidateOperation validate = nullptr;
};

// Takes its arguments by value and moves them into the spec. Category, scopes and ports aren't set
// here; the spec goes on to finish_notion_action_spec together with the schema and defaults.
NodeSpec notion_action_spec(NotionActionParts parts, Json schema, Json defaults) {
  NodeSpec spec = build_node_spec(std::move(parts.type_id), std::move(parts.name), NodeKind::action);
  spec.description = std::move(parts.description);
  spec.icon = std::move(parts.icon);
  // The summaries put one of the action's own setting keys in braces, such as {title} or
  // {properties}, so renaming a setting means changing its summary too.
  spec.summary = std::move(parts.summary);
  spec.keywords = std::move(parts.keywords);
  spec.output_fields = std::move(parts.output_fields);
  spec.passes_on = parts.passes_on;
  spec.run = parts.run;
  spec.validate = parts.validate;
  return finish_notion_action_spec(std::move(spec), std::move(schema), std::move(defaults));
}

// The same length limit for the three actions that work on an existing page. It leaves room for a
// whole link, not just an ID.
Json notion_page_setting(std::string_view title, std::string_view description) {
  return notion_text_setting(title, description, 500);
}

NodeSpec notion_create_item_spec() {
  SettingsParts settings;
  add_setting(settings, "database", notion_database_setting(), "");
  add_setting(
      settings, "title",
      notion_text_setting("Title", "The item's name (the database's title property). Fields are filled in.", 2000), "");
  // The help text has to stay in step with parse_property_lines and notion_property_value, which
  // define the line format. There "yes" ticks a checkbox, "no" unticks it by not being in the list
  // of yes words, and commas split multi-select options.
  add_setting(settings, "properties",
              notion_text_setting("Other properties",
                                  "Name: value, one per line, by the database's property names. Dates like 2026-10-20, "
                                  "yes/no for checkboxes, commas between multi-select options.",
                                  8000, true),
              "");
  // The double braces in the help text are literal, since these strings don't pass through
  // fmt::format. Formatting them would turn {{summary}} into {summary}.
  add_setting(settings, "text",
              notion_text_setting("Text inside the item",
                                  "The page's text, under its properties. Fields are filled in, e.g. {{summary}}.",
                                  20000, true),
              "");
  // The schema call and the move of the defaults are arguments of one call, and C++ doesn't fix
  // which is evaluated first. That does no harm, because the schema reads only the properties and
  // the order, never the defaults.
  return notion_action_spec(
      {.type_id = "notion.action.create_item",
       .name = "Create database item (Notion)",
       .description = "Adds an item to a Notion database. Use {{field}} to fill in data from earlier "
                      "steps. Other properties go one per line, such as Status: To do.",
       .icon = "notion",
       .summary = "{title}",
       .keywords = {"notion", "database", "create", "add", "row", "page", "item"},
       .output_fields = notion_item_fields(),
       .run = notion_create_item,
       .validate = validate_create_item},
      notion_settings_schema(settings), std::move(settings.defaults));
}

NodeSpec notion_append_text_spec() {
  SettingsParts settings;
  // An empty page is a valid choice, not a missing one: it stands for the item from the step
  // before. That is why the default is empty.
  add_setting(settings, "page",
              notion_page_setting("Page", "A page's link or ID. Empty: the item from the step before."), "");
  add_setting(
      settings, "text",
      notion_text_setting("Text", "Added at the end of the page. Fields are filled in, e.g. {{summary}}.", 20000, true),
      "");
  // The schema needs a variable here because with_confirm_and_practice works on the schema and the
  // defaults together. It has to run after the last add_setting, since the schema is a copy, and
  // before the defaults are moved away.
  Json schema = notion_settings_schema(settings);
  with_confirm_and_practice(schema, settings.defaults, "Ask me before adding it",
                            "Practice mode: log the text, add nothing");
  // The action's own output is just a paragraph count and a page ID, and it sets passes_on, as the
  // comment action does. Create and update put out the full item fields and leave passes_on off.
  return notion_action_spec(
      {.type_id = "notion.action.append_text",
       .name = "Add text to a page (Notion)",
       .description = "Adds text at the end of a Notion page (the item from the step before, or one you name), one "
                      "paragraph per line. Can ask you first.",
       .icon = "doc",
       .summary = "{text}",
       .keywords = {"notion", "page", "append", "add", "text", "note", "write"},
       .output_fields = {plain_field("appended", "How many paragraphs were added", "3", FieldKind::number, false),
                         plain_field("pageId", "The page's ID", kNotionSamplePageId, FieldKind::text, false)},
       .passes_on = true,
       .run = notion_append_text,
       .validate = validate_append_text},
      std::move(schema), std::move(settings.defaults));
}

// Unlike the append and comment actions, this one adds no confirm or practice settings, so its
// schema can go straight into the call.
NodeSpec notion_update_item_spec() {
  SettingsParts settings;
  add_setting(settings, "page",
              notion_page_setting("Item", "An item's link or ID. Empty: the item from the step before."), "");
  // Properties without a line keep their value because build_property_values returns only the ones
  // that were named, so the others have no key in its result.
  add_setting(
      settings, "properties",
      notion_text_setting("Properties",
                          "Name: value, one per line, by the database's property names; properties not named keep "
                          "what they have. Dates like 2026-10-20, yes/no for checkboxes.",
                          8000, true),
      "");
  return notion_action_spec(
      {.type_id = "notion.action.update_item",
       .name = "Update database item (Notion)",
       .description = "Changes properties of a Notion database item (the one from the step before, or "
                      "one you name), one per line, such as Status: Done.",
       .icon = "notion",
       .summary = "{properties}",
       .keywords = {"notion", "update", "change", "status", "property", "item"},
       .output_fields = notion_item_fields(),
       .run = notion_update_item,
       .validate = validate_update_item},
      notion_settings_schema(settings), std::move(settings.defaults));
}

NodeSpec notion_comment_spec() {
  SettingsParts settings;
  add_setting(settings, "page",
              notion_page_setting("Page", "A page's link or ID. Empty: the page from the step before."), "");
  add_setting(settings, "text",
              notion_text_setting("Comment",
                                  "Posted as the connected account, in the page's comments. Fields are filled in, e.g. "
                                  "{{summary}}.",
                                  16000, true),
              "");
  Json mention = mention_setting();
  // The shared mention setting gets Notion's own wording. This must happen before the setting is
  // moved into the list below.
  mention["description"] =
      "Starts the comment with a mention of the people in the page's People property (the first person, or "
      "everyone; the first People property by name if there are several). With no one in it, the comment goes out "
      "without one.";
  // Mentioning is opt-in: with "none" as the default, a new step posts its comment without naming
  // anyone.
  add_setting(settings, "mention", std::move(mention), "none");
  Json schema = notion_settings_schema(settings);
  // Same order as in the append action: all settings first, then the schema, then the confirm and
  // practice settings, and the defaults moved out last.
  with_confirm_and_practice(schema, settings.defaults, "Ask me before adding it",
                            "Practice mode: log the comment, add nothing");
  return notion_action_spec(
      {.type_id = "notion.action.comment",
       .name = "Add comment (Notion)",
       .description = "Adds a comment to a Notion page (the page from the step before, or one you name), and can "
                      "mention the people it's assigned to. The connection needs Notion's Insert comments capability. "
                      "Asks you first unless you turn that off.",
       .icon = "comment",
       .summary = "{text}",
       .keywords = {"notion", "comment", "page", "reply", "mention", "nudge", "discussion"},
       .output_fields = {plain_field("commented", "The comment was added", "true", FieldKind::yesNo, false),
                         plain_field("pageId", "The page's ID", kNotionSamplePageId, FieldKind::text, false),
                         plain_field("mentioned", "Names mentioned in the comment", "Mia Torres", FieldKind::list,
                                     true),
                         plain_field("mentionNote", "Why no one was mentioned (when asked to)",
                                     "No one is assigned, so no one was mentioned.", FieldKind::text, true)},
       .passes_on = true,
       .run = notion_comment,
       .validate = validate_comment},
      std::move(schema), std::move(settings.defaults));
}

// The shared set_status_spec builds the node from the Notion-specific parts, and the result is
// then adjusted. The checks and the "before" setting come from the status target's file.
NodeSpec notion_set_status_kind() {
  Json status_property = notion_property_setting(
      "Status property", "status",
      "The Status or Select property it changes. A Status goes forward by its groups; a Select by the options you "
      "mark below.");
  // Set before the setting is moved into the containers. validate_notion_set_status also reports
  // an empty status property.
  status_property["needed"] = true;
  SettingsParts containers;
  add_setting(containers, "database", notion_database_setting(), "");
  add_setting(containers, "statusProperty", std::move(status_property), "");
  // The service name and the noun repeat what NotionStatusTarget returns from service_id and
  // item_noun, so keep them the same in both places.
  NodeSpec spec = set_status_spec({
      .type_id = "notion.action.set_status",
      .name = "Set status (Notion)",
      .service = kNotionCategory,
      .noun = "page",
      .containers = std::move(containers),
      .icon = "notion",
      .extra_keywords = {},
      .scopes = {kNotionScope},
      .run = set_status_run_operation("notion"),
      .validate = validate_notion_set_status,
      .describe = describe_set_status_operation("page"),
      .before = notion_status_before_setting(),
  });
  // This is a reference, so the edits below change the spec itself. On a non-const Json,
  // operator[] creates a missing key, so if the shared spec renamed "task", "status" or "before",
  // these lines would quietly add stray entries instead of failing.
  Json& properties = spec.config_schema["properties"];
  // Both choice lists need the database as well as the property.
  for (const char* key : {"status", "before"}) properties[key]["x-choices"]["after"] = {"database", "statusProperty"};
  // The push case mirrors item_from_input, which looks for a routed page before it reads this
  // setting.
  properties["task"]["description"] =
      "The page's link or ID; fields work. Empty: the page from the step before. A push run routed to a page moves "
      "that one.";
  properties["status"]["description"] =
      "The status or option it moves the page to. Listed from the connected Notion account.";
  return spec;
}

}  // namespace

// Returns the provider and account boxes first, then the trigger and the page actions. The boxes
// form a chain through suggest_next: provider, account, new-item trigger.
NodeSpecs notion_node_specs() {
  NodeSpecs specs = account_boxes(
      kNotionCategory,
      {
          {.type_id = "notion.provider",
           .name = "Notion",
           .kind = NodeKind::provider,
           .icon = "notion",
           .description = "Groups your Notion connections. Add an account after it.",
           .provider = "notion",
           .output = {"accounts", "Accounts"},
           .suggest_next = {"notion.account"},
           .keywords = {"notion", "database", "pages", "wiki", "notes"}},
          {.type_id = "notion.account",
           .name = "Notion account",
           .kind = NodeKind::account,
           .icon = "account",
           .description = "One Notion workspace, through your personal access token: it can use what you can open "
                          "there. Add a trigger after it.",
           .provider = "notion",
           .input = std::pair{"provider", "Provider"},
           .output = {"account", "Notion"},
           .suggest_next = {"notion.trigger.new_item"},
           .keywords = {"login", "token", "integration", "notion"}},
      });
  // A new Notion kind has to be pushed here to be part of the result; writing its spec function
  // alone has no effect.
  specs.push_back(notion_new_item_trigger_spec());
  specs.push_back(notion_create_item_spec());
  specs.push_back(notion_append_text_spec());
  specs.push_back(notion_update_item_spec());
  specs.push_back(notion_comment_spec());
  return specs;
}

// The status move is returned on its own and isn't in notion_node_specs, so a caller that wants
// every Notion kind needs both functions.
NodeSpecs notion_set_status_specs() { return {notion_set_status_kind()}; }

}  // namespace vantrel::nodes
