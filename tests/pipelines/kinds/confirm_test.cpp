/*
 * Tests the gate that a step passes before it does something visible to others. The gate either
 * lets the step go ahead with some data or stops it with a finished output, and the settings, a
 * default and the dry-run flag decide which. A fake host stands in for the user: it returns a
 * preset answer and records each request, so a test can check both the outcome and whether anyone
 * was asked.
 */
#include "pipelines/kinds/confirm.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_pipeline_host.hpp"

namespace vantrel::nodes {
namespace {

class ConfirmGate : public ::testing::Test {
 protected:
  RunContext context(bool dry_run = false) {
    RunContext c;
    c.host = host_;
    c.node_id = "n1";
    c.run_id = "r1";
    c.pipeline_id = "p1";
    c.pipeline_name = "Standup notes";
    c.dry_run = dry_run;
    return c;
  }

  // The title, message and data stay fixed, so differences between results come from the settings,
  // the default, the dry-run flag or the host's preset answer.
  ConfirmOutcome gate(const char* settings, bool default_confirm, bool dry_run = false) {
    return confirm_or_practice(context(dry_run), Json::parse(settings), default_confirm, "Post this comment in Todoist?",
                               "Shipped.", data_);
  }

  std::shared_ptr<testing::FakePipelineHost> host_ = std::make_shared<testing::FakePipelineHost>();
  Json data_ = Json{{"text", "Shipped."}, {"task", "t1"}};
};

// An empty result means the gate stopped the step, which keeps a stop distinct from going ahead
// with null data.
std::optional<Json> went_ahead_with(const ConfirmOutcome& o) {
  if (auto* go = std::get_if<ConfirmOutcome::GoAhead>(&o.value)) return go->data;
  return std::nullopt;
}

std::optional<Json> shown_output(const ConfirmOutcome& o) {
  auto* stop = std::get_if<ConfirmOutcome::Stop>(&o.value);
  if (!stop) return std::nullopt;
  auto* out = std::get_if<StepOutput::Output>(&stop->output.result);
  if (!out) return std::nullopt;
  return out->value;
}

// The settings ask for practice and confirmation together to show the order of precedence: a dry
// run wins over practice, and practice wins over asking. No approval may reach the host in either
// case.
TEST_F(ConfirmGate, DryRunAndPracticeOnlyShowWhatWouldBeDone) {
  EXPECT_EQ(shown_output(gate(R"({"practice":true,"confirm":true})", true, /*dry_run=*/true)),
            (Json{{"dryRun", true}, {"wouldDo", data_}}));
  EXPECT_EQ(shown_output(gate(R"({"practice":true,"confirm":true})", true)),
            (Json{{"practice", true}, {"wouldDo", data_}}));
  EXPECT_TRUE(host_->approvals.empty());
}

TEST_F(ConfirmGate, WhenToAskFirst) {
  struct AskCase {
    const char* settings;
    bool default_confirm;
    bool asks;
  };
  const std::vector<AskCase> cases = {
      {R"({})", false, false},
      {R"({})", true, true},
      {R"({"confirm":false})", true, false},
      {R"({"confirm":true})", false, true},
      // Only JSON booleans count; anything else is "not given".
      {R"({"confirm":"false"})", true, true},
      {R"({"confirm":0})", true, true},
      {R"({"confirm":"true"})", false, false},
      {R"({"practice":"true"})", false, false},
      {R"({"practice":1})", false, false},
      {R"("not an object")", true, true},
  };
  for (const auto& c : cases) {
    // The host is shared by the rows, so requests left from an earlier row would spoil the count.
    host_->approvals.clear();
    host_->approval_answer = ApprovalApproved{data_};
    const ConfirmOutcome outcome = gate(c.settings, c.default_confirm);
    EXPECT_EQ(host_->approvals.size(), c.asks ? 1u : 0u) << c.settings << " default " << c.default_confirm;
    EXPECT_EQ(went_ahead_with(outcome), data_) << c.settings;
  }
}

// The data handed on must be what the user approved, "Shipped today.", while the request still
// shows the original "Shipped.". Acting on the original would ignore the edit.
TEST_F(ConfirmGate, AsksWithTheRunsIdentityAndActsOnTheEditedData) {
  const Json edited = Json{{"text", "Shipped today."}, {"task", "t1"}};
  host_->approval_answer = ApprovalApproved{edited};
  auto link = std::make_shared<const ApprovalLink>(
      [](const Json& d) -> std::optional<std::string> { return "https://app.todoist.com/app/task/" + d["task"].get<std::string>(); });
  const ConfirmOutcome outcome =
      confirm_or_practice(context(), Json::object(), true, "Post this comment in Todoist?", "Shipped.", data_, link);
  EXPECT_EQ(went_ahead_with(outcome), edited);

  ASSERT_EQ(host_->approvals.size(), 1u);
  const ApprovalRequest& asked = host_->approvals[0];
  EXPECT_EQ(asked.run_id, "r1");
  EXPECT_EQ(asked.pipeline_id, "p1");
  EXPECT_EQ(asked.pipeline_name, "Standup notes");
  EXPECT_EQ(asked.node_id, "n1");
  EXPECT_EQ(asked.title, "Post this comment in Todoist?");
  EXPECT_EQ(asked.message, "Shipped.");
  EXPECT_EQ(asked.data, data_);
  EXPECT_EQ(asked.answer_limit, std::chrono::hours(24));
  EXPECT_TRUE(asked.notify);
  ASSERT_TRUE(asked.link);
  EXPECT_EQ((*asked.link)(edited), "https://app.todoist.com/app/task/t1");
}

// A refusal and a lapse both stop the step but give different results, Rejected and Expired, so a
// run can tell a no from silence. The 24 hours in the message match the answer limit on the
// request.
TEST_F(ConfirmGate, DeclinedAndLapsedApprovalsStopTheStep) {
  host_->approval_answer = ApprovalDeclined{};
  ConfirmOutcome declined = gate("{}", true);
  auto* stop = std::get_if<ConfirmOutcome::Stop>(&declined.value);
  ASSERT_NE(stop, nullptr);
  auto* rejected = std::get_if<StepOutput::Rejected>(&stop->output.result);
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->message, "You said no; nothing was done");

  host_->approval_answer = ApprovalNoAnswer{};
  ConfirmOutcome lapsed = gate("{}", true);
  stop = std::get_if<ConfirmOutcome::Stop>(&lapsed.value);
  ASSERT_NE(stop, nullptr);
  auto* expired = std::get_if<StepOutput::Expired>(&stop->output.result);
  ASSERT_NE(expired, nullptr);
  EXPECT_EQ(expired->message, "No answer within 24 hours; nothing was done");
}

}  // namespace
}  // namespace vantrel::nodes
