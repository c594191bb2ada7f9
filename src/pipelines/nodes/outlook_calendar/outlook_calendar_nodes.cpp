// The four Outlook calendar kinds as the catalogue holds them. Their
// settings read like the Google Calendar kinds', whose pieces they start
// from, without a calendar to choose: Outlook's main calendar is used.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/calendar/google_kinds.hpp"
#include "pipelines/nodes/outlook_calendar/outlook_calendar.hpp"

namespace vantrel::nodes {
namespace {

// Both triggers share these figures; only the word for what is counted differs.
PollCost outlook_poll_cost(std::string item) {
  return PollCost{"Outlook", "requests", 1, 0, std::move(item), false, 1'440'000, false, false};
}

// The Google kind's settings without "calendar" (and any other keys named),
// Outlook's wording put in place of Google's.
Json outlook_settings_from(const NodeSpec& google, std::initializer_list<std::string_view> dropped, Json& defaults) {
  // Keeps four things in step: a dropped key leaves the schema's properties, its order and
  // required lists, and the defaults. The defaults go out through the reference, replacing
  // whatever the caller's value held.
  Json schema = google.config_schema;
  defaults = google.default_config;
  Json order = Json::array();
  // Only keys listed in "order" are looked at, so a key named in `dropped` but absent from that
  // list would stay in the properties. The new order is built aside and put in place after the
  // loop, because changing the array during the walk would upset it.
  for (const auto& key : schema["order"]) {
    const auto name = key.get<std::string>();
    if (name == "calendar" || std::ranges::find(dropped, name) != dropped.end()) {
      schema["properties"].erase(name);
      defaults.erase(name);
      continue;
    }
    order.push_back(key);
  }
  schema["order"] = std::move(order);
  Json required = Json::array();
  // Has to follow the loop above: a key stays required only if its property is still there.
  // Otherwise the schema would demand a setting that can't be filled in.
  for (const auto& key : schema["required"]) {
    if (schema["properties"].contains(key.get<std::string>())) required.push_back(key);
  }
  schema["required"] = std::move(required);
  return schema;
}

// Call this after copying a Google trigger's spec, as it overwrites the Google category, scopes
// and polling cost and clears the provider. Reading is all the triggers do, hence the read-only
// scope.
void outlook_trigger_members(NodeSpec& spec, std::string item) {
  spec.category = "microsoft";
  spec.scopes = {"Calendars.Read"};
  spec.poll_cost = outlook_poll_cost(std::move(item));
  spec.provider.reset();
}

// Whatever isn't assigned here stays as the Google kind has it, so a change to that kind's spec
// carries over to this one.
NodeSpec outlook_starting_soon_spec() {
  NodeSpec spec = calendar_starting_soon_spec();
  spec.type_id = "outlook.calendar.trigger.starting_soon";
  spec.name = "Event starting soon (Outlook)";
  spec.description =
      "Starts the pipeline shortly before an event on your main Outlook calendar begins. It can be up to one check "
      "late, so choose 1 minute to be on time. All-day events are skipped.";
  spec.keywords = {"calendar", "event", "meeting", "reminder", "soon", "starting", "upcoming", "outlook", "trigger"};
  outlook_trigger_members(spec, "event");
  Json defaults;
  // Nothing but the calendar choice is dropped, so the remaining settings are the ones the Google
  // kind offers.
  spec.config_schema = outlook_settings_from(calendar_starting_soon_spec(), {}, defaults);
  spec.default_config = std::move(defaults);
  spec.output_fields = outlook_event_fields();
  // Not part of the common event fields: the trigger and its test run add minutesUntil to the
  // record themselves, and this entry has to keep the same name.
  spec.output_fields.push_back(plain_field("minutesUntil", "Minutes until it starts", "15", FieldKind::number, false));
  spec.make_trigger = outlook_starting_soon_trigger_factory;
  spec.run = outlook_starting_soon_test_run;
  return spec;
}

// The output fields are left as the Google kind documents them, since the run returns the shared
// free-time output and not an event record.
NodeSpec outlook_find_free_time_spec() {
  NodeSpec spec = find_free_time_spec();
  spec.type_id = "outlook.calendar.action.find_free_time";
  spec.name = "Find free time (Outlook)";
  spec.description =
      "Finds free times in your main Outlook calendar in the next few days, in this computer's time zone. Adds "
      "{{slots}}, {{first.start}} for Create event, and {{text}} (the times as a list) for an email or notification. "
      "Only reads your calendar.";
  spec.category = "microsoft";
  spec.suggest_next = {"outlook.calendar.action.create_event", "local.notify.desktop", "outlook.action.reply"};
  spec.keywords = {"calendar", "free", "available", "availability", "slot", "meeting", "schedule", "outlook"};
  spec.scopes = {"Calendars.Read"};
  Json defaults;
  spec.config_schema = outlook_settings_from(find_free_time_spec(), {}, defaults);
  spec.default_config = std::move(defaults);
  spec.run = outlook_find_free_time_run;
  return spec;
}

}  // namespace

// The Google spec is kept unchanged beside the copy, so the settings can be cut from it after the
// copy has been altered.
NodeSpec outlook_event_changed_spec() {
  const NodeSpec google = calendar_trigger_spec();
  NodeSpec spec = google;
  spec.type_id = "outlook.calendar.trigger.event_changed";
  spec.name = "New or changed event (Outlook)";
  spec.description =
      "Starts the pipeline when an event on your main Outlook calendar is added, changed or cancelled, from now to a "
      "few weeks ahead. Events already there when it's switched on don't count until they change.";
  spec.keywords = {"calendar", "event", "meeting", "invite", "changed", "cancelled", "outlook", "trigger"};
  outlook_trigger_members(spec, "changed event");
  Json defaults;
  Json schema = outlook_settings_from(google, {"ignoreMine", "privateText"}, defaults);
  // The Google kind's settings for changed events are not the source of this one; it is borrowed
  // from the starting-soon kind, so both Outlook triggers describe it alike.
  schema["properties"]["skipDeclined"] = calendar_starting_soon_spec().config_schema["properties"]["skipDeclined"];
  // The limits match the clamp in outlook_look_ahead_ms, which applies 1 to 90 again when the
  // setting is read. Change both together.
  schema["properties"]["days"] =
      Json{{"type", "integer"},
           {"title", "Look ahead (days)"},
           {"description", "Watches events from now to this many days ahead (1 to 90); the window moves on once a day."},
           {"minimum", 1},
           {"maximum", 90}};
  // Replaces the filtered lists outright, so a setting added above must be named here as well. The
  // names "new", "changed" and "cancelled" are also the change words that outlook_change_of looks
  // up as switches.
  schema["order"] = {"new", "changed", "cancelled", "titleContains", "skipDeclined", "days", "every"};
  schema["required"] = {"days", "every"};
  defaults["skipDeclined"] = true;
  // The same 30 days that outlook_look_ahead_ms falls back on when the setting is missing.
  defaults["days"] = 30;
  spec.config_schema = std::move(schema);
  spec.default_config = std::move(defaults);
  spec.output_fields = outlook_event_fields();
  spec.make_trigger = outlook_event_changed_trigger_factory;
  spec.run = outlook_event_changed_test_run;
  return spec;
}

// The one Outlook calendar kind that writes, so it asks for the read and write scope where the
// others ask only to read.
NodeSpec outlook_create_event_spec() {
  const NodeSpec google = create_event_spec();
  NodeSpec spec = google;
  spec.type_id = "outlook.calendar.action.create_event";
  spec.name = "Create event (Outlook)";
  spec.description =
      "Adds an event to your main Outlook calendar. Use {{field}} to fill in data from earlier steps. Times without a "
      "zone are in this computer's time zone. With guests, Outlook emails them an invitation. Asks you first unless "
      "you turn that off.";
  spec.category = "microsoft";
  spec.keywords = {"calendar", "event", "meeting", "create", "add", "schedule", "book", "outlook"};
  spec.scopes = {"Calendars.ReadWrite"};
  Json defaults;
  // There is no invite switch here: the run sends whatever guests the plan has, and words its
  // question by whether there are any.
  Json schema = outlook_settings_from(google, {"invite"}, defaults);
  // A reference into `schema`, so these edits must be done before the schema is moved into the
  // spec.
  Json& properties = schema["properties"];
  properties["start"]["description"] =
      "2026-10-20 14:30 (on this computer's clock), 2026-10-20 for a whole day, or a time with its zone, "
      "2026-10-20T14:30:00+02:00. Fields: {{start}}, {{eventStart}} from Extract an event, {{first.start}} from Find "
      "free time, or {{tomorrow.date}} 09:00 ({{today.date}} too). A time that can't be read stops the step before "
      "you're asked.";
  properties["location"]["description"] =
      "Any text: an address, a room or a link. Outlook shows it as the event's location.";
  properties["description"]["description"] =
      "The event's notes, as plain text. Fields are filled in, e.g. {{description}}, or {{summary}} from Summarize.";
  properties["guests"]["description"] =
      "Email addresses, separated by commas or new lines; at most 50. Outlook emails each one an invitation. One that "
      "isn't an address stops the step before you're asked.";
  spec.config_schema = std::move(schema);
  spec.default_config = std::move(defaults);
  // The run adds `created` to the event record, so the plain event fields alone would not describe
  // its output.
  spec.output_fields = created_field_docs(outlook_event_fields());
  spec.run = outlook_create_event_run;
  return spec;
}

// Builds the specs anew on each call.
NodeSpecs outlook_calendar_node_specs() {
  return {outlook_event_changed_spec(), outlook_starting_soon_spec(), outlook_create_event_spec(),
          outlook_find_free_time_spec()};
}

}  // namespace vantrel::nodes
