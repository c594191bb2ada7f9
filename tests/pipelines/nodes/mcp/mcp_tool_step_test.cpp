// The MCP tool step over the host's real call road, with a scripted MCP
// service behind the host's slot.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/kinds/attempt_changes.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/nodes/mcp/mcp_tool_step.hpp"
#include "support/ajv.hpp"
#include "support/fake_pipeline_host.hpp"

namespace vantrel::nodes {
namespace {

// The service looks up tool afresh each time, and nullopt stands for a tool that is gone. Each
// call is recorded in calls and then takes one entry from the front of answers.
struct ScriptedMcp {
  std::optional<ToolInfo> tool;
  std::deque<McpCallAnswer> answers;
  std::vector<Json> calls;
};

class McpToolStep : public ::testing::Test {
 protected:
  McpToolStep() {
    mcp_->tool = ToolInfo{"add", Json{{"type", "object"}, {"properties", {{"a", {{"type", "integer"}}}}}},
                          std::nullopt, std::nullopt, "abc"};
    // The lambdas hold the shared pointer, not a copy of the script, so a test can change the tool
    // or the answers after this and the next call sees it.
    host_->slots().mcp_clients.set(McpClientsService{
        [mcp = mcp_](std::string_view, std::string_view) { return mcp->tool; },
        [mcp = mcp_](std::string server, std::string tool, Json arguments, AnswerSender<McpCallAnswer> answer) {
          mcp->calls.push_back({{"server", server}, {"tool", tool}, {"arguments", arguments}});
          // Returning here destroys the sender unused. The call is already recorded, and the step
          // reports that the program is shutting down.
          if (mcp->answers.empty()) return;  // dropped: the program is ending
          answer.send(std::move(mcp->answers.front()));
          mcp->answers.pop_front();
        }});
    // Approval with null data means yes without an edit, so the built arguments are used.
    host_->approval_answer = ApprovalApproved{Json()};
    context_.host = host_;
  }

  // The default hash equals that of the scripted tool, so the step runs unless a test passes
  // another. Calls go to the id srv1, while messages and output show the name files.
  Json settings(Json arguments = Json::object(), std::string hash = "abc") const {
    return {{"server", "srv1"}, {"serverName", "files"}, {"tool", "add"}, {"toolHash", std::move(hash)},
            {"arguments", std::move(arguments)}, {"confirm", false}};
  }
  std::expected<StepOutput, StepError> run(const Json& step, const Json& input = Json::object()) {
    return run_mcp_tool_step(context_, step, input);
  }
  // A failed run is reported as a test failure and gives null, so the caller's comparison can go
  // on without reading a result that isn't there.
  static Json output_of(const std::expected<StepOutput, StepError>& got) {
    EXPECT_TRUE(got) << (got ? "" : got.error().message);
    return got ? std::get<StepOutput::Output>(got->result).value : Json();
  }

  std::shared_ptr<testing::FakePipelineHost> host_ = std::make_shared<testing::FakePipelineHost>();
  std::shared_ptr<ScriptedMcp> mcp_ = std::make_shared<ScriptedMcp>();
  RunContext context_;
};

TEST_F(McpToolStep, TheReviewedToolIsCheckedFirst) {
  struct Case {
    const char* what;
    Json step;
    std::optional<std::string> stored_hash;  // none: the tool is gone
    std::optional<std::string> want;         // none: it runs
  };
  // The hash kept in the step must equal the stored one exactly. An empty kept hash is no free
  // pass: against "abc" it counts as a change, and only against another empty hash does the step
  // run.
  const std::vector<Case> cases = {
      {"no tool chosen", Json{{"server", "srv1"}}, "abc", "Choose an MCP server and one of its tools."},
      {"gone", settings(), std::nullopt,
       "files: the tool add isn't there any more (list its tools again in Accounts)."},
      {"changed", settings(Json::object(), "old"), "abc", "files: the tool add changed. Open the step and check its settings."},
      {"an empty kept hash against a stored one", settings(Json::object(), ""), "abc",
       "files: the tool add changed. Open the step and check its settings."},
      {"both empty", settings(Json::object(), ""), "", std::nullopt},
  };
  for (const auto& c : cases) {
    mcp_->tool = c.stored_hash ? std::optional(ToolInfo{"add", Json::object(), {}, {}, *c.stored_hash}) : std::nullopt;
    // Assigning the whole queue removes the answer a refused case left unused, so it can't reach
    // the next case.
    mcp_->answers = {Json{{"content", Json::array()}}};
    auto got = run(c.step);
    if (c.want) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), step_problem(*c.want)) << c.what;
    } else {
      EXPECT_TRUE(got) << c.what;
    }
  }
}

TEST_F(McpToolStep, SettingsBecomeArgumentsAndBlanksAreLeftOut) {
  mcp_->answers = {Json{{"content", Json::array()}}};
  // A value that is just a placeholder takes the input's value with its type, so a becomes the
  // number 3. Blank text, a placeholder without a value and null are left out instead of being
  // sent empty. b is sent although the tool's schema doesn't list it.
  Json arguments = {{"a", "{{count}}"}, {"blank", "  "}, {"missing", "{{title}}"}, {"nothing", nullptr}, {"b", "x"}};
  ASSERT_TRUE(run(settings(arguments), Json{{"count", 3}}));
  ASSERT_EQ(mcp_->calls.size(), 1u);
  EXPECT_EQ(mcp_->calls[0], (Json{{"server", "srv1"}, {"tool", "add"}, {"arguments", {{"a", 3}, {"b", "x"}}}}));

  auto refused = run(settings(Json{{"a", "{{count}}"}}), Json{{"count", "three"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), step_problem("The settings don't fit add: a must be a whole number."));
  // The count is still 1: arguments that don't fit the tool's schema are refused before the
  // service is called.
  EXPECT_EQ(mcp_->calls.size(), 1u);
}

TEST_F(McpToolStep, SomeoneElsesDiscordMessageIsNeverSent) {
  // The mark is found both at the top of the input and inside message.
  for (const Json& input : {Json{{"fromOwner", false}}, Json{{"message", {{"fromOwner", false}}}}}) {
    auto got = run(settings(), input);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, kOthersDiscordMessage);
  }
  mcp_->answers = {Json{{"content", Json::array()}}};
  // Here message is plain text, so the search for a nested fromOwner has to cope with a value that
  // isn't an object.
  EXPECT_TRUE(run(settings(), Json{{"fromOwner", true}, {"message", "hi"}}));
}

TEST_F(McpToolStep, AskingFirstShowsTheExactCallAndTakesAnEdit) {
  // Both hints are set although they contradict each other, and the question shows both as the
  // server's own claims.
  mcp_->tool->read_only = true;
  mcp_->tool->destructive = true;
  // The schema asks for an integer, so the text "1" is turned into the number 1 before the
  // question is asked. The approval data below shows it that way.
  Json step = settings(Json{{"a", "1"}});
  step["confirm"] = true;
  host_->approval_answer = ApprovalApproved{Json{{"arguments", {{"a", 5}}}}};
  // Two answers are enough for three runs, because the third is refused before it reaches the
  // service.
  mcp_->answers = {Json{{"content", Json::array()}}, Json{{"content", Json::array()}}};
  ASSERT_TRUE(run(step));
  ASSERT_EQ(host_->approvals.size(), 1u);
  EXPECT_EQ(host_->approvals[0].title, "Run this tool?");
  EXPECT_EQ(host_->approvals[0].message,
            "files: add (the server says it only reads; the server says it can delete or change things)");
  EXPECT_EQ(host_->approvals[0].data,
            (Json{{"server", "files"}, {"tool", "add"}, {"arguments", {{"a", 1}}}}));
  // The edited 5 replaces the 1 that was shown.
  EXPECT_EQ(mcp_->calls.back()["arguments"], (Json{{"a", 5}}));

  // Arguments edited into something else fall back to the built ones.
  host_->approval_answer = ApprovalApproved{Json{{"arguments", "all of them"}}};
  ASSERT_TRUE(run(step));
  EXPECT_EQ(mcp_->calls.back()["arguments"], (Json{{"a", 1}}));

  // Edited arguments that are an object go through the schema check again. There is no falling
  // back here: the step fails, with a message that names the edit as the cause.
  host_->approval_answer = ApprovalApproved{Json{{"arguments", {{"a", "many"}}}}};
  auto refused = run(step);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The edited settings don't fit add: a must be a whole number.");
}

TEST_F(McpToolStep, ADryRunNeverCallsTheTool) {
  context_.dry_run = true;
  // Arguments are still built and converted in a dry run, "2" becoming 2, so the output shows the
  // call as it would have been made.
  Json out = output_of(run(settings(Json{{"a", "2"}})));
  EXPECT_EQ(out["wouldDo"], (Json{{"server", "files"}, {"tool", "add"}, {"arguments", {{"a", 2}}}}));
  EXPECT_TRUE(mcp_->calls.empty());
}

TEST_F(McpToolStep, TheAnswerBecomesFields) {
  struct Case {
    const char* what;
    Json answer;
    Json want;  // without server and tool
  };
  const Json link = {{"type", "resource_link"}, {"uri", "file:///r.pdf"}, {"name", "r.pdf"}};
  // Text blocks are joined with a line end and win over a structured member named text. Structured
  // content that isn't an object goes under result, and null adds nothing. The image and audio
  // counts appear together once there is either kind, hence audio 0. A text block whose text is a
  // number is skipped.
  const std::vector<Case> cases = {
      {"structured members, text wins",
       Json{{"content", {{{"type", "text"}, {"text", "one"}}, {{"type", "text"}, {"text", "two"}}}},
            {"structuredContent", {{"text", "mine"}, {"sum", 5}}}},
       Json{{"text", "one\ntwo"}, {"sum", 5}}},
      {"a structured list is result", Json{{"structuredContent", {1, 2}}}, Json{{"result", {1, 2}}, {"text", ""}}},
      {"null structured content", Json{{"structuredContent", nullptr}}, Json{{"text", ""}}},
      {"images and no audio",
       Json{{"content", {{{"type", "image"}}, {{"type", "image"}}, link}}},
       Json{{"text", ""}, {"images", 2}, {"audio", 0}, {"links", {{{"uri", "file:///r.pdf"}, {"name", "r.pdf"}}}}}},
      {"a resource's text",
       Json{{"content", {{{"type", "resource"}, {"resource", {{"uri", "u"}, {"text", "body"}}}}, {{"type", "text"}, {"text", 3}}}}},
       Json{{"text", "body"}}},
  };
  for (const auto& c : cases) {
    mcp_->answers = {c.answer};
    Json want = c.want;
    want["server"] = "files";
    want["tool"] = "add";
    EXPECT_EQ(output_of(run(settings())), want) << c.what;
  }
  // One character over the limit is enough for the cut: the first kToolTextChars characters stay
  // and the marker comes on top of them.
  const std::string huge(kToolTextChars + 1, 'x');
  Json answer = {{"content", {{{"type", "text"}, {"text", huge}}}}};
  EXPECT_EQ(tool_result_text(answer), std::string(kToolTextChars, 'x') + "\n[… cut]");
}

TEST_F(McpToolStep, FailuresKeepTheirFlagsAndAToolThatWasCalledIsNeverCalledAgain) {
  struct Case {
    const char* what;
    McpCallAnswer answer;
    StepError want;
    bool changed;
  };
  // The first flag of a call failure becomes the last member of the step's error. The second says
  // whether the call had been sent, and that decides whether the attempt counts as having changed
  // something. An answer with isError counts too, since the tool did run.
  const std::vector<Case> cases = {
      {"an error answer with text",
       McpCallAnswer(Json{{"isError", true}, {"content", {{{"type", "text"}, {"text", "nope"}}}}}),
       step_problem("add: nope"), true},
      {"an error answer without", McpCallAnswer(Json{{"isError", true}}), step_problem("add reported an error."), true},
      {"not connected", std::unexpected(McpCallFailure{"files didn't answer within 45 seconds.", true, false}),
       StepError{std::nullopt, "files didn't answer within 45 seconds.", true}, false},
      {"failed after sending", std::unexpected(McpCallFailure{"add failed: gone", true, true}),
       StepError{std::nullopt, "add failed: gone", true}, true},
  };
  for (const auto& c : cases) {
    mcp_->answers = {c.answer};
    // Made before the run and not passed to it: the step's changes are noted in it while it
    // exists. A new one for each case keeps a change from carrying over to the next.
    AttemptChanges attempt;
    auto got = run(settings());
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.want) << c.what;
    EXPECT_EQ(attempt.any(), c.changed) << c.what;
  }
  // The service dropped the call without answering: the program is ending.
  auto dropped = run(settings());
  // Each case above used up its single answer, so the queue was empty for this call.
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), step_problem("Vantrel is shutting down"));
}

TEST_F(McpToolStep, ValidationAndTestNote) {
  EXPECT_TRUE(validate_mcp_tool_step(settings()).empty());
  // A tool that isn't text counts as not chosen.
  EXPECT_EQ(validate_mcp_tool_step(Json{{"server", "s"}, {"tool", 3}}),
            std::vector<std::string>{"Choose a server and one of its tools"});
  EXPECT_EQ(mcp_tool_test_note(settings(), Json::object()),
            "A test doesn't call add, so its answer can't be known: the steps after it get example values.");
  // Without a tool name in the settings the note says "the tool" instead.
  EXPECT_EQ(mcp_tool_test_note(Json::object(), Json::object()),
            "A test doesn't call the tool, so its answer can't be known: the steps after it get example values.");
  const NodeSpec* kind = node_catalogue()->find("mcp.tool");
  ASSERT_NE(kind, nullptr);
  // The catalogue must hold the very function the tests above call, or they would say nothing
  // about what a pipeline runs.
  EXPECT_EQ(kind->run, run_mcp_tool_step);
  EXPECT_EQ(kind->default_config["arguments"], Json::object());
}

// What the catalogue entry holds beside the MCP client's own parts: how a
// test treats it, its ports and extra fields, and a retries setting from 0 to
// 5 after practice mode.
TEST(McpToolKind, TheCatalogueRecordAndItsSettingsPassAjv) {
  const NodeSpec* kind = node_catalogue()->find("mcp.tool");
  ASSERT_NE(kind, nullptr);
  // Writing the record out and parsing it again compares it as a reader of the JSON text would see
  // it.
  const Json record = Json::parse(node_spec_json(*kind).dump());
  EXPECT_EQ(record["testable"], "describes");
  EXPECT_EQ(record["moreFields"], "the fields of the tool's structured answer, named by the tool");
  EXPECT_EQ(record["inputs"], Json::parse(R"([{"id":"in","label":"Data","dataType":"any"}])"));
  EXPECT_EQ(record["outputs"], Json::parse(R"([{"id":"out","label":"Result","dataType":"json"}])"));
  // The order is a list, so position matters as well as content: retries has to come last.
  EXPECT_EQ(record["configSchema"]["order"],
            Json::parse(R"(["server","tool","arguments","confirm","practice","retries"])"));
  EXPECT_EQ(record["defaultConfig"]["retries"], 0);
  std::vector<Json> cases;
  // 0 and 5 are the ends of the allowed range, and 6 and -1 lie just outside it.
  for (int retries : {0, 5, 6, -1}) {
    Json settings = kind->default_config;
    settings["retries"] = retries;
    cases.push_back({{"schema", kind->config_schema}, {"settings", std::move(settings)}});
  }
  // The untouched defaults must pass their own schema too.
  cases.push_back({{"schema", kind->config_schema}, {"settings", kind->default_config}});
  // The verdicts come back in the order of the cases: 0 and 5 pass, 6 and -1 fail, and the
  // defaults pass.
  EXPECT_EQ(testing::ajv_verdicts(Json(cases)), (std::vector<bool>{true, true, false, false, true}));
}

}  // namespace
}  // namespace vantrel::nodes
