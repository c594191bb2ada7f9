// The three Google Docs kinds as the catalogue holds them.
#include <nlohmann/json.hpp>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/docs/docs_kinds.hpp"
#include "pipelines/nodes/drive/picked_files.hpp"

namespace vantrel::nodes {
namespace {

// Shared by the sample docId of all three kinds. The template kind's sample url spells the same id
// out, so a change here has to be made there too.
constexpr char kExampleDocId[] = "1AbCdEfGhIjKlMnOp";

// Builds what the three kinds share: category, icon, summary, Drive's file scope and one input
// that takes any type. The texts and the output's label and type differ by caller, and each caller
// then adds its own schema, defaults, output fields and run function.
NodeSpec docs_action(std::string type_id, std::string name, std::string description, std::string output_label,
                     PortType output_type) {
  NodeSpec spec = build_node_spec(std::move(type_id), std::move(name), NodeKind::action);
  spec.description = std::move(description);
  spec.category = "google";
  spec.icon = "doc";
  spec.summary = "{files}";
  spec.scopes = {drive_file_scope()};
  spec.inputs = {{"in", "Data", PortType::any}};
  spec.outputs = {{"out", std::move(output_label), output_type}};
  return spec;
}

// Returns the schema of one text setting; max_length ends up as maxLength, so the new doc's name,
// which passes 500, is limited to 500 characters.
Json docs_text_setting(std::string_view title, std::string_view description, int max_length) {
  return Json{{"type", "string"}, {"title", title}, {"description", description}, {"maxLength", max_length}};
}

// The textarea format marks the setting as multi-line, which the fill setting depends on: it holds
// one name: value pair per line.
Json docs_long_text_setting(std::string_view title, std::string_view description) {
  Json setting = docs_text_setting(title, description, 20'000);
  setting["format"] = "textarea";
  return setting;
}

// Offers practice mode but no ask-first setting, since it writes only to a copy it makes itself.
// It therefore declares practice by hand, and the key has to stay the same in properties, order
// and defaults.
NodeSpec docs_from_template_spec() {
  NodeSpec spec = docs_action(
      "docs.action.from_template", "Create doc from template (Google Docs)",
      "Copies the template doc you choose and fills in its {{placeholders}} (write them in the doc like {{name}}). "
      "The copy is yours and only Vantrel's to edit; it doesn't change the template.",
      "New doc", PortType::json);
  spec.keywords = {"docs", "document", "template", "create", "copy", "fill", "letter"};
  spec.suggest_next = {"local.notify.desktop", "gmail.action.send"};
  spec.testable = Testable::describes();
  Json schema{
      {"type", "object"},
      {"properties",
       {{"name", docs_text_setting("New doc's name", "The copy's name in Drive. Fields work, e.g. {{subject}}.", 500)},
        {"fill", docs_long_text_setting("Fill in",
                                   "name: value, one per line, for the doc's {{name}} placeholders. A placeholder not "
                                   "listed here is filled from the input's field of that name.")},
        {"practice", {{"type", "boolean"}, {"title", "Practice mode: create nothing"}}}}},
      {"order", {"files", "name", "fill", "practice"}}};
  drive_files_setting(schema, kGoogleDocMimeType, "Template doc",
                      "The doc to copy, chosen with Google's picker. It stays as it is.", 1);
  Json defaults{{"files", Json::array()}, {"name", "{{subject}}"}, {"fill", ""}, {"practice", false}};
  // Has to come before the two moves below: once schema and defaults are in the spec, a change to
  // these locals no longer reaches it.
  with_retries(schema, defaults, 0);
  spec.config_schema = std::move(schema);
  spec.default_config = std::move(defaults);
  spec.output_fields = {
      plain_field("created", "The doc was made", "true", FieldKind::yesNo, false),
      plain_field("docId", "The new doc's ID", kExampleDocId, FieldKind::text, false),
      plain_field("name", "The new doc's name", "Contract \u2013 Ada Lovelace", FieldKind::text, false),
      plain_field("url", "Opens the new doc", "https://docs.google.com/document/d/1AbCdEfGhIjKlMnOp/edit",
                  FieldKind::link, false),
      plain_field("filled", "The placeholders filled in", "name, date", FieldKind::list, false),
      plain_field("unfilled", "Placeholders left as they were", "price", FieldKind::list, true),
  };
  // A retry fills the copy its run already made, so trying again adds no second copy.
  spec.repeat_safe = true;
  spec.run = docs_from_template_run;
  // Checks the name as well as the chosen file, because the copy can't be made without one.
  spec.validate = docs_from_template_validate;
  return spec;
}

// Writes into a doc others may have open, so it takes both the ask-first and the practice setting.
// Unlike the template kind it doesn't set repeat_safe, as text appended twice stands in the doc
// twice.
NodeSpec docs_append_spec() {
  NodeSpec spec = docs_action("docs.action.append", "Add text to a doc (Google Docs)",
                              "Adds text at the end of the doc you choose, as a new paragraph. Everyone who can open "
                              "the doc sees it. Asks you first unless you turn that off.",
                              "Added", PortType::json);
  spec.keywords = {"docs", "document", "append", "add", "write", "log", "journal"};
  spec.suggest_next = {"local.notify.desktop"};
  spec.testable = Testable::describes();
  Json schema{{"type", "object"},
              {"properties",
               {{"text", docs_long_text_setting("Text to add at the end",
                                           "Added on a new line at the end of the doc. Fields are filled in, e.g. "
                                           "{{summary}}.")}}},
              {"order", {"files", "text"}}};
  drive_files_setting(schema, kGoogleDocMimeType, "Doc", "The doc to add to, chosen with Google's picker.", 1);
  Json defaults{{"files", Json::array()}, {"text", "{{summary}}"}};
  with_confirm_and_practice(schema, defaults, "Ask me before adding it (recommended)",
                            "Practice mode: log the text, add nothing");
  with_retries(schema, defaults, 0);
  spec.config_schema = std::move(schema);
  spec.default_config = std::move(defaults);
  spec.output_fields = {
      plain_field("added", "The text was added", "true", FieldKind::yesNo, false),
      plain_field("docId", "The doc's ID", kExampleDocId, FieldKind::text, false),
      plain_field("doc", "The doc's name", "Meeting log", FieldKind::text, false),
      plain_field("text", "The text added", "27 Oct: launch moved to Friday.", FieldKind::longText, false),
  };
  spec.run = docs_append_run;
  // Only the chosen doc is checked ahead of a run. Whether the text is empty shows only after its
  // fields are filled in: {{summary}} isn't empty as a setting but may come out so.
  spec.validate = validate_chosen_files;
  return spec;
}

// Differs from the two writing kinds in that the doc may be left unchosen and that the doc's text
// is added to the input, which is why its output type is any and not json. It changes nothing, so
// it can be tested live and has no ask-first or practice setting.
NodeSpec docs_read_spec() {
  NodeSpec spec = docs_action("docs.action.read", "Read doc text (Google Docs)",
                              "Reads the doc's text and adds {{docText}} and {{docTitle}}, for an AI step or a "
                              "notification. Without a doc chosen, it reads the doc a Google Docs comment came from. "
                              "Only reads.",
                              "With text", PortType::any);
  spec.keywords = {"docs", "document", "read", "text", "content", "get"};
  spec.suggest_next = {"ai.summarize", "ai.ask"};
  spec.testable = Testable::live();
  spec.passes_on = true;
  Json schema{{"type", "object"}, {"properties", Json::object()}, {"order", {"files"}}};
  drive_files_setting(schema, kGoogleDocMimeType, "Doc",
                      "Chosen with Google's picker. Empty: the doc the input is about, such as one a Docs comment "
                      "came from.",
                      1);
  Json defaults{{"files", Json::array()}};
  // Passes 1 where the writing kinds pass 0, as repeating a read leaves the doc as it was.
  with_retries(schema, defaults, 1);
  spec.config_schema = std::move(schema);
  spec.default_config = std::move(defaults);
  spec.output_fields = {
      plain_field("docTitle", "The doc's title", "Meeting log", FieldKind::text, false),
      plain_field("docText", "The doc's text (long ones are cut)", "27 Oct: launch moved to Friday\u2026",
                  FieldKind::longText, false),
      plain_field("docId", "The doc's ID", kExampleDocId, FieldKind::text, false),
  };
  // No validate function is set because an empty files list is allowed here: the doc then comes
  // from the input, which is known only when the step runs.
  spec.run = docs_read_run;
  return spec;
}

}  // namespace

// The builders above are local to this file, so a kind gets out only through this list, and a new
// builder has to be added to it.
NodeSpecs docs_node_specs() { return {docs_from_template_spec(), docs_append_spec(), docs_read_spec()}; }

}  // namespace vantrel::nodes
