// The four logic kinds in the order the catalogue lists them: If / Filter,
// approval, delay and merge.
#include <nlohmann/json.hpp>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/nodes/logic/logic_steps.hpp"

namespace vantrel::nodes {
namespace {

// Sets what the four kinds have in common, with exactly one input port. The operation for each
// kind then adds its schema, defaults and handlers to the returned spec.
NodeSpec logic_kind(std::string type_id, std::string name, NodeKind kind, std::string icon, std::string description,
                    Port input, std::vector<Port> outputs) {
  NodeSpec spec = build_node_spec(std::move(type_id), std::move(name), kind);
  spec.category = "logic";
  spec.icon = std::move(icon);
  spec.description = std::move(description);
  spec.inputs = {std::move(input)};
  spec.outputs = std::move(outputs);
  return spec;
}

// Describes a text setting in JSON Schema terms. Without a description the member is left out
// altogether, not set to empty text.
Json logic_text(std::string title, std::optional<std::string> description, int max_length) {
  Json property{{"type", "string"}, {"title", std::move(title)}};
  if (description) property["description"] = *description;
  property["maxLength"] = max_length;
  return property;
}

// The values are what the settings store and the steps compare; the labels are the wording for the
// user. The two lists pair up by position, so they must keep the same length and order.
Json logic_choice(std::string title, std::string description, std::vector<std::string> values,
                  std::vector<std::string> labels) {
  return {{"type", "string"},
          {"title", std::move(title)},
          {"description", std::move(description)},
          {"enum", std::move(values)},
          {"enumLabels", std::move(labels)}};
}

// Both bounds are inclusive, as JSON Schema defines minimum and maximum.
Json logic_whole(std::string title, std::string description, int minimum, int maximum) {
  return {{"type", "integer"},
          {"title", std::move(title)},
          {"description", std::move(description)},
          {"minimum", minimum},
          {"maximum", maximum}};
}

// The order, when given, names the properties in sequence. The merge kind has a single property
// and passes none.
Json logic_schema(Json properties, std::vector<std::string> required, std::optional<std::vector<std::string>> order) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
  if (order) schema["order"] = std::move(*order);
  return schema;
}

// The port ids "true" and "false" must stay the ones run_if routes to. Their labels, Yes and No,
// are also written out in describe_if's sentence, so a change of label belongs in both places.
NodeSpec if_spec() {
  NodeSpec spec = logic_kind("logic.if", "If / Filter", NodeKind::logic, "branch",
                             "Checks the incoming data and sends it out of Yes or No. Leave No unconnected to filter.",
                             {"in", "Input", PortType::any},
                             {{"true", "Yes", PortType::any}, {"false", "No", PortType::any}});
  spec.testable = Testable::live();
  // The names in braces are keys of the settings defined below; renaming a setting means renaming
  // it here too.
  spec.summary = "{field} {op} {value}";
  spec.keywords = {"if", "filter", "condition", "only", "when", "check", "branch"};
  spec.suggest_next = {"logic.approval", "local.file.move", "local.notify.desktop"};
  // Each value of op must be one evaluate_condition knows, because an unknown one is false and
  // sends everything out of No. A new check needs a value and a label at the same position here, a
  // branch there and a row in kPhrases. Only field and op are required, as the two emptiness
  // checks use no value.
  spec.config_schema = logic_schema(
      {{"field", logic_text("Field",
                            "The name of a field from the step before, without braces: name, size, subject, or "
                            "trigger.title for the trigger's.",
                            200)},
       {"op", logic_choice("Check",
                           "How the field is compared with the value. is more / less than compares numbers; matches "
                           "takes * for any text and ? for one character.",
                           {"equals", "not_equals", "contains", "not_contains", "starts_with", "ends_with", "matches",
                            "greater", "less", "empty", "not_empty"},
                           {"is", "isn't", "contains", "doesn't contain", "starts with", "ends with",
                            "matches (* and ?)", "is more than", "is less than", "is empty", "isn't empty"})},
       {"value", logic_text("Value", "What to compare it with. Not used by is empty and isn't empty.", 1000)},
       {"matchCase", {{"type", "boolean"}, {"title", "Match upper and lower case"}}}},
      {"field", "op"}, std::vector<std::string>{"field", "op", "value", "matchCase"});
  // With these defaults both report.pdf and REPORT.PDF go out of Yes, since case is ignored.
  spec.default_config = {{"field", "name"}, {"op", "ends_with"}, {"value", ".pdf"}, {"matchCase", false}};
  spec.run = run_if;
  spec.test_note = describe_if;
  return spec;
}

// There is one output port, for approval. A declined or unanswered request comes back from
// run_approval as Rejected or Expired, not as data for a second port.
NodeSpec approval_spec() {
  NodeSpec spec = logic_kind("logic.approval", "Ask me to approve", NodeKind::approval, "approval",
                             "Pauses the run until you approve, edit or reject it in the Approval inbox.",
                             {"in", "Input", PortType::any}, {{"out", "Approved", PortType::any}});
  spec.testable = Testable::describes();
  spec.summary = "{title}";
  spec.keywords = {"approve", "confirm", "ask", "review", "human", "check", "permission"};
  spec.suggest_next = {"local.file.move", "local.notify.desktop", "local.clipboard.set"};
  // logic_text has no parameter for a format, so this property is built on its own and completed
  // before it is moved into the schema.
  Json message = logic_text("Details", "More about it, under the question. Fields are filled in.", 2000);
  message["format"] = "textarea";
  // The upper bound of 168 hours is seven days, 7 * 24. The texts here don't pass through fmt, so
  // the double braces around name stay double, as the user has to type them.
  spec.config_schema = logic_schema(
      {{"title", logic_text("Question",
                            "What Approvals asks you, such as Move this file? Fields are filled in, e.g. {{name}}.",
                            200)},
       {"message", std::move(message)},
       {"hours", logic_whole("Wait for an answer (hours)",
                             "1 to 168 hours. With no answer by then, the run stops there and nothing after it "
                             "happens.",
                             1, 168)},
       {"notify", {{"type", "boolean"}, {"title", "Show a desktop notification"}}}},
      {"title", "hours"}, std::vector<std::string>{"title", "message", "hours", "notify"});
  // The 24 hours and the notification switched on repeat the fallbacks run_approval uses when
  // these settings are missing. Change them together, or a step without the settings will act
  // differently from a new one.
  spec.default_config = {{"title", "Go ahead?"}, {"message", ""}, {"hours", 24}, {"notify", true}};
  spec.run = run_approval;
  spec.test_note = describe_approval;
  return spec;
}

NodeSpec delay_spec() {
  NodeSpec spec = logic_kind("logic.delay", "Delay", NodeKind::logic, "hourglass",
                             "Waits a while, then passes the data on. A wait is lost if Vantrel quits.",
                             {"in", "Input", PortType::any}, {{"out", "After the wait", PortType::any}});
  spec.testable = Testable::live();
  spec.summary = "Wait {amount} {unit}";
  spec.keywords = {"wait", "delay", "pause", "later", "sleep"};
  spec.suggest_next = {"local.notify.desktop", "local.file.move"};
  // The bounds on amount take no account of the unit: 1440 minutes is 24 hours, but 1440 hours
  // fits the schema just as well. That is why this kind also sets validate_delay, which checks the
  // product. The unit values must stay as delay_ms spells them, since it gives no wait for any
  // other.
  spec.config_schema = logic_schema(
      {{"amount", logic_whole("Wait", "How long to wait before the next step, at most 24 hours in all.", 1, 1440)},
       {"unit", logic_choice("Unit", "Seconds, minutes or hours.", {"seconds", "minutes", "hours"},
                             {"seconds", "minutes", "hours"})}},
      {"amount", "unit"}, std::vector<std::string>{"amount", "unit"});
  // One minute, which delay_ms turns into 60'000 ms.
  spec.default_config = {{"amount", 1}, {"unit", "minutes"}};
  spec.run = run_delay;
  spec.validate = validate_delay;
  spec.test_note = describe_delay;
  return spec;
}

NodeSpec merge_spec() {
  NodeSpec spec = logic_kind("logic.merge", "Merge", NodeKind::logic, "merge",
                             "Waits for every branch that leads here, then passes their data on together.",
                             {"in", "Branches", PortType::any}, {{"out", "Together", PortType::any}});
  spec.testable = Testable::live();
  // Set for this kind alone among the four: run_merge expects a list of the branches' outputs,
  // where the other steps take one input as it is.
  spec.merges_inputs = true;
  spec.keywords = {"merge", "join", "combine", "wait for all", "together"};
  spec.suggest_next = {"local.notify.desktop"};
  // Only list mode makes items by itself. In the other mode the field names are those of the
  // branches' own data, so they can't be listed ahead.
  spec.output_fields = {
      {.name = "items", .about = "Every input, in list mode", .example = "[…, …]", .kind = FieldKind::list,
       .may_be_empty = true},
  };
  // run_merge tests for "list" alone and treats any other mode as "fields", so the default below
  // agrees with what a missing setting does.
  spec.config_schema = logic_schema(
      {{"mode", logic_choice("Combine as",
                             "One set of fields: every branch's fields together, a later branch's winning a name both "
                             "have. A list: {{items}}, one entry per branch.",
                             {"fields", "list"}, {"One set of fields (later branches win)", "A list (items)"})}},
      {"mode"}, std::nullopt);
  spec.default_config = {{"mode", "fields"}};
  spec.run = run_merge;
  spec.test_note = describe_merge;
  return spec;
}

}  // namespace

// Builds new specs at each call and keeps none. A further kind needs its own line here to be in
// the list.
NodeSpecs logic_node_specs() {
  NodeSpecs specs;
  specs.push_back(if_spec());
  specs.push_back(approval_spec());
  specs.push_back(delay_spec());
  specs.push_back(merge_spec());
  return specs;
}

}  // namespace vantrel::nodes
