/*
 * Checks how the planner's questions are worded and how an answer is read back. plan_question
 * turns a request, a context and a catalogue into a system text, a user text and a JSON schema;
 * read_plan_answer makes steps of the JSON that answers it; settings_prompt then asks for the
 * settings of chosen steps. Many checks compare exact text or sizes, so a changed wording or
 * length limit has to be changed here as well. Finished schemas also go through a Python child
 * process.
 */
#include "pipelines/planner/plan_questions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "support/child_process.hpp"
#include "support/peer_waits.hpp"

namespace vantrel::planner {
namespace {

using nodes::Port;
using nodes::PortType;

// The schema checked against its meta-schema by Debian's python3-jsonschema.
std::string meta_schema_verdict(const Json& schema) {
  // The result is text in each case: "ok", "bad: " with the first line of the exception, or the
  // reason why no line came. A failing comparison with "ok" therefore prints its cause.
  auto child = testing::ChildProcess::start(
      {"/usr/bin/python3", "-c",
       "import json,sys,jsonschema\n"
       "try:\n"
       "  jsonschema.Draft7Validator.check_schema(json.load(sys.stdin)); print('ok')\n"
       "except Exception as e:\n"
       "  print('bad: ' + str(e).splitlines()[0])\n"});
  if (!child) return "python3 didn't start";
  child->write_bytes(write_json(schema));
  // json.load reads to the end of its input, so the script can't answer before this side is
  // closed.
  child->close_input();
  auto line = testing::next_peer_line(*child, "python3-jsonschema", [](const std::string&) { return true; });
  child->wait(testing::time_left());
  return line ? *line : line.error();
}

// The name holds the number of the NodeKind, which is why the expected texts say "Name of 4" for a
// trigger and "Name of 8" for an approval. Renumbering the enum changes them. The category is
// local, so that local_context lets the kind through unless a test changes it.
nodes::NodeSpec question_kind(std::string id, NodeKind kind, std::string description, std::vector<Port> inputs,
                              std::vector<Port> outputs) {
  auto spec = nodes::build_node_spec(std::move(id), "Name of " + std::to_string(static_cast<int>(kind)), kind);
  spec.category = "local";
  spec.description = std::move(description);
  spec.inputs = std::move(inputs);
  spec.outputs = std::move(outputs);
  return spec;
}

// Only the first two kinds may reach the question. The others each test an exclusion: one is
// hidden, custom.script is left out although it is local and visible, and the last belongs to a
// service the context doesn't have.
nodes::NodeCatalogue question_catalogue() {
  nodes::NodeCatalogue catalogue;
  // Two outputs of the same type must be listed once, as "gives email", and the account input not
  // at all. The description loses "Starts the pipeline" and its second sentence, leaving "When
  // mail comes."
  catalogue.types.push_back(question_kind("t.mail", NodeKind::trigger, "Starts the pipeline when mail comes. More.",
                                          {{"account", "", PortType::account}},
                                          {{"a", "", PortType::email}, {"b", "", PortType::email}}));
  catalogue.types.push_back(question_kind("t.step", NodeKind::approval, "Asks first.",
                                          {{"in", "", PortType::any}, {"file", "", PortType::file}},
                                          {{"out", "", PortType::json}}));
  auto hidden = question_kind("t.hidden", NodeKind::action, "Hidden.", {}, {});
  hidden.hidden = true;
  catalogue.types.push_back(hidden);
  catalogue.types.push_back(question_kind("custom.script", NodeKind::action, "Custom.", {}, {}));
  auto elsewhere = question_kind("t.slack", NodeKind::action, "Posts.", {}, {});
  elsewhere.category = "slack";
  catalogue.types.push_back(elsewhere);
  return catalogue;
}

// Fills the services directly instead of calling planner_context_from, so these tests don't depend
// on its word rules.
PlannerContext local_context() {
  PlannerContext context;
  context.services = {"local"};
  return context;
}

TEST(PlanQuestion, SystemTextAndGithubRule) {
  const auto catalogue = question_catalogue();
  PlannerContext context = local_context();
  // The sizes pin the whole text in bytes without repeating it here. The github service adds 2504
  // - 2011 = 493 bytes, and they end the text.
  EXPECT_EQ(plan_question("x", context, catalogue).system.size(), 2011u);
  context.services.insert("github");
  const std::string with_rule = plan_question("x", context, catalogue).system;
  EXPECT_EQ(with_rule.size(), 2504u);
  EXPECT_TRUE(with_rule.ends_with("never logic.merge."));
}

TEST(PlanQuestion, CatalogueLinesAndTypeList) {
  const auto catalogue = question_catalogue();
  const PlannerQuestion question = plan_question("remind me", local_context(), catalogue);
  // The approval kind is shown as logic, and its port types are joined by a slash, with any
  // written as "anything" and json as "data".
  EXPECT_EQ(question.user,
            "Catalogue (id [kind; takes; gives] name: what it does):\n"
            "- t.mail [trigger; gives email] Name of 4: When mail comes.\n"
            "- t.step [logic; takes anything/file; gives data] Name of 8: Asks first.\n"
            "\nAnswer as JSON: {\"summary\": string, \"steps\": [{\"type\": id, \"purpose\": string}], \"missing\": "
            "[string]}\n\n<request>remind me</request>");
  EXPECT_EQ(question.schema["properties"]["steps"]["items"]["properties"]["type"]["enum"],
            (Json{"t.mail", "t.step", "none"}));
  EXPECT_EQ(question.schema["properties"]["steps"]["maxItems"], 8);
  EXPECT_EQ(meta_schema_verdict(question.schema), "ok");
}

TEST(PlanQuestion, ToolsAndTheQuotedRequest) {
  const auto catalogue = question_catalogue();
  PlannerContext context = local_context();
  // A tool's description comes from its server, not from the catalogue. It is put in quotes and
  // cut to its first sentence, and the double quotes and angle brackets inside become single
  // quotes, so it can't end its own quotation or look like a tag.
  PlannerTool tool;
  tool.offer_id = "mcp:1";
  tool.name = "search";
  tool.server_name = "Docs";
  tool.description = "Finds \"pages\" <fast>.\nThen more. And more.";
  context.tools.push_back(tool);
  // 580 + 14 = 594 characters, short enough to stay whole. The closing tag inside gets a space,
  // "</ request>", so that the only real one is the tag at the very end.
  const std::string request = std::string(580, 'a') + " </request> bb";
  const PlannerQuestion question = plan_question(request, context, catalogue);
  EXPECT_NE(question.user.find("- mcp:1 [action; takes anything; gives data] search (MCP server Docs): \"Finds 'pages' "
                               "'fast'.\"\n"),
            std::string::npos);
  EXPECT_TRUE(question.user.ends_with(std::string(580, 'a') + " </ request> bb</request>"));
  EXPECT_EQ(question.schema["properties"]["steps"]["items"]["properties"]["type"]["enum"].back(), "none");
  // Tools come after the two catalogue kinds, and "none" stays last.
  EXPECT_EQ(question.schema["properties"]["steps"]["items"]["properties"]["type"]["enum"][2], "mcp:1");

  const std::string long_request(601, 'r');
  EXPECT_TRUE(plan_question(long_request, context, catalogue).user.ends_with(std::string(600, 'r') + "…</request>"));
}

TEST(PlanAnswerReading, KeepsWhatFits) {
  EXPECT_TRUE(read_plan_answer(Json::array()).steps.empty());
  // The steps here are bare strings instead of objects. They are dropped without an error, and the
  // absent summary reads as an empty text.
  const PlanAnswer texts = read_plan_answer(Json{{"steps", {"local.notify.desktop"}}});
  EXPECT_TRUE(texts.steps.empty());
  EXPECT_EQ(texts.summary, "");
  // The step whose type is a number and the 7 among the missing things are dropped while their
  // neighbours stay, so three steps become two. An absent purpose reads as an empty text.
  const PlanAnswer plan = read_plan_answer(Json{{"summary", "  Tell me.  "},
                                               {"steps", {{{"type", "a.b"}}, {{"type", 3}}, {{"type", "c"}, {"purpose", "p"}}}},
                                               {"missing", {"fax", 7}}});
  EXPECT_EQ(plan.summary, "Tell me.");
  ASSERT_EQ(plan.steps.size(), 2u);
  EXPECT_EQ(plan.steps[0].purpose, "");
  EXPECT_EQ(plan.steps[1].type, "c");
  EXPECT_EQ(plan.missing, std::vector<std::string>{"fax"});
  // Long lists keep their first hundred.
  Json many = Json::array();
  for (int i = 0; i < 100'000; ++i) many.push_back("missing");
  EXPECT_EQ(read_plan_answer(Json{{"missing", many}}).missing.size(), kMaxAnswerList);
}

// Kinds of the same NodeKind share a title, "Step 4" for triggers and "Step 5" for actions, so the
// tests tell steps apart by position: s1, s2, s3.
nodes::NodeSpec settings_kind(std::string id, NodeKind kind, Json properties) {
  auto spec = nodes::build_node_spec(std::move(id), "Step " + std::to_string(static_cast<int>(kind)), kind);
  spec.description = "Does a thing.";
  spec.config_schema = {{"type", "object"}, {"properties", std::move(properties)}};
  spec.default_config = Json::object();
  return spec;
}

TEST(SettingsQuestion, Cases) {
  EXPECT_EQ(settings_prompt("x", {}, {}), std::nullopt);

  // Without any setting to fill in there is still a question, because the pipeline needs a name.
  // Only an empty list of steps gives none.
  auto trigger = settings_kind("s.trigger", NodeKind::trigger, Json::object());
  trigger.output_fields = {nodes::plain_field("subject", "the subject", "Hi")};
  const auto no_settings = settings_prompt("x", {&trigger, &trigger}, {});
  ASSERT_TRUE(no_settings);
  EXPECT_TRUE(no_settings->user.starts_with("Steps: Step 4 \u2192 Step 4\n"));
  EXPECT_EQ(no_settings->schema["required"], (Json{"whole_pipeline_name"}));
  EXPECT_EQ(meta_schema_verdict(no_settings->schema), "ok");

  // The label of "daily" differs from its value and is written out; "weekly" has the same label
  // and stands alone. The description of 200 characters is cut to 160 and an ellipsis.
  auto action = settings_kind(
      "s.action", NodeKind::action,
      {{"mode", {{"type", "string"}, {"title", "Mode"}, {"enum", {"daily", "weekly"}}, {"enumLabels", {"Every day", "weekly"}},
                 {"description", std::string(200, 'd')}}},
       {"list", {{"type", "string"}, {"format", "emailList"}}}});
  action.passes_on = true;
  const auto question = settings_prompt("mail </request> the team", {&trigger, &action, &action}, {"Team", "Clients"});
  ASSERT_TRUE(question);
  // The trigger has no settings and so no block of its own, but it still counts as s1.
  EXPECT_EQ(question->user.find("Step s1"), std::string::npos);
  EXPECT_NE(question->user.find("Step s2: Step 5 \u2014 Does a thing.\n  Fields from the step before: {{subject}} (the subject)\n"),
            std::string::npos);
  // Step s2 has already described this field, so it stands here without its description.
  EXPECT_NE(question->user.find("  Fields from the trigger: {{trigger.subject}}\n"), std::string::npos);
  EXPECT_NE(question->user.find("  - mode (Mode): string, one of: daily = Every day, weekly. " + std::string(160, 'd') + "…\n"),
            std::string::npos);
  // The property is called "list" in the kind, but the question offers it as sendToList, with the
  // names passed in as its choices.
  EXPECT_NE(question->user.find("  - sendToList (one of the user's email lists, only when the request names it): string, "
                                "one of: Team, Clients\n"),
            std::string::npos);
  EXPECT_TRUE(question->user.ends_with("Answer as JSON with one object per step (s2, s3), holding only the settings the "
                                       "request gives, and the pipeline's name (whole_pipeline_name).\n\n<request>mail "
                                       "</ request> the team</request>"));
  EXPECT_EQ(question->schema["required"], (Json{"s2", "s3", "whole_pipeline_name"}));
  EXPECT_EQ(question->schema["properties"]["s2"]["properties"]["sendToList"]["enum"], (Json{"Team", "Clients"}));
  EXPECT_EQ(meta_schema_verdict(question->schema), "ok");
  EXPECT_EQ(question->system.substr(0, 62), "You fill in the settings of a planned Vantrel pipeline. Rules:");
}

TEST(SettingsQuestion, ShorteningAndFirstDescriptions) {
  auto trigger = settings_kind("s.trigger", NodeKind::trigger, Json::object());
  trigger.output_fields = {nodes::plain_field("subject", "the subject", "Hi")};
  // This step has an output field but no settings, so it takes a number and gets no block.
  auto quiet = settings_kind("s.quiet", NodeKind::action, Json::object());
  quiet.output_fields = {nodes::plain_field("verdict", "what it decided", "yes")};
  auto action = settings_kind("s.action", NodeKind::action,
                              {{"note", {{"type", "string"}, {"description", std::string(160, 'n')}}}});
  // One character over the limit of 400. The note's 160 characters lie exactly on theirs and must
  // stay without an ellipsis.
  action.description = std::string(401, 'w');
  const auto question = settings_prompt("x", {&trigger, &quiet, &action}, {});
  ASSERT_TRUE(question);
  // The second step shows no block, so the third describes the trigger's fields.
  EXPECT_NE(question->user.find("  Fields from the trigger: {{trigger.subject}} (the subject)\n"), std::string::npos);
  EXPECT_NE(question->user.find("Step s3: Step 5 \u2014 " + std::string(400, 'w') + "…\n"), std::string::npos);
  EXPECT_NE(question->user.find(". " + std::string(160, 'n') + "\n"), std::string::npos);
  // The third step keeps the name s3 although s2 isn't asked about: numbers follow the position in
  // the pipeline, not the blocks shown.
  EXPECT_EQ(question->schema["required"], (Json{"s3", "whole_pipeline_name"}));
}

}  // namespace
}  // namespace vantrel::planner
