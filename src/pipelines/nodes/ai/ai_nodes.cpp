/*
 * Builds the catalogue entries for the AI steps: ports, settings schema, defaults, output fields,
 * search words, and the functions that run and check each step. A builder starts from ai_kind,
 * fills in its texts and fields, lets finish assemble the schema and defaults, and attaches its
 * run function last; the cloud step assembles its own schema instead. The links to the run
 * functions are plain strings, so setting keys, port ids and output field names must be spelled
 * the same here as where the run functions read or write them. The functions at the end hand the
 * specs out in three separate groups.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/ai/ai_steps.hpp"
#include "pipelines/nodes/ai/cloud_step.hpp"

namespace vantrel::nodes {
namespace {

// One made-up name for the examples and help texts, so the sample output of one step reads on
// naturally into the next.
constexpr char kSampleName[] = "Maya";

// The part the AI steps share: kind, category and a single input port with the id "in". Only the
// label of that input varies, while the outputs are given whole because some steps branch. The
// spec has no schema, defaults or run function yet; each builder must add them before returning
// it.
NodeSpec ai_kind(std::string type_id, std::string name, std::string icon, std::string description,
                 std::string input_label, std::vector<Port> outputs) {
  NodeSpec spec = build_node_spec(std::move(type_id), std::move(name), NodeKind::ai);
  spec.category = "ai";
  spec.icon = std::move(icon);
  spec.description = std::move(description);
  spec.inputs = {{"in", std::move(input_label)}};
  spec.outputs = std::move(outputs);
  return spec;
}

// Makes the schema of one string setting. An absent description, length or format leaves its key
// out altogether rather than storing null, so a reader of the schema can test for the key's
// presence.
Json text_property(std::string title, std::optional<std::string> description, std::optional<int> max_length,
                   std::optional<std::string> format = std::nullopt) {
  Json property{{"type", "string"}, {"title", std::move(title)}};
  if (description) property["description"] = *description;
  if (max_length) property["maxLength"] = *max_length;
  if (format) property["format"] = *format;
  return property;
}

// The optional "Anything else" box. The example lands in the middle of the help text and must
// bring its own full stop: "Mention any amounts." gives "such as Mention any amounts. Fields
// work." The last two words hold because extra_instructions renders the text as a template against
// the input.
Json instructions(std::string example, int max_length = 1000) {
  return text_property("Anything else",
                       "More for the local AI to keep in mind, such as " + example + " Fields work.", max_length,
                       "textarea");
}

// Assembles the schema and defaults of a local step. The sequence of the settings is written out
// in order rather than left to the member order of properties, so a new setting has to be added to
// properties, order and defaults alike.
void finish(NodeSpec& spec, Json properties, std::vector<std::string> order, Json defaults,
            std::vector<std::string> required = {}) {
  spec.config_schema = Json{{"type", "object"}, {"properties", std::move(properties)}, {"order", std::move(order)}};
  // An empty list leaves the key out, so a step without required settings has no "required" entry
  // at all.
  if (!required.empty()) spec.config_schema["required"] = std::move(required);
  spec.default_config = std::move(defaults);
  // Comes last because it is handed both the schema and the defaults, and the assignments above
  // would overwrite anything put there earlier.
  with_retries(spec.config_schema, spec.default_config, 1);
}

// The length setting picks the wording of the request in run_summarize, and the answer lands in
// {{summary}}, which the translate step and the routing step can read later.
NodeSpec summarize_spec() {
  NodeSpec spec = ai_kind("ai.summarize", "Summarize (local AI)", "ai",
                          "Summarizes the email or text with the local AI. Adds {{summary}} for the next steps.",
                          "Input", {{"out", "With summary"}});
  // Single braces name a setting of this step, here length; double braces in the other texts name
  // a field that travels with the data.
  spec.summary = "{length}";
  spec.keywords = {"summary", "summarize", "tl;dr", "ai", "digest", "ollama"};
  spec.suggest_next = {"local.notify.desktop", "local.notify.speak", "logic.if", "ai.translate"};
  // The name must equal the field run_summarize passes on for the answer, or the advertised
  // {{summary}} would never be filled.
  spec.output_fields = {{.name = "summary", .about = "The local AI's summary",
                         .example = std::string(kSampleName) + " asks to move the launch to Friday.",
                         .kind = FieldKind::longText}};
  // enum and enumLabels are matched by position: the fourth value, progress, is shown as "Progress
  // update for a task". run_summarize compares these values literally, and one it doesn't know
  // gets the one-sentence request, so a new length needs a branch there too.
  finish(spec,
         {{"length",
           {{"type", "string"},
            {"title", "Length"},
            {"description",
             "How long {{summary}} is. Progress update writes a short note on what was done, for a comment on a task."},
            {"enum", {"sentence", "short", "bullets", "progress"}},
            {"enumLabels", {"One sentence", "A short paragraph", "Bullet points", "Progress update for a task"}}}},
          {"instructions", instructions("Mention any amounts.")}},
         {"length", "instructions"}, {{"length", "sentence"}, {"instructions", ""}}, {"length"});
  spec.run = run_summarize;
  return spec;
}

// Drafts only: the step adds {{reply}} and sends nothing itself, which is why the suggested next
// steps are those that reply, save a draft or ask for approval.
NodeSpec draft_reply_spec() {
  NodeSpec spec = ai_kind(
      "ai.draft_reply", "Draft a reply (local AI)", "ai",
      "Writes a reply to the email or comment with the local AI. Adds {{reply}}; put “Reply to email” or “Reply to "
      "comment” after it (they ask you before sending) or “Create draft”.",
      "Email", {{"out", "With reply"}});
  spec.summary = "{tone}";
  spec.keywords = {"reply", "answer", "respond", "draft", "write", "ai", "auto-reply", "ollama"};
  spec.suggest_next = {"gmail.action.reply", "gmail.action.draft", "drive.action.reply_comment", "logic.approval"};
  spec.output_fields = {{.name = "reply", .about = "The reply the local AI drafted",
                         .example = std::string("Hi ") + kSampleName + ", Friday works for me.",
                         .kind = FieldKind::longText}};
  // The tone value goes into the prompt word for word ("Draft a friendly reply"), so each enum
  // value must read as an adjective there. The instructions box isn't the shared one, since here
  // it holds the substance of the reply; it has its own title and allows 2000 characters instead
  // of 1000.
  finish(spec,
         {{"tone",
           {{"type", "string"},
            {"title", "Tone"},
            {"description", "How {{reply}} sounds."},
            {"enum", {"friendly", "formal", "brief"}},
            {"enumLabels", {"Friendly", "Formal", "Brief"}}}},
          {"signature", text_property("Sign off as",
                                      std::string("The name at the end of the reply, such as ") + kSampleName +
                                          ". Empty adds no name.",
                                      200)},
          {"instructions", text_property("What to say",
                                         "What the reply should say, such as Thank them and say Friday works. Empty: "
                                         "the local AI answers the email as it sees fit.",
                                         2000, "textarea")}},
         {"tone", "signature", "instructions"}, {{"tone", "friendly"}, {"signature", ""}, {"instructions", ""}},
         {"tone"});
  spec.run = run_draft_reply;
  return spec;
}

// The ports are fixed at eleven, kind1 to kind10 and other, however many routes are named. Each
// route's port id doubles as the key of the setting that holds its name, and run_route_by_topic
// relies on that when it answers with the key as the port.
NodeSpec classify_spec() {
  std::vector<Port> outputs;
  for (int i = 1; i <= 10; ++i) outputs.push_back({fmt::format("kind{}", i), fmt::format("Route {}", i)});
  // The way out for an answer that matches no named route; run_route_by_topic uses this id
  // literally.
  outputs.push_back({"other", "Other"});
  NodeSpec spec = ai_kind(
      "ai.classify", "Route by topic (local AI)", "branch",
      "Reads the email or text (or just its {{summary}}) with the local AI and sends it out of the route whose topic "
      "it's about, or Other. Name up to ten routes, such as “Support” and “Purchases and refunds”; each gets its own "
      "output. Adds {{kind}}.",
      "Input", std::move(outputs));
  spec.keywords = {"classify", "sort",   "route",   "router",  "topic", "category",      "switch",
                   "branch",   "ai",     "kind",    "support", "triage", "sort by meaning"};
  spec.suggest_next = {"gmail.action.forward", "gmail.action.label", "ai.draft_reply", "local.notify.desktop"};
  spec.output_fields = {{.name = "kind", .about = "The topic it was routed to", .example = "purchases and refunds",
                         .kind = FieldKind::text}};
  Json properties = Json::object();
  std::vector<std::string> order;
  // Starting names and hints for the first three routes, so a new step already shows how routes
  // are meant to be described.
  const std::pair<const char*, const char*> samples[] = {
      {"Support", "questions or problems using the product"},
      {"Purchases and refunds", "orders, payments, invoices, refund requests"},
      {"Feedback", "opinions, suggestions, feature requests"}};
  Json defaults = Json::object();
  // Each round adds a name and a hint, for instance kind4 and kind4Hint. The suffix must stay
  // "Hint", as named_routes builds the same key when it reads the settings.
  for (int i = 1; i <= 10; ++i) {
    std::string key = fmt::format("kind{}", i);
    properties[key] = text_property(fmt::format("Route {}", i), std::nullopt, 200, "route");
    properties[key + "Hint"] =
        text_property(fmt::format("What belongs in route {}", i), std::nullopt, 500, "routeHint");
    order.push_back(key);
    order.push_back(key + "Hint");
    // The samples count from 0 and the routes from 1: route 3 takes samples[2], and routes 4 to 10
    // start empty. An empty name means the route is unused.
    defaults[key] = i <= 3 ? samples[i - 1].first : "";
    defaults[key + "Hint"] = i <= 3 ? samples[i - 1].second : "";
    // Ties the port to the setting of the same name, so the output can carry the user's topic in
    // place of "Route 4".
    spec.port_label_keys.emplace_back(key, key);
  }
  // Names a field of the input, with or without braces, since field_name strips them. When it is
  // filled but the input has no such text, the run fails rather than falling back to the whole
  // input.
  properties["field"] = text_property("Read only this field",
                                      "Leave empty to read the whole email or text. Write summary to read only the "
                                      "{{summary}} an earlier Summarize step added.",
                                      200);
  properties["instructions"] =
      text_property("How to tell them apart",
                    "More for the local AI on choosing a route, such as Invoices always have an amount.", 2000,
                    "textarea");
  order.push_back("field");
  order.push_back("instructions");
  defaults["field"] = "";
  defaults["instructions"] = "";
  // No required list is given because no single route is compulsory. The actual rule, at least one
  // named route, can't be put as a list of keys, so validate_routes checks it.
  finish(spec, std::move(properties), std::move(order), std::move(defaults));
  spec.run = run_route_by_topic;
  spec.validate = validate_routes;
  return spec;
}

// The three fields are written by run_extract_task, which renames the AI's notes to taskNotes on
// the way out.
NodeSpec extract_task_spec() {
  NodeSpec spec = ai_kind("ai.extract_task", "Extract a task (local AI)", "ai",
                          "Reads the email or text with the local AI and pulls out the to-do: {{title}}, {{dueDate}} "
                          "(2026-10-20, or empty when none is stated) and {{taskNotes}}. Put Create task (Asana) after "
                          "it.",
                          "Input", {{"out", "With the task"}});
  spec.keywords = {"ai", "extract", "task", "todo", "to-do", "due date", "deadline", "action item", "ollama"};
  spec.suggest_next = {"asana.action.create_task", "logic.approval", "local.notify.desktop"};
  // title isn't marked as possibly empty because the run ends in an error when neither the AI nor
  // the input's subject supplies one. The due date and notes may well be missing and are then
  // empty strings.
  spec.output_fields = {
      {.name = "title", .about = "The to-do, in a few words",
       .example = std::string("Send ") + kSampleName + " the contract", .kind = FieldKind::text},
      {.name = "dueDate", .about = "When it's due, if it says (or empty)", .example = "2026-10-30",
       .kind = FieldKind::date, .may_be_empty = true},
      {.name = "taskNotes", .about = "A line of notes", .example = "She asked in her email of Monday",
       .kind = FieldKind::text, .may_be_empty = true},
  };
  finish(spec, {{"instructions", instructions("The due date is always a weekday.")}}, {"instructions"},
         {{"instructions", ""}});
  spec.run = run_extract_task;
  return spec;
}

// Has two outputs, so that messages without a date leave by their own port and never reach the
// step that creates the event.
NodeSpec extract_event_spec() {
  NodeSpec spec = ai_kind(
      "ai.extract_event", "Extract an event (local AI)", "calendar",
      "For Create event (Calendar): the local AI finds a date written in an email's or message's words, such as "
      "“Lunch Friday at 1?”. Triggers already hand on their own readable times. It hands on {{eventTitle}}, "
      "{{eventStart}} (2026-10-20 14:30, or 2026-10-20 for a whole day), {{eventEnd}} (empty when none is stated), "
      "{{eventLocation}} and {{eventNotes}}. Put Create event (Calendar) after “Found an event”; messages without a "
      "date leave by “No date”. Times are this computer's.",
      "Input", {{"found", "Found an event"}, {"none", "No date"}});
  spec.keywords = {"ai",   "extract", "event",       "calendar", "date",  "time",
                   "meeting", "appointment", "schedule", "parse", "ollama"};
  spec.suggest_next = {"calendar.action.create_event", "logic.approval", "local.notify.desktop"};
  // run_extract_event writes the first five fields itself. eventWhen is different: it is described
  // as a span derived from eventStart and eventEnd, so renaming either of those means changing the
  // names in derived_from as well.
  spec.output_fields = {
      {.name = "eventTitle", .about = "The event's title", .example = std::string("Dinner with ") + kSampleName,
       .kind = FieldKind::text},
      {.name = "eventStart", .about = "When it starts (2026-10-30 19:00, or a day)", .example = "2026-10-30 19:00",
       .kind = FieldKind::time},
      {.name = "eventEnd", .about = "When it ends, if it says", .example = "2026-10-30 21:00",
       .kind = FieldKind::time, .may_be_empty = true},
      {.name = "eventLocation", .about = "Where, if it says", .example = "Lokanta 1741", .kind = FieldKind::text,
       .may_be_empty = true},
      {.name = "eventNotes", .about = "A line of notes", .example = "Booked for four", .kind = FieldKind::text,
       .may_be_empty = true},
      {.name = "eventWhen", .about = "When it is, easy to read", .example = "Tue 27 Oct, 14:30–15:00",
       .kind = FieldKind::text, .may_be_empty = true,
       .derived_from = DerivedTime{DerivedTimeKind::span, "eventStart", "eventEnd"}},
  };
  finish(spec, {{"instructions", instructions("Times are in Istanbul time.")}}, {"instructions"},
         {{"instructions", ""}});
  spec.run = run_extract_event;
  return spec;
}

// The most open of the steps: the whole request is the user's own prompt, and the input follows it
// as material.
NodeSpec ask_spec() {
  NodeSpec spec = ai_kind("ai.ask", "Ask the AI (local)", "ai",
                          "Any instruction for the local AI, such as “Is this an invoice? Answer yes or no.” Adds "
                          "{{answer}}; an If step after it can branch on it.",
                          "Input", {{"out", "With answer"}});
  spec.summary = "{prompt}";
  spec.keywords = {"ai", "classify", "extract", "categorize", "prompt", "ask", "ollama", "llm"};
  spec.suggest_next = {"logic.if", "local.notify.desktop"};
  spec.output_fields = {{.name = "answer", .about = "The local AI's answer",
                         .example = "Yes: the invoice is overdue by 12 days.", .kind = FieldKind::longText}};
  // The prompt isn't listed as required; validate_ask refuses a blank one instead, which also
  // catches a prompt made of spaces only.
  finish(spec,
         {{"prompt", text_property("What should the AI do with the input?",
                                   "Plain words, such as Is this invoice overdue? Answer yes or no. The input goes "
                                   "with it; fields are filled in. The answer is {{answer}}.",
                                   4000, "textarea")}},
         {"prompt"}, {{"prompt", ""}});
  spec.run = run_ask;
  spec.validate = validate_ask;
  return spec;
}

// The translation replaces the source text in its own field and is also given as {{translation}},
// so later steps that read the original field get the translated words without being changed.
NodeSpec translate_spec() {
  NodeSpec spec = ai_kind("ai.translate", "Translate (local AI)", "ai",
                          "Translates the email or text with the local AI into the language you choose. Put it before "
                          "Summarize to summarize the translation, or after it to translate just the {{summary}}. Adds "
                          "{{translation}}.",
                          "Input", {{"out", "Translated"}});
  spec.summary = "to {language}";
  spec.keywords = {"translate", "translation", "language", "translator", "localize", "english", "ai", "ollama"};
  spec.suggest_next = {"ai.summarize", "telegram.action.notify_phone", "local.notify.desktop"};
  spec.output_fields = {
      {.name = "translation", .about = "The translated text", .example = "Hello, the meeting moved to Friday.",
       .kind = FieldKind::longText},
      {.name = "translatedTo", .about = "The language it was translated to", .example = "English",
       .kind = FieldKind::text},
  };
  // Both lists come from one walk over the table that translate_run searches, so a code and its
  // name share an index and no language can be offered that the run would refuse.
  Json codes = Json::array(), names = Json::array();
  for (const auto& language : translate_languages()) {
    codes.push_back(language.code);
    names.push_back(language.name);
  }
  // The default "en" has to stay among the codes of translate_languages. The field setting is
  // optional: left empty, keys_to_translate chooses what to translate.
  finish(spec,
         {{"language",
           {{"type", "string"},
            {"title", "Translate into"},
            {"description", "The language of {{translation}}."},
            {"enum", std::move(codes)},
            {"enumLabels", std::move(names)},
            {"format", "language"}}},
          {"field", text_property("Translate only this field",
                                  "Leave empty to translate the {{summary}} if an earlier Summarize step added one, "
                                  "otherwise the whole email or text. Write reply to translate a drafted {{reply}}.",
                                  200)},
          {"instructions", instructions("Keep product names in English.")}},
         {"language", "field", "instructions"}, {{"language", "en"}, {"field", ""}, {"instructions", ""}},
         {"language"});
  spec.run = translate_run;
  return spec;
}

// Differs from the local steps in that text leaves the computer and may cost money, so this spec
// also fills in cost, sends_out and testable. It writes its schema directly instead of through
// finish and therefore doesn't get the retry settings.
NodeSpec cloud_spec() {
  NodeSpec spec = ai_kind("ai.cloud", "Ask a cloud model", "cloud",
                          "Asks Claude, OpenAI, Gemini or OpenRouter with your key or sign-in from Ask → Settings. Every "
                          "send waits for you: Vantrel shows the exact text (your name, home folder, computer name and "
                          "paths filtered out) and you Send, Edit or Cancel. Adds {{answer}}.",
                          "Input", {{"out", "With answer"}});
  spec.summary = "{prompt}";
  spec.keywords = {"cloud", "claude", "anthropic", "openai", "gpt", "chatgpt", "gemini", "openrouter", "smarter", "llm"};
  spec.suggest_next = {"logic.if", "local.notify.desktop"};
  spec.output_fields = {{.name = "answer", .about = "The cloud model's answer",
                         .example = "The error comes from a missing user id…", .kind = FieldKind::longText}};
  spec.cost = Cost{"the cloud provider whose key you added (Anthropic, OpenAI, Google or OpenRouter), on that key's "
                   "account",
                   {{"Each run of this step", "by the words sent and written; depends on the model"}},
                   "Every send is shown to you first, with its size. The provider's own console shows what you've "
                   "spent. The local AI steps are free."};
  spec.sends_out = true;
  spec.testable = Testable::live();
  // Two lists matched by position, one with the stored values and one with the texts shown for
  // them. They are moved into the schema below, so they can't be used after that.
  auto [values, labels] = cloud_model_choices();
  Json model{{"type", "string"},
             {"title", "Model"},
             {"description", "The cloud model it asks. It needs that provider's key or sign-in in Ask → Settings."},
             {"enum", std::move(values)},
             {"enumLabels", std::move(labels)}};
  Json properties{{"model", std::move(model)},
                  {"prompt", text_property("What should the model do with the input?",
                                           "Plain words; fields are filled in. You see every send in Approvals first "
                                           "and can edit or cancel it. The answer is {{answer}}.",
                                           4000, "textarea")}};
  spec.config_schema = Json{{"type", "object"}, {"properties", std::move(properties)}, {"order", {"model", "prompt"}}};
  // Both settings start empty, so no model is chosen on the user's behalf.
  spec.default_config = Json{{"model", ""}, {"prompt", ""}};
  spec.run = cloud_step_run;
  spec.validate = cloud_step_validate;
  return spec;
}

}  // namespace

// Each call builds the specs afresh and returns them by value, so a caller may change its copy
// without touching anyone else's.
NodeSpecs ai_node_specs() {
  return {summarize_spec(), draft_reply_spec(), classify_spec(), extract_task_spec(), extract_event_spec(), ask_spec()};
}
NodeSpecs translate_node_specs() { return {translate_spec()}; }
NodeSpecs cloud_ai_node_specs() { return {cloud_spec()}; }

}  // namespace vantrel::nodes
