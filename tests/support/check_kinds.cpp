/*
 * Builds a fixed catalogue of small node kinds, with run operations simple enough that a test can
 * predict every answer. The functions returning Result are those operations: they pass on, echo or
 * rewrite their input or settings, and only the one that needs a service reaches the host. Each
 * kind starts from a bare spec with an empty settings schema, gets a provider and scopes where it
 * needs them, and then has single traits set on it. The finished list goes into one catalogue that
 * all callers share.
 */
#include "support/check_kinds.hpp"

#include <nlohmann/json.hpp>

#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/template.hpp"

namespace vantrel::testing {
namespace {

using nodes::FieldDoc;
using nodes::FieldKind;
using nodes::NodeSpec;
using nodes::StepError;
using Result = std::expected<StepOutput, StepError>;

Result pass_input(RunContext&, const Json&, const Json& input) { return StepOutput{StepOutput::Output{input}}; }

Result echo_settings(RunContext&, const Json& settings, const Json&) {
  return StepOutput{StepOutput::Output{settings}};
}

// Only the success of the request counts: a failed one turns into a StepError with the host's
// message, while a good answer is dropped and the input passed on. A run without an account sends
// with an empty account name.
Result needs_service(RunContext& context, const Json&, const Json& input) {
  nodes::HttpRequest request;
  request.url = "https://slack.example/api/chat.postMessage";
  auto answer = context.host->send_request(context.account.value_or(""), std::move(request));
  if (!answer) return std::unexpected(StepError{std::nullopt, answer.error().message, false});
  return StepOutput{StepOutput::Output{input}};
}

// A dry run stays away from the host: input "hi" gives {"dryRun": true, "wouldPost": "hi"}. Any
// other run ends as needs_service does, which ignores the empty settings given here.
Result dry_answer(RunContext& context, const Json&, const Json& input) {
  if (!context.dry_run) return needs_service(context, Json::object(), input);
  return StepOutput{StepOutput::Output{Json{{"dryRun", true}, {"wouldPost", input}}}};
}

Result note_only(RunContext&, const Json&, const Json&) {
  return StepOutput{StepOutput::Output{Json{{"note", "nothing to do"}}}};
}

// A missing "answer" counts as false, so the default settings, an empty object, take the error
// path. An "answer" that isn't a boolean makes value() throw.
Result local_ai_if_asked(RunContext&, const Json& settings, const Json& input) {
  if (settings.value("answer", false)) return StepOutput{StepOutput::Output{input}};
  return std::unexpected(StepError{std::nullopt, "The local AI couldn't answer (it is switched off).", true});
}

// Nothing leaves the process. The input is shown under wouldSend.text, and "reply" is present but
// empty, so the declared output field exists in the answer.
Result cloud_ai(RunContext&, const Json&, const Json& input) {
  return StepOutput{StepOutput::Output{
      Json{{"wouldSend", {{"why", "A test doesn't send text to a cloud model."}, {"text", input}}}, {"reply", ""}}}};
}

// A given event is replayed unchanged; only null input gets the made-up sample, whose subject is
// empty.
Result past_event(RunContext&, const Json&, const Json& input) {
  if (!input.is_null()) return StepOutput{StepOutput::Output{input}};
  return StepOutput{StepOutput::Output{Json{{"sample", true}, {"subject", ""}}}};
}

// Puts what the runner placed in the context into the output, where a test can compare it; no
// account shows as an empty string.
Result show_marks(RunContext& context, const Json&, const Json&) {
  return StepOutput{StepOutput::Output{Json{{"marks", context.input_marks}, {"account", context.account.value_or("")}}}};
}

Result render_text(RunContext&, const Json& settings, const Json& input) {
  return StepOutput{StepOutput::Output{Json{{"text", render_template(settings.value("text", ""), input)}}}};
}

// Ignores the settings, so both lines come back whatever the step holds.
std::vector<std::string> ask_validate(const Json&) { return {"Which one?", "no stop"}; }

// The name is moved into the doc first, so the description must be built from doc.name; the
// parameter is moved-from by then. For "subject" it reads "About subject".
FieldDoc field(std::string name, FieldKind kind, std::string example) {
  FieldDoc doc;
  doc.name = std::move(name);
  doc.about = "About " + doc.name;
  doc.kind = kind;
  doc.example = std::move(example);
  return doc;
}

// The schema starts with an empty "properties" object, to which all_kinds adds settings one at a
// time. Without a run operation of its own, a kind hands its input on.
NodeSpec check_kind(std::string type_id, std::string name, NodeKind role, nodes::RunOperation run = pass_input) {
  NodeSpec spec = nodes::build_node_spec(std::move(type_id), std::move(name), role);
  spec.config_schema = Json{{"type", "object"}, {"properties", Json::object()}};
  spec.default_config = Json::object();
  spec.run = run;
  return spec;
}

NodeSpec with_account(NodeSpec spec, std::string provider, std::vector<std::string> scopes) {
  spec.provider = std::move(provider);
  spec.scopes = std::move(scopes);
  return spec;
}

// push_back copies a named spec, so each trait must be set before its push; a later change
// wouldn't reach the catalogue.
std::vector<NodeSpec> all_kinds() {
  std::vector<NodeSpec> kinds;
  kinds.push_back(check_kind("c.schedule", "Schedule", NodeKind::trigger));
  NodeSpec alone = check_kind("c.alone", "Alone", NodeKind::trigger);
  alone.stands_alone = true;
  kinds.push_back(alone);

  NodeSpec mail = check_kind("c.mail_trigger", "New mail", NodeKind::trigger, past_event);
  // The dotted names stand for nested values, an address inside "from". Run on null input,
  // past_event answers only "subject" of these four.
  mail.output_fields = {field("subject", FieldKind::text, "Hello"), field("from.name", FieldKind::text, "Ann"),
                        field("from.address", FieldKind::email, "ann@example.com"),
                        field("when", FieldKind::time, "2026-10-27T11:30:00Z")};
  kinds.push_back(mail);

  NodeSpec billed = check_kind("c.billed_trigger", "Billed trigger", NodeKind::trigger, past_event);
  billed.cost = nodes::Cost{"Acme", {}, {}};
  billed.output_fields = {field("subject", FieldKind::text, "Hello")};
  kinds.push_back(billed);

  NodeSpec ask = check_kind("c.ask", "Ask", NodeKind::action);
  ask.validate = ask_validate;
  kinds.push_back(ask);
  kinds.push_back(check_kind("c.pass", "Pass", NodeKind::action));

  NodeSpec fields = check_kind("c.fields", "Fields", NodeKind::action);
  // The run is pass_input, so "id" is in the output only when the input carried it.
  fields.output_fields = {field("id", FieldKind::text, "42")};
  fields.config_schema["properties"]["foundFields"] = Json{{"type", "array"}};
  fields.config_schema["properties"]["script"] = Json{{"type", "string"}, {"format", "code"}};
  fields.config_schema["properties"]["sendTo"] = Json{{"type", "string"}};
  kinds.push_back(fields);

  kinds.push_back(with_account(check_kind("c.dry", "Dry", NodeKind::action, dry_answer), "slack", {"chat:write"}));

  NodeSpec noted = check_kind("c.note_only", "Noted", NodeKind::action, note_only);
  noted.testable = nodes::Testable::example();
  // Declared output and real output differ here: note_only answers just "note", never this "id".
  noted.output_fields = {field("id", FieldKind::text, "42")};
  kinds.push_back(noted);

  NodeSpec describe =
      with_account(check_kind("c.describe", "Describe", NodeKind::action, needs_service), "slack", {"chat:write"});
  describe.testable = nodes::Testable::describes();
  // Of the two settings only "channel" has x-choices; "text" is free text, so a test can tell the
  // two apart.
  describe.config_schema["properties"]["channel"] = Json{{"type", "string"}, {"title", "Channel"}, {"x-choices", "channels"}};
  describe.config_schema["properties"]["text"] = Json{{"type", "string"}, {"title", "Message"}};
  kinds.push_back(describe);

  NodeSpec examples = check_kind("c.examples", "Examples", NodeKind::action, echo_settings);
  // The order differs from both the alphabet and the order of adding: "b" comes before "a", and
  // "plain" isn't listed. Since the kind echoes its settings, a test can see in the output which
  // examples were filled in.
  examples.config_schema["order"] = Json::array({"when", "b", "a"});
  examples.config_schema["properties"]["when"] = Json{{"type", "string"}, {"title", "When"}, {"x-example", "2026-10-30 14:00"}};
  // "a" and "b" share the group "g", while "when" and "plain" belong to none.
  examples.config_schema["properties"]["a"] =
      Json{{"type", "string"}, {"title", "First"}, {"x-example", "one"}, {"x-exampleGroup", "g"}};
  examples.config_schema["properties"]["b"] =
      Json{{"type", "string"}, {"title", "Second"}, {"x-example", "two"}, {"x-exampleGroup", "g"}};
  examples.config_schema["properties"]["plain"] = Json{{"type", "string"}, {"title", "Plain"}, {"x-example", "just text"}};
  kinds.push_back(examples);

  NodeSpec merge = check_kind("logic.merge", "Merge", NodeKind::logic);
  merge.merges_inputs = true;
  merge.output_fields = {field("items", FieldKind::list, "a, b")};
  kinds.push_back(merge);

  NodeSpec local = check_kind("c.local_ai", "Local AI", NodeKind::ai, local_ai_if_asked);
  local.output_fields = {field("reply", FieldKind::text, "Sure")};
  kinds.push_back(local);
  NodeSpec cloud = check_kind("c.cloud_ai", "Cloud AI", NodeKind::ai, cloud_ai);
  // The local kind above leaves this flag unset, which sets the two AI kinds apart.
  cloud.sends_out = true;
  cloud.output_fields = {field("reply", FieldKind::text, "Sure")};
  kinds.push_back(cloud);

  NodeSpec heard = check_kind("c.private", "Chat message", NodeKind::trigger);
  heard.restricted = {nodes::Restriction{nodes::PrivateKind::othersMessages, std::pair{std::string("who"), Json("me")}, {}}};
  kinds.push_back(heard);
  // The flag alone marks this kind as sending out: its run is pass_input, and it has no account.
  NodeSpec sender = check_kind("c.sender", "Send out", NodeKind::action);
  sender.sends_out = true;
  kinds.push_back(sender);

  kinds.push_back(check_kind("c.marks", "Marks", NodeKind::action, show_marks));
  kinds.push_back(check_kind("c.render", "Render", NodeKind::action, render_text));
  kinds.push_back(check_kind("core.note", "Note", NodeKind::note));
  // Account kinds name a provider but no scopes; the action kinds ask for them. The two Gmail
  // actions share a provider and differ in scope, so one account can satisfy one and not the
  // other.
  kinds.push_back(with_account(check_kind("google.account", "Google account", NodeKind::account), "google", {}));
  kinds.push_back(with_account(check_kind("gmail.action.send", "Send email", NodeKind::action), "google",
                               {"https://www.googleapis.com/auth/gmail.send"}));
  kinds.push_back(with_account(check_kind("gmail.action.label", "Label email", NodeKind::action), "google",
                               {"https://www.googleapis.com/auth/gmail.modify"}));
  kinds.push_back(with_account(check_kind("slack.account", "Slack account", NodeKind::account), "slack", {}));
  kinds.push_back(with_account(check_kind("slack.action.post", "Post message", NodeKind::action), "slack", {"chat:write"}));
  kinds.push_back(
      with_account(check_kind("instagram.trigger.new", "New post", NodeKind::trigger), "instagram", {"instagram_basic"}));
  kinds.push_back(with_account(check_kind("x.trigger.mention", "New mention", NodeKind::trigger), "x", {"tweet.read"}));
  // The provider is one that no other kind here uses, and the account port is set by hand.
  NodeSpec other = with_account(check_kind("c.other_trigger", "Other", NodeKind::trigger), "nowhere", {"read"});
  other.inputs = {nodes::Port{"account", "Account", nodes::PortType::account}};
  kinds.push_back(other);

  // These ids begin with a service's name, but no provider or scopes are set on them here.
  kinds.push_back(check_kind("github.trigger.new_push", "New push", NodeKind::trigger));
  kinds.push_back(check_kind("jira.action.comment", "Comment on issue", NodeKind::action));
  kinds.push_back(check_kind("c.think", "Think", NodeKind::logic));
  return kinds;
}

}  // namespace

// The catalogue is built on the first call and then shared, which the language makes thread-safe
// for a local static. It is const, so one test can't change the kinds another sees.
std::shared_ptr<const nodes::NodeCatalogue> check_kinds() {
  static const auto catalogue = std::make_shared<const nodes::NodeCatalogue>(nodes::NodeCatalogue{{}, all_kinds()});
  return catalogue;
}

}  // namespace vantrel::testing
