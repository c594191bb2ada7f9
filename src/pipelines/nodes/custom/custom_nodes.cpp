// The custom step's record: the user's JavaScript, with the fields it reads
// and adds, run in vantrel-sandbox.
#include <nlohmann/json.hpp>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/nodes/custom/custom_step.hpp"

namespace vantrel::nodes {
namespace {

// The starter code fits the default lists in custom_node_spec: it reads text and returns a numeric
// result. For an input text of "  abc " it returns 3, the length after trimming. If the returned
// name or type changes here, the default "result: number" has to change too, or custom_run refuses
// the output.
constexpr char kExampleScript[] =
    "// `input` is what the step before passed on.\n"
    "// Return the fields this step adds; later steps use them as {{result}}.\n"
    "export function run(input) {\n"
    "  const text = String(input.text ?? \"\");\n"
    "  return { result: text.trim().length };\n"
    "}\n";

// The braces hold pairs that start with a string, so they become a JSON object. Callers can still
// add keys to it, such as format or needed, before it goes into the schema.
Json code_text_setting(std::string title, std::string description, int max_length) {
  return {{"type", "string"}, {"title", std::move(title)}, {"description", std::move(description)},
          {"maxLength", max_length}};
}

Json code_whole_setting(std::string title, std::string description, int minimum, int maximum) {
  return {{"type", "integer"}, {"title", std::move(title)}, {"description", std::move(description)},
          {"minimum", minimum}, {"maximum", maximum}};
}

// The setting keys written here are the ones custom_step.cpp looks up by name. A key renamed on
// one side only would not fail to build: a lost timeLimit, for one, would quietly run at the 2
// second default.
NodeSpec custom_node_spec() {
  NodeSpec spec = build_node_spec("custom.script", "Custom step (sandboxed)", NodeKind::action);
  spec.description =
      "Your own JavaScript, run in Vantrel's sandbox: no network, no files unless you allow reading the incoming "
      "file, and limits on time and memory. Write it, paste it, or let the local AI write it from a description. It "
      "adds the fields you list.";
  spec.category = "logic";
  spec.icon = "code";
  spec.summary = "{name}";
  spec.inputs = {{"in", "Input", PortType::any}};
  spec.outputs = {{"out", "With its fields", PortType::any}};
  spec.suggest_next = {"logic.if", "local.notify.desktop"};
  spec.keywords = {"code",      "script",    "javascript", "js",      "custom", "function",
                   "transform", "calculate", "parse",      "extract", "regex",  "sandbox"};
  // Both may be absent: scriptLog is added only when the code logged something, and input only
  // when the incoming value was neither an object nor null.
  spec.output_fields = {
      {.name = "scriptLog", .about = "What the code logged", .example = "checked 3 rows", .kind = FieldKind::list,
       .may_be_empty = true},
      {.name = "input", .about = "What it got, when that wasn't fields", .example = "…", .kind = FieldKind::text,
       .may_be_empty = true},
  };
  // These names come from the user's own list, so they differ from step to step and can't be
  // listed in output_fields.
  spec.more_fields = "the fields its code is listed to add (its Adds setting)";
  // custom_run builds its output on the incoming object, so fields that came in stay available
  // unless a declared field or the log replaces them.
  spec.passes_on = true;

  Json description = code_text_setting("What it does", "In plain words. Write it with the local AI turns this into code.", 2000);
  description["format"] = "textarea";
  Json outputs = code_text_setting(
      "Fields it adds",
      "Name: type pairs, such as total: number, currency: text. Later steps can use them as {{total}}.", 1000);
  // An empty list parses without error, so custom_validate reports it separately.
  outputs["needed"] = true;
  Json source = code_text_setting("Code",
                             "JavaScript with an exported run(input) that returns the fields it adds. It runs "
                             "sandboxed: no network, no files but the one it's given.",
                             50000);
  source["format"] = "code";
  // The order list names the same eight keys as properties, so a new setting belongs in both, and
  // in default_config if it needs a starting value.
  spec.config_schema = {
      {"type", "object"},
      {"properties",
       {{"name", code_text_setting("Name", "What the step is called on the canvas.", 80)},
        {"description", std::move(description)},
        {"inputs", code_text_setting("Fields it reads",
                                "Name: type pairs, such as text: text, amount: number. The step before must pass "
                                "them on.",
                                1000)},
        {"outputs", std::move(outputs)},
        {"readFiles", {{"type", "boolean"},
                       {"title", "Let it read the file the step before passes on"},
                       {"description", "The code reads it through a handle; it can't open any other file."}}},
        {"timeLimit", code_whole_setting("Time limit (seconds)", "The code is stopped after this long. Empty: 2 seconds.",
                                    1, 10)},
        {"memoryMb",
         code_whole_setting("Memory limit (MB)", "The code is stopped if it needs more. Empty: 32 MB.", 8, 64)},
        {"source", std::move(source)}}},
      {"required", {"source"}},
      {"order", {"name", "description", "inputs", "outputs", "readFiles", "timeLimit", "memoryMb", "source"}},
  };
  // The 2 and 32 repeat kDefaultMs and kDefaultMemoryMb in custom_step.cpp, which apply when the
  // setting is missing. Change them together, so that clearing a limit gives the same run as
  // leaving it alone.
  spec.default_config = {{"name", ""},           {"description", ""},  {"inputs", "text: text"},
                         {"outputs", "result: number"}, {"readFiles", false}, {"timeLimit", 2},
                         {"memoryMb", 32},       {"source", kExampleScript}};
  spec.run = custom_run;
  spec.validate = custom_validate;
  spec.test_note = custom_input_note;
  return spec;
}

}  // namespace

NodeSpecs custom_node_specs() {
  NodeSpecs specs;
  specs.push_back(custom_node_spec());
  return specs;
}

}  // namespace vantrel::nodes
