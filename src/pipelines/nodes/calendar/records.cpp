// The four Google Calendar kinds as the catalogue holds them.
#include <nlohmann/json.hpp>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/calendar/google_client.hpp"
#include "pipelines/nodes/calendar/google_kinds.hpp"
#include "pipelines/nodes/cloud/log_settings.hpp"

namespace vantrel::nodes {
namespace {

// Takes the part of a Google scope after kGoogleScopePrefix, so callers pass a suffix such as
// "calendar.freebusy" and never a whole scope.
std::string calendar_scope(std::string_view name) { return std::string(kGoogleScopePrefix) + std::string(name); }

// Both triggers use this setting under the key titleContains, and both start it as empty text,
// which by its own description lets every event through.
Json title_contains_setting() {
  return Json{{"type", "string"},
              {"title", "Title contains"},
              {"description", "Only events whose title has this text, in any case. Empty for every event."},
              {"maxLength", 200}};
}

// Sets only the type and the label. The starting value sits in the default_config of the spec that
// uses it, under the same key, so adding a switch means touching both places.
Json yes_no_setting(std::string_view title) { return Json{{"type", "boolean"}, {"title", title}}; }

Json calendar_every_setting() { return check_every_setting(); }

// The values go in by position, so a change to the order of PollCost's fields has to be mirrored
// here. Both triggers get the same cost through calendar_trigger_base.
PollCost calendar_poll_cost() { return PollCost{"Calendar", "requests", 1, 0, "", false, 1'000'000, false, false}; }

// Fills in what both triggers have in common: one account input, one calendarEvent output, the
// scope and the way of polling. The caller must still add its texts, schema, defaults, output
// fields, make_trigger and run.
NodeSpec calendar_trigger_base(std::string type_id, std::string name, std::string icon) {
  NodeSpec spec = build_node_spec(std::move(type_id), std::move(name), NodeKind::trigger);
  spec.category = "google";
  spec.icon = std::move(icon);
  spec.inputs = {{"account", "Calendar", PortType::account}};
  spec.outputs = {{"out", "The event", PortType::calendarEvent}};
  // The read-only form of the scope that create_event_spec asks for. A trigger built on this base
  // that had to write to the calendar would need a different one.
  spec.scopes = {calendar_scope("calendar.events.owned.readonly")};
  spec.poll_cost = calendar_poll_cost();
  spec.testable = Testable::live();
  // Goes with the setting called every. Both triggers list that key as required and start it at
  // "5", so another trigger using this base should offer it too.
  spec.poll_interval = poll_interval_from_every;
  spec.checks_service = true;
  spec.listens = false;
  return spec;
}

}  // namespace

// Adds to the shared base the switches for new, changed and cancelled events. As it's made fresh
// on each call, a caller may alter its copy freely.
NodeSpec calendar_trigger_spec() {
  NodeSpec spec = calendar_trigger_base("calendar.trigger.event_changed", "New, changed or cancelled event (Calendar)",
                                        "calendar");
  spec.description =
      "Starts the pipeline when an event on your calendar is added, changed or cancelled. The first check only notes "
      "where things are; it doesn't start on events that were already there.";
  spec.suggest_next = {"local.notify.desktop", "logic.if", "ai.summarize"};
  spec.keywords = {"calendar", "event", "meeting", "invite", "new", "changed", "cancelled", "trigger"};
  // Single braces hold the key of one of this kind's own settings, here titleContains. Renaming a
  // setting means changing its summary as well.
  spec.summary = "{titleContains}";
  // Each key stands in three places that must agree: properties, order and default_config. A JSON
  // object has no order of its own by the standard, so the order list is what carries the sequence
  // of the settings.
  spec.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"calendar", calendar_id_setting()},
        {"new", yes_no_setting("New events")},
        {"changed", yes_no_setting("Changed events")},
        {"cancelled", yes_no_setting("Cancelled events")},
        {"titleContains", title_contains_setting()},
        {"ignoreMine", yes_no_setting("Skip events I created")},
        {"every", calendar_every_setting()},
        {"privateText", yes_no_setting("Keep event descriptions out of run history")}}},
      {"required", {"every"}},
      {"order", {"calendar", "new", "changed", "cancelled", "titleContains", "ignoreMine", "every", "privateText"}}};
  // All three kinds of change start switched on, and the two switches that hold something back,
  // ignoreMine and privateText, start off. The value of every is text, "5", not a number.
  spec.default_config = {{"calendar", "primary"}, {"new", true},         {"changed", true},
                         {"cancelled", true},     {"titleContains", ""}, {"ignoreMine", false},
                         {"every", "5"},          {"privateText", false}};
  spec.output_fields = google_event_fields();
  // A trigger fills both make_trigger and run; the two actions below set only run.
  spec.make_trigger = event_changed_trigger_factory;
  spec.run = event_changed_test_run;
  return spec;
}

// Uses the same base as calendar_trigger_spec, but what starts it is the clock coming near an
// event, so it has a lead time where the other has switches for kinds of change.
NodeSpec calendar_starting_soon_spec() {
  NodeSpec spec = calendar_trigger_base("calendar.trigger.starting_soon", "Event starting soon (Calendar)", "clock");
  // An example of being late, with minutes at 10 and every at 5: an event at 10:00 is due at
  // 09:50. If one check falls at 09:49, the next is at 09:54, and the pipeline starts 6 minutes
  // ahead instead of 10.
  spec.description =
      "Starts the pipeline shortly before an event on your calendar begins. It can be up to one check late, so "
      "choose 1 minute to be on time. All-day events are skipped.";
  spec.suggest_next = {"local.notify.desktop", "logic.if"};
  spec.keywords = {"calendar", "event", "meeting", "reminder", "soon", "starting", "upcoming", "trigger"};
  spec.summary = "{minutes} before";
  // enum and enumLabels are matched by position, so "60" goes with "1 hour"; add or remove entries
  // in both. The JSON library turns a braced list into an object only when each item is a pair
  // starting with a string. That's why {"minutes", "every"} becomes a list of two names, while the
  // pairs around it become members.
  spec.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"calendar", calendar_id_setting()},
        {"minutes",
         {{"type", "string"},
          {"title", "How long before"},
          {"description",
           "It runs this long before each timed event starts, once per event (again if the event moves). All-day "
           "events are left out."},
          {"enum", {"5", "10", "15", "30", "60"}},
          {"enumLabels", {"5 minutes", "10 minutes", "15 minutes", "30 minutes", "1 hour"}}}},
        {"titleContains", title_contains_setting()},
        {"skipDeclined", yes_no_setting("Skip events I declined")},
        {"every", calendar_every_setting()}}},
      {"required", {"minutes", "every"}},
      {"order", {"calendar", "minutes", "titleContains", "skipDeclined", "every"}}};
  // minutes has to be one of the enum's texts, so it is "10" in quotes. skipDeclined starts on.
  spec.default_config = {{"calendar", "primary"},
                         {"minutes", "10"},
                         {"titleContains", ""},
                         {"skipDeclined", true},
                         {"every", "5"}};
  spec.output_fields = google_event_fields();
  // Has to follow the assignment above, which replaces the whole list. minutesUntil exists for
  // this kind only; the remaining fields are the same ones the other trigger documents.
  spec.output_fields.push_back(plain_field("minutesUntil", "Minutes until it starts", "15", FieldKind::number, false));
  spec.make_trigger = starting_soon_trigger_factory;
  spec.run = starting_soon_test_run;
  return spec;
}

// Describes the one kind here that changes the calendar, which is why it has a confirmation, a
// practice mode and a scope without the read-only ending. schema and defaults stay local until the
// shared helpers have added their settings to them.
NodeSpec create_event_spec() {
  NodeSpec spec = build_node_spec("calendar.action.create_event", "Create event (Calendar)", NodeKind::action);
  spec.description =
      "Adds an event to your calendar. Use {{field}} to fill in data from earlier steps. Times without a zone are in "
      "the calendar's own time zone. With guests, Google emails them an invitation unless you turn that off. Asks "
      "you first unless you turn that off too.";
  spec.category = "google";
  spec.icon = "calendar";
  spec.inputs = {{"in", "Data", PortType::any}};
  spec.outputs = {{"out", "Created", PortType::calendarEvent}};
  spec.suggest_next = {"local.notify.desktop"};
  spec.keywords = {"calendar", "event", "meeting", "create", "add", "schedule", "book"};
  spec.scopes = {calendar_scope("calendar.events.owned")};
  // Single braces mean this step's own title setting. The double braces in the descriptions mean a
  // field from an earlier step.
  spec.summary = "{title}";
  // The three kinds that only read are marked live. This one adds an event, so it is marked
  // describes.
  spec.testable = Testable::describes();
  // The limit of 10080 minutes is 7 days of 1440. On a whole-day start, default_end turns the
  // length into days: 2000 minutes gives 1 day and 3000 gives 2. The limit of 50 guests is only
  // text here; plan_event enforces its own through kMaxGuests, so the two have to be kept the
  // same.
  Json properties{
      {"calendar", calendar_id_setting()},
      {"title",
       {{"type", "string"},
        {"title", "Title"},
        {"description",
         "The event's name. Fields are filled in, e.g. {{title}} from a Calendar trigger or {{subject}} from an "
         "email."},
        {"maxLength", 500}}},
      {"start",
       {{"type", "string"},
        {"title", "Starts"},
        {"description",
         "2026-10-20 14:30 (in the calendar's time zone), 2026-10-20 for a whole day, or a time with its zone, "
         "2026-10-20T14:30:00+02:00. Fields: {{start}}, {{eventStart}} from Extract an event, {{first.start}} from "
         "Find free time, or {{tomorrow.date}} 09:00 ({{today.date}} too). A time that can't be read stops the step "
         "before you're asked."},
        {"maxLength", 100},
        {"x-fields", {"time"}}}},
      {"duration",
       {{"type", "integer"},
        {"title", "Length (minutes)"},
        {"description",
         "Used only when Ends is empty: the event ends this many minutes after it starts (5 minutes to 7 days). A "
         "whole-day event is rounded down to whole days, at least one."},
        {"minimum", 5},
        {"maximum", 10080}}},
      {"end",
       {{"type", "string"},
        {"title", "Ends"},
        {"description",
         "Same formats as Starts; when set, Length is ignored. Both must be whole days, or both have a time, and it "
         "must be after the start."},
        {"maxLength", 100},
        {"x-fields", {"time"}}}},
      {"location",
       {{"type", "string"},
        {"title", "Where"},
        {"description", "Any text: an address, a room or a link. Google shows it as the event's location."},
        {"maxLength", 500}}},
      {"description",
       {{"type", "string"},
        {"title", "Description"},
        {"description", "The event's notes. Fields are filled in, e.g. {{description}}, or {{summary}} from Summarize."},
        {"maxLength", 8000},
        {"format", "textarea"}}},
      {"guests",
       {{"type", "string"},
        {"title", "Guests"},
        {"description",
         "Email addresses, separated by commas or new lines; at most 50. One that isn't an address stops the step "
         "before you're asked."},
        {"maxLength", 3000},
        {"x-fields", {"email"}}}},
      {"invite",
       {{"type", "boolean"},
        {"title", "Email invitations to guests"},
        {"description", "On: Google emails each guest an invitation. Off: they're added without an email."}}}};
  // Only duration is required by the schema. Title and start begin as empty text, and
  // check_event_settings is what reports them when they're left that way.
  Json schema{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", {"duration"}},
              {"order",
               {"calendar", "title", "start", "duration", "end", "location", "description", "guests", "invite"}}};
  // With end empty, the 30 minutes of duration decide when the event ends. Filling in end makes
  // plan_event ignore the length.
  Json defaults{{"calendar", "primary"}, {"title", ""},       {"start", ""},  {"duration", 30},
                {"end", ""},             {"location", ""},    {"description", ""}, {"guests", ""},
                {"invite", true}};
  // This call and with_retries work on both objects, so they must come before the moves below,
  // after which the locals no longer hold the settings.
  with_confirm_and_practice(schema, defaults, "Ask me before creating it (recommended)",
                            "Practice mode: log the event, create nothing");
  // Passes 0 where find_free_time_spec passes 1. Repeating a create whose answer got lost could
  // add the event twice, while repeating a read changes nothing.
  with_retries(schema, defaults, 0);
  spec.config_schema = std::move(schema);
  spec.default_config = std::move(defaults);
  // The shared event fields fit the triggers; created_field_docs rewrites the one called created
  // so that it tells that the event was made.
  spec.output_fields = created_field_docs(google_event_fields());
  // These names follow the shape with_today_tomorrow writes, an object with a date inside. With
  // the example value, "{{tomorrow.date}} 09:00" becomes "2026-10-28 09:00", one of the formats
  // Starts describes.
  spec.own_fields = {plain_field("today.date", "Today's date", "2026-10-27", FieldKind::date, false),
                     plain_field("tomorrow.date", "Tomorrow's date", "2026-10-28", FieldKind::date, false)};
  spec.link_field = "link";
  spec.run = create_event_run;
  spec.validate = check_event_settings;
  return spec;
}

// Describes the search that rules.cpp carries out: free_time_search reads these settings,
// find_free_slots looks for the times and free_time_output writes the fields documented at the
// end.
NodeSpec find_free_time_spec() {
  NodeSpec spec = build_node_spec("calendar.action.find_free_time", "Find free time (Calendar)", NodeKind::action);
  spec.description =
      "Finds free times in your calendar in the next few days, in this computer's time zone. Adds {{slots}}, "
      "{{first.start}} for Create event, and {{text}} (the times as a list) for an email or notification. Only reads "
      "your calendar.";
  spec.category = "google";
  spec.icon = "calendar";
  spec.inputs = {{"in", "Data", PortType::any}};
  spec.outputs = {{"out", "Free times", PortType::json}};
  spec.suggest_next = {"calendar.action.create_event", "local.notify.desktop", "gmail.action.reply"};
  spec.keywords = {"calendar", "free", "available", "availability", "slot", "meeting", "schedule"};
  // A scope for free and busy times, narrower than the event scopes of the other kinds, as the
  // search needs only periods and no event details.
  spec.scopes = {calendar_scope("calendar.freebusy")};
  spec.summary = "{duration} minutes";
  spec.testable = Testable::live();
  // Matches free_time_output, which starts from the incoming object and adds its own keys, so
  // fields from earlier steps can still be used after this one.
  spec.passes_on = true;
  // A free time has to fit inside one workday, so a long duration can be valid and still find
  // nothing: 09:00 to 17:00 is 480 minutes, and a length of 600 never fits. from and to are plain
  // text here; workday_minutes decides whether they can be read.
  Json properties{
      {"calendar", calendar_id_setting()},
      {"duration",
       {{"type", "integer"},
        {"title", "Length (minutes)"},
        {"description", "How long each free time must be. Times start on the quarter hour."},
        {"minimum", 5},
        {"maximum", 1440}}},
      {"days",
       {{"type", "integer"},
        {"title", "Look ahead (days)"},
        {"description", "How many days from now to search, 1 to 30."},
        {"minimum", 1},
        {"maximum", 30}}},
      {"from",
       {{"type", "string"},
        {"title", "Workday starts"},
        {"description",
         "Like 09:00, on this computer's clock. Free times are only offered between the start and end of the "
         "workday."},
        {"maxLength", 5}}},
      {"to",
       {{"type", "string"},
        {"title", "Workday ends"},
        {"description", "Like 17:00; a free time must end by then."},
        {"maxLength", 5}}},
      {"weekdaysOnly", {{"type", "boolean"}, {"title", "Weekdays only"}}},
      {"count",
       {{"type", "integer"},
        {"title", "How many times to offer"},
        {"description", "At most this many free times, earliest first (1 to 10). {{first.start}} is the earliest."},
        {"minimum", 1},
        {"maximum", 10}}}};
  // calendar and weekdaysOnly may be missing. free_time_search then takes weekdaysOnly as true,
  // the same as the default below.
  Json schema{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", {"duration", "days", "from", "to", "count"}},
              {"order", {"calendar", "duration", "days", "from", "to", "weekdaysOnly", "count"}}};
  // free_time_search has the same fallbacks for duration, days, weekdaysOnly and count (30, 7,
  // true and 3), so change them together. It has none for from and to, and gives no search without
  // them.
  Json defaults{{"calendar", "primary"}, {"duration", 30},        {"days", 7}, {"from", "09:00"},
                {"to", "17:00"},         {"weekdaysOnly", true}, {"count", 3}};
  with_retries(schema, defaults, 1);
  spec.config_schema = std::move(schema);
  spec.default_config = std::move(defaults);
  FieldDoc slots = plain_field("slots", "The free times found: start, end, label", "Tue 27 Oct, 14:00\u201314:30",
                                   FieldKind::list, false);
  // Shows the shape of a whole list item, which the short example above can't. Its keys are the
  // ones free_slot_json writes, and it must be set before slots is moved into output_fields.
  slots.example_json =
      "[{\"start\": \"2026-10-27T14:00:00+03:00\", \"end\": \"2026-10-27T14:30:00+03:00\", \"label\": \"Tue 27 Oct, "
      "14:00\u201314:30\"}]";
  // The names have to match the keys free_time_output writes. A dotted name such as first.start
  // reaches into the object under first, which is null when no time was found.
  spec.output_fields = {
      std::move(slots),
      plain_field("first", "The first free time: start, end, label", "start: 2026-10-27T14:00:00+03:00",
                      FieldKind::object, false),
      plain_field("first.start", "When the first free time starts", "2026-10-27T14:00:00+03:00", FieldKind::time,
                      true),
      plain_field("first.end", "When it ends", "2026-10-27T14:30:00+03:00", FieldKind::time, true),
      plain_field("first.label", "It, easy to read", "Tue 27 Oct, 14:00\u201314:30", FieldKind::text, true),
      plain_field("found", "How many were found", "3", FieldKind::number, false),
      plain_field("text", "Every free time, one a line",
                      "Tue 27 Oct, 14:00\u201314:30\nTue 27 Oct, 14:30\u201315:00\nTue 27 Oct, 15:00\u201315:30",
                      FieldKind::longText, false),
  };
  spec.run = find_free_time_run;
  // Refuses a workday that ends at or before its start; free_time_search doesn't test that itself.
  spec.validate = check_workday;
  return spec;
}

// One function per kind, each giving a list with a single spec.
NodeSpecs calendar_trigger_node_specs() { return {calendar_trigger_spec()}; }
NodeSpecs calendar_starting_soon_node_specs() { return {calendar_starting_soon_spec()}; }
NodeSpecs create_event_node_specs() { return {create_event_spec()}; }
NodeSpecs find_free_time_node_specs() { return {find_free_time_spec()}; }

}  // namespace vantrel::nodes
