// "Test this node" on the logic kinds and the custom step, with the real
// catalogue and the real sandbox runner: what the editor shows beside a test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/commands.hpp"
#include "pipelines/commands/step_test.hpp"
#include "pipelines/kinds/approvals.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/kinds/examples.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/sandbox_client.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_kinds.hpp"
#include "support/store_fixture.hpp"

namespace vantrel {
namespace {

using testing::GraphBuilder;

// Fixture that tests single steps against the real catalogue. The host gets its approvals and its
// sandbox through slots, as steps look them up there, and test() then runs one step and returns
// its log with the note for the user.
class LogicNodeTests : public ::testing::Test {
 protected:
  LogicNodeTests() {
    commands::built_in_commands();  // binds what tests of custom steps ask for
    host_->slots().approvals.set(approvals_);
    // The lambda owns the sandbox client, so the client lives as long as the slot holds the
    // lambda.
    host_->slots().sandbox.set([client = SandboxClient::make(VANTREL_SANDBOX_PROGRAM, clock_)](
                                   const SandboxRequest& request) { return client->run(request); });
  }
  // Builds a workflow of one step with no trigger and no edges, so the input given here is the
  // step's whole input.
  StepLog test(std::string type_id, Json settings, const Json& input, NodeKind kind = NodeKind::logic) {
    const Workflow w = GraphBuilder().node("n", std::move(type_id), std::move(settings), kind).build();
    return test_one_node(env_, w, "n", input, false, false);
  }

  testing::StoreFixture fixture_;
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  // The order of these members matters: the host is built from the fixture and the clock, and env_
  // further down from the host, the reporter and the clock, so the members they use must be
  // declared before them.
  std::shared_ptr<PipelineHost> host_ = std::make_shared<PipelineHost>(fixture_.shared(), *clock_);
  std::shared_ptr<PendingApprovals> approvals_ = std::make_shared<PendingApprovals>(*clock_, nullptr);
  nodes::NullRunStore reporter_;
  StepEnvironment env_{*nodes::node_catalogue(), host_, reporter_, *clock_};
};

// The input is empty though the step declares text and amount, so the test fills both with
// examples and says that a real run would stop here.
TEST_F(LogicNodeTests, ACustomStepIsTestedWithExamplesForWhatItsInputLacks) {
  const StepLog log = test("custom.script",
                           {{"source", "export function run(input) { return { total: input.amount * 2 } }"},
                            {"inputs", "text: text, amount: number"},
                            {"outputs", "total: number"}},
                           Json::object(), NodeKind::action);
  EXPECT_EQ(log.status, StepStatus::succeeded) << log.error.value_or("");
  EXPECT_EQ(log.test_note, "In a run it stops here: the step before doesn't pass on {{text}}, {{amount}}.");
  EXPECT_EQ(log.used_examples, (std::vector<std::string>{"{{text}}", "{{amount}}"}));
  // The script doubles the amount, so 84 means the example number was 42 and really reached the
  // script.
  EXPECT_EQ(log.output["total"], 84);
}

// Goes through the four logic steps with the same file and checks both the output and the note
// beside it.
TEST_F(LogicNodeTests, LogicStepsDescribeWhatARunDoesThere) {
  const Json file = {{"name", "a.pdf"}};
  StepLog log = test("logic.approval", {{"title", "Move {{name}}?"}, {"hours", 2}}, file, NodeKind::approval);
  EXPECT_EQ(log.status, StepStatus::succeeded);
  EXPECT_EQ(log.output, file);
  EXPECT_EQ(log.test_note, "A run stops here and asks you in Approvals (“Move a.pdf?”), waiting up to 2 hours; a "
                           "test doesn't ask and goes on as if you'd approved.");
  // The test went on as if approved, yet it must not leave a question in the user's list.
  EXPECT_TRUE(approvals_->list_waiting_approvals().empty());

  log = test("logic.delay", {{"amount", 1}, {"unit", "hours"}}, file);
  EXPECT_EQ(log.status, StepStatus::succeeded);
  EXPECT_EQ(log.output, file);
  EXPECT_EQ(log.test_note, "A run waits 1 hour here; a test goes straight on.");

  // No matchCase is given, so case is ignored and ".PDF" fits "a.pdf"; the note still quotes the
  // setting as it was written.
  log = test("logic.if", {{"field", "name"}, {"op", "ends_with"}, {"value", ".PDF"}}, file);
  EXPECT_EQ(log.port, "true");
  EXPECT_EQ(log.test_note, "Goes out of Yes: name (“a.pdf”) ends with “.PDF”.");

  log = test("logic.merge", {{"mode", "list"}}, file);
  // The single input arrives as a list of one branch. Handed to the merge step bare, it would have
  // counted as no branches.
  EXPECT_EQ(log.output, (Json{{"items", Json::array({file})}}));
  EXPECT_EQ(log.test_note,
            "A run waits for every branch that leads here; a test merges the input above, one item per branch.");
}

}  // namespace
}  // namespace vantrel
