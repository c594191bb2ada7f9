/*
 * Completes the catalogue's kinds in place once they have been built, through nine stages that
 * each change one NodeSpec and a last step that takes Jira out of the whole catalogue. The stages
 * share no state but the constant tables at the top, which they search by type id, prefix or
 * setting key. Their order matters, because some read what earlier ones wrote. The feed window is
 * placed behind the phone notification just inserted, the added "privateText" setting later gets
 * its shared help, and the test examples depend on the "x-required" marks left by the validation
 * stage.
 */
#include "pipelines/kinds/final_pass.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "pipelines/kinds/settings_pieces.hpp"

namespace vantrel::nodes {
namespace {

constexpr std::string_view kDesktopNotification = "local.notify.desktop";
constexpr std::string_view kPhoneNotification = "telegram.action.notify_phone";
constexpr std::string_view kFeedWindow = "local.notify.feed";

// Prefixes of the actions that can send as a service box's account, and that box.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kSendingAccounts = {{
    {"gmail.action.", "google.gmail"},        {"drive.action.", "google.drive"},
    {"sheets.action.", "google.drive"},       {"docs.action.", "google.drive"},
    {"calendar.action.", "google.calendar"},  {"outlook.calendar.action.", "microsoft.calendar"},
    {"outlook.action.", "microsoft.outlook"}, {"onedrive.action.", "microsoft.onedrive"},
    {"todo.action.", "microsoft.todo"},       {"mail.action.", "mail.account"},
    {"fastmail.action.", "fastmail.account"}, {"asana.action.", "asana.tasks"},
    {"slack.action.", "slack.messages"},      {"telegram.action.", "telegram.messages"},
    {"discord.action.", "discord.messages"},  {"github.action.", "github.account"},
    {"notion.action.", "notion.account"},     {"todoist.action.", "todoist.account"},
    {"trello.action.", "trello.account"},     {"instagram.action.", "instagram.account"},
    {"whatsapp.action.", "whatsapp.account"}, {"x.action.", "x.account"},
}};

// Pairs of a setting's key and its help text. A setting that already has a description keeps its
// own, so an entry here is a fallback and not an override.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSharedHelp = {{
    {"retries",
     "How many more times a failed call is tried, after a pause (network errors, the service being busy). A setting "
     "the service refuses isn't tried again."},
    {"confirm",
     "You see what it will do in Approvals first and can edit it, say no, or leave it: nothing happens after 24 "
     "hours."},
    {"practice", "The run log shows what it would do; nothing is sent or changed."},
    {"privateText",
     "Run history keeps what each step did, without the text (message bodies, AI answers). Senders, subjects and IDs "
     "stay."},
}};
// Kept out of kSharedHelp because it suits only some kinds: add_shared_help_texts gives it to
// triggers outside the "local" and "logic" categories whose "every" setting has fixed choices.
constexpr std::string_view kEveryHelp =
    "How often Vantrel asks for something new, while it's running. Sooner finds it sooner, with more calls to the "
    "service.";

// Settings of which a test fills at most one.
struct ExampleGroup {
  std::string_view type_id;
  std::string_view group;
  std::array<std::string_view, 4> keys;  // empty texts pad the list
};
// Being in a group is enough for add_test_examples to want an example, even when the setting isn't
// required. That is why groups of one key are useful: "database" of notion.action.create_item gets
// its example this way.
constexpr std::array<ExampleGroup, 6> kExampleGroups = {{
    {"discord.action.reply", "message", {"text", "title"}},
    {"notion.action.create_item", "database", {"database"}},
    {"gmail.action.label", "labels", {"add", "remove"}},
    {"asana.action.update_task", "change", {"due", "name", "notes", "assignee"}},
    {"asana.action.add_subtask", "name", {"name"}},
    {"asana.action.add_comment", "text", {"text"}},
}};

// Which kinds a test example is for; the first row that fits a key gives it.
enum class ExampleFor { any, reply_kind, service, type_id, ai_kind };
// One row of the example table. A row applies when its key equals the setting's key and
// example_fits accepts the kind.
struct TestExample {
  std::string_view key;
  ExampleFor when;
  // Read only for ExampleFor::service and ExampleFor::type_id; the other cases leave it empty.
  std::string_view match;  // the service or typeId
  std::string_view example;
};
constexpr std::string_view kThanks = "Thanks, that works for me.";
constexpr std::string_view kHello = "Hello from a Vantrel test.";
// For each key the narrow rows must stand before the "any" row, as the search stops at the first
// fit. For "to", a WhatsApp kind gets the phone number and other kinds fall through to the e-mail
// address; with the two rows swapped, the phone number would not be reached.
constexpr std::array<TestExample, 27> kTestExamples = {{
    {"to", ExampleFor::service, "whatsapp", "+1 202 555 0143"},
    {"to", ExampleFor::any, "", "alex@example.com"},
    {"title", ExampleFor::service, "github", "Example issue from a Vantrel test"},
    {"title", ExampleFor::service, "notion", "Weekly review"},
    {"title", ExampleFor::service, "calendar", "Team sync"},
    {"title", ExampleFor::service, "outlook", "Team sync"},
    {"title", ExampleFor::any, "", "Call the bank back"},
    {"name", ExampleFor::any, "", "Call the bank back"},
    {"body", ExampleFor::reply_kind, "", kThanks},
    {"body", ExampleFor::any, "", kHello},
    {"text", ExampleFor::reply_kind, "", kThanks},
    {"text", ExampleFor::service, "local", "Copied by a Vantrel test"},
    {"text", ExampleFor::any, "", kHello},
    {"start", ExampleFor::service, "calendar", "2026-10-30 14:00"},
    {"start", ExampleFor::service, "outlook", "2026-10-30 14:00"},
    {"labels", ExampleFor::service, "github", "bug"},
    {"repo", ExampleFor::service, "github", "octocat/hello-world"},
    {"add", ExampleFor::service, "gmail", "Receipts"},
    {"findColumn", ExampleFor::service, "sheets", "Email"},
    {"properties", ExampleFor::service, "notion", "Status: Done"},
    {"database", ExampleFor::service, "notion", "8a3c2f1e9b7d4c5a8e6f0b1d2c3a4e5f"},
    {"board", ExampleFor::service, "trello", "Roadmap"},
    {"list", ExampleFor::service, "trello", "To do"},
    {"due", ExampleFor::service, "asana", "2026-10-30"},
    {"prompt", ExampleFor::type_id, "ai.cloud", "Summarize this in two sentences."},
    {"prompt", ExampleFor::ai_kind, "", "Is this urgent? Answer yes or no."},
    {"template", ExampleFor::service, "whatsapp", "hello_world"},
}};

// Matched on the whole type id, so a Gmail kind without a row here ends up with no e-mail version.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kEmailVersions = {{
    {"gmail.trigger.new_email", "mail.trigger.new_email"},
    {"gmail.trigger.starred", "mail.trigger.flagged"},
    {"gmail.action.send", "mail.action.send"},
    {"gmail.action.reply", "mail.action.reply"},
    {"gmail.action.forward", "mail.action.forward"},
    {"gmail.action.draft", "mail.action.draft"},
    {"gmail.action.archive", "mail.action.archive"},
    {"gmail.action.label", "mail.action.move"},
    {"gmail.action.star", "mail.action.flag"},
    {"gmail.action.mark_read", "mail.action.mark_read"},
    {"gmail.action.attachments", "mail.action.attachments"},
}};

// Compared both with category ids and with the values of the "taskLinks" choices.
constexpr std::string_view kJira = "jira";

// Linear search by ==, so it serves a list of strings as well as a Json array.
template <class List, class Value>
bool holds(const List& list, const Value& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The schema's properties, or null when it has none.
Json* properties_of(NodeSpec& kind) {
  // find gives end() on a Json that isn't an object, so an unset schema also yields null. The
  // pointer leads into the kind's own schema: writing through it changes the kind.
  auto it = kind.config_schema.find("properties");
  return it != kind.config_schema.end() && it->is_object() ? &*it : nullptr;
}

// Accepts null so that the result of find_member can be passed on unchecked. Compares by
// reference, without copying the string.
bool is_text(const Json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The schema's "required" list holds `key`.
bool is_required(const Json& schema, std::string_view key) {
  const Json* required = find_member(schema, "required");
  // A missing or malformed list means that nothing is required.
  if (!required || !required->is_array()) return false;
  return std::any_of(required->begin(), required->end(), [&](const Json& entry) { return is_text(&entry, key); });
}

// A text setting without fixed choices.
bool is_free_text(const Json& property) {
  // A setting with "enum" is picked from a list, so neither the "x" probe of
  // infer_required_settings nor a typed example would fit it.
  return property.is_object() && is_text(find_member(property, "type"), "string") && !property.contains("enum");
}

// The part before the first dot: "gmail.action.send" gives "gmail", and both "outlook.action." and
// "outlook.calendar.action." kinds give "outlook". Without a dot the whole id is returned, as
// substr accepts npos. The view points into the argument's text.
std::string_view service_of(std::string_view type_id) { return type_id.substr(0, type_id.find('.')); }

bool example_fits(const TestExample& row, const NodeSpec& kind) {
  const std::string_view type_id = kind.type_id;
  switch (row.when) {
    case ExampleFor::any:
      return true;
    case ExampleFor::reply_kind:
      // The leading dot makes the last part match as a whole, so an id ending in "no_reply" isn't
      // taken for a reply.
      return type_id.ends_with(".reply") || type_id.ends_with(".reply_comment");
    case ExampleFor::service:
      return service_of(type_id) == row.match;
    case ExampleFor::type_id:
      return type_id == row.match;
    case ExampleFor::ai_kind:
      return kind.kind == NodeKind::ai;
  }
  // Reached only by a value outside the enumerators; each of them returns in the switch.
  return false;
}

// Returns the first fitting row's text, or nothing when no row has this key for this kind. The
// view points into the constant table and so outlives the kind.
std::optional<std::string_view> test_example(const NodeSpec& kind, std::string_view key) {
  for (const auto& row : kTestExamples) {
    if (row.key == key && example_fits(row, kind)) return row.example;
  }
  return std::nullopt;
}

}  // namespace

void suggest_phone_notification(NodeSpec& kind) {
  // Keeps the phone notification from suggesting itself as its own next step.
  if (kind.type_id == kPhoneNotification) return;
  auto& next = kind.suggest_next;
  auto desktop = std::find(next.begin(), next.end(), kDesktopNotification);
  if (desktop == next.end() || holds(next, kPhoneNotification)) return;
  // Puts it directly behind the desktop one: [desktop, x] becomes [desktop, phone, x]. The
  // insertion may move the list's storage, so `desktop` must not be used afterwards.
  next.insert(desktop + 1, std::string(kPhoneNotification));
}

void suggest_feed_window(NodeSpec& kind) {
  auto& next = kind.suggest_next;
  if (kind.kind != NodeKind::trigger || holds(next, kFeedWindow)) return;
  // Relies on suggest_phone_notification having run: [desktop, phone, x] becomes [desktop, phone,
  // feed, x]. With only a desktop notification the window follows that one.
  auto after = std::find(next.begin(), next.end(), kPhoneNotification);
  if (after == next.end()) after = std::find(next.begin(), next.end(), kDesktopNotification);
  // With neither notification listed, the position is end() and the window is appended; stepping
  // one past end() would be invalid.
  next.insert(after == next.end() ? after : after + 1, std::string(kFeedWindow));
}

void add_private_text_setting(NodeSpec& kind) {
  if (!kind.private_by_default) return;
  auto& schema = kind.config_schema;
  // Creates "properties" when the schema has none, so the setting can be added to a kind that had
  // no settings.
  auto& properties = schema["properties"];
  if (!properties.contains("privateText")) {
    properties["privateText"] = {{"type", "boolean"}, {"title", "Keep text out of run history"}};
  }
  // The order list is extended only where one exists; a list isn't made up for kinds that have
  // none.
  if (auto order = schema.find("order"); order != schema.end() && order->is_array() && !holds(*order, "privateText")) {
    order->push_back("privateText");
  }
  // Set even if the kind brought its own "privateText" setting or default, so private kinds start
  // with it on.
  kind.default_config["privateText"] = true;
}

void link_sending_account(NodeSpec& kind) {
  if (kind.kind != NodeKind::action) return;
  // The first matching prefix wins and ends the search, so one run adds one "via" input. Prefixes
  // are compared from the start of the id: "mail.action." doesn't catch "gmail.action.send". A
  // second run over the same kind would add a second input.
  for (const auto& [prefix, service] : kSendingAccounts) {
    if (!kind.type_id.starts_with(prefix)) continue;
    kind.links_from = std::string(service);
    kind.inputs.push_back({"via", "Sends as", PortType::account});
    return;
  }
}

// A setting that, once filled, removes a problem of the defaults is one the
// kind needs.
void infer_required_settings(NodeSpec& kind) {
  if (!kind.validate) return;
  // The problems reported for the untouched defaults are the baseline. If there are none, no
  // setting can remove one and the stage has nothing to infer.
  const std::vector<std::string> base = kind.validate(kind.default_config);
  Json* properties = properties_of(kind);
  if (base.empty() || !properties) return;
  for (auto& [key, property] : properties->items()) {
    // Only a default that is present and equal to "" is probed; a setting absent from the defaults
    // is passed over.
    if (!is_free_text(property) || !is_text(find_member(kind.default_config, key), "")) continue;
    if (is_required(kind.config_schema, key) || bool_member(property, "needed") == true) continue;
    // A fresh copy for each setting, so that one is tested at a time and earlier probes don't hide
    // its effect.
    Json filled = kind.default_config;
    // The filler needn't be valid. Say the defaults give "Add an address" and "x" gives "Not an
    // address": the first problem is gone, so the setting is marked as required although another
    // problem took its place. Problems are compared by their whole text.
    filled[key] = "x";
    const std::vector<std::string> left = kind.validate(filled);
    // Nothing left is a case of this too, as base is not empty.
    const bool removes_one = std::any_of(base.begin(), base.end(), [&](const auto& p) { return !holds(left, p); });
    if (removes_one) property["x-required"] = true;
  }
}

void add_shared_help_texts(NodeSpec& kind) {
  Json* properties = properties_of(kind);
  if (!properties) return;
  auto describe = [&](std::string_view key, std::string_view text) {
    auto it = properties->find(key);
    // Fills a gap only: unknown keys and settings with a description are left as they are.
    if (it != properties->end() && it->is_object() && !it->contains("description")) (*it)["description"] = text;
  };
  for (const auto& [key, text] : kSharedHelp) describe(key, text);
  // A timer on the computer itself costs no calls to a service.
  const bool online_trigger = kind.kind == NodeKind::trigger && kind.category != "local" && kind.category != "logic";
  const Json* every = find_member(*properties, "every");
  if (online_trigger && every && every->contains("enum")) describe("every", kEveryHelp);
}

void add_test_examples(NodeSpec& kind) {
  if (kind.kind != NodeKind::action && kind.kind != NodeKind::ai) return;
  Json* properties = properties_of(kind);
  if (!properties) return;
  for (const auto& row : kExampleGroups) {
    if (row.type_id != kind.type_id) continue;
    for (std::string_view key : row.keys) {
      // A padding key is sent to end() without a lookup, so it can't match a property.
      auto it = key.empty() ? properties->end() : properties->find(key);
      if (it != properties->end() && it->is_object()) (*it)["x-exampleGroup"] = row.group;
    }
  }
  for (auto& [key, property] : properties->items()) {
    if (!is_free_text(property) || is_service_choice_field(property) || property.contains("x-example")) continue;
    // The "x-required" mark comes from infer_required_settings, and the group mark from the loop
    // above; both must be in place before this test. Optional settings outside a group stay
    // without an example.
    const bool wanted = is_required(kind.config_schema, key) || bool_member(property, "x-required") == true ||
                        property.contains("x-exampleGroup");
    if (!wanted) continue;
    if (auto example = test_example(kind, key)) property["x-example"] = *example;
  }
}

void mark_restricted_fields(NodeSpec& kind) {
  if (kind.restricted.empty()) return;
  // Every field gets the mark of the first restriction, whatever further ones the list holds.
  for (auto& field : kind.output_fields) field.mark = kind.restricted.front().mark;
}

void set_client_and_email_version(NodeSpec& kind) {
  // The provider decides when it is set; otherwise the category stands in for it.
  const std::string& owner = kind.provider ? *kind.provider : kind.category;
  const auto gmail = [](const std::vector<std::string>& scopes) {
    return std::any_of(scopes.begin(), scopes.end(), [](const std::string& s) { return is_gmail_scope(s); });
  };
  // A Gmail scope that is only in maybe_scopes is enough to set the flag.
  kind.needs_own_client = owner == "google" && (gmail(kind.scopes) || gmail(kind.maybe_scopes));
  // Clears what a builder may have set, which leaves the table as the only source.
  kind.email_version.reset();
  for (const auto& [gmail_kind, mail_kind] : kEmailVersions) {
    if (kind.type_id == gmail_kind) kind.email_version = std::string(mail_kind);
  }
}

void switch_jira_off(NodeCatalogue& catalogue) {
  std::erase_if(catalogue.categories, [](const NodeCategory& category) { return category.id == kJira; });
  for (auto& kind : catalogue.types) {
    // The kinds are hidden but stay in the list, unlike the category, which is erased.
    if (kind.category == kJira) kind.hidden = true;
    Json* properties = properties_of(kind);
    if (!properties) continue;
    auto links = properties->find("taskLinks");
    if (links == properties->end() || !links->is_object()) continue;
    auto values = links->find("enum");
    auto labels = links->find("enumLabels");
    // "enum" and "enumLabels" are parallel lists, matched by position. Unless both are arrays the
    // choices are left alone, as shortening one would shift the labels.
    if (values == links->end() || labels == links->end() || !values->is_array() || !labels->is_array()) continue;
    Json kept_values = Json::array();
    Json kept_labels = Json::array();
    // Copies pairs up to the shorter length, so an entry without a partner is dropped. Values [a,
    // jira, b] with labels [A, Jira, B] become [a, b] and [A, B].
    for (std::size_t i = 0; i < std::min(values->size(), labels->size()); ++i) {
      if (is_text(&(*values)[i], kJira)) continue;
      kept_values.push_back((*values)[i]);
      kept_labels.push_back((*labels)[i]);
    }
    *values = std::move(kept_values);
    *labels = std::move(kept_labels);
  }
}

void finish_catalogue(NodeCatalogue& catalogue) {
  constexpr std::array<void (*)(NodeSpec&), 9> kStages = {
      suggest_phone_notification, suggest_feed_window,     add_private_text_setting,
      link_sending_account,       infer_required_settings, add_shared_help_texts,
      add_test_examples,          mark_restricted_fields,  set_client_and_email_version,
  };
  // The stage is the outer loop: one stage has finished with all kinds before the next begins.
  for (auto stage : kStages) {
    for (auto& kind : catalogue.types) stage(kind);
  }
  switch_jira_off(catalogue);
}

}  // namespace vantrel::nodes
