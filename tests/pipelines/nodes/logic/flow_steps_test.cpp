// Approval, delay and merge on the real engine: the executor, the host, the
// approvals registry and a clock that moves only when the test says so.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "pipelines/engine/turns.hpp"
#include "pipelines/kinds/approvals.hpp"
#include "pipelines/kinds/builders.hpp"
#include "pipelines/nodes/logic/logic_steps.hpp"
#include "pipelines/store/parked_run.hpp"
#include "support/engine_fixture.hpp"

namespace vantrel::nodes {
namespace {

using namespace std::chrono_literals;
using testing::GraphBuilder;

// Fixture that runs small workflows through the engine with the real logic kinds. A test starts a
// run, waits until it is listed as an approval or asleep on the clock, then answers or moves the
// clock, and finally reads the stored record through finished(). The approvals registry and the
// clock are the same objects the host uses, so what a test does to them reaches the waiting step.
class LogicFlow : public testing::EngineFixture {
 protected:
  // Works on a copy of the fake catalogue, so the one fake_kinds() handed out isn't altered.
  LogicFlow() {
    auto catalogue = std::make_shared<NodeCatalogue>(*testing::fake_kinds());
    // The fakes' stand-in for the delay gives way to the real kind.
    std::erase_if(catalogue->types, [](const NodeSpec& kind) { return kind.type_id.starts_with("logic."); });
    // Has to come after the erase above, which would otherwise take these kinds out again, since
    // their ids start with "logic." too.
    for (auto& spec : logic_node_specs()) catalogue->types.push_back(std::move(spec));
    // The member points to a const catalogue, so the editing has to be done by now.
    catalogue_ = catalogue;
    // The approval step reaches the registry through this host slot; tests answer through the same
    // object.
    host_->slots().approvals.set(approvals_);
  }
  // Built afresh on each call from the fixture's shared members, so several runs in one test use
  // the same store and clock.
  EngineHandles engine() { return EngineHandles{host_, store_, catalogue_, turns_, loop_guard_, clock_, console_, health_}; }

  // Trigger, the step under test, then a step that hands on what it got.
  static Workflow around(std::string type_id, Json settings, NodeKind kind = NodeKind::logic) {
    // The ids "t", "step" and "after" are what start() and the step lookups below rely on.
    return GraphBuilder("p", "Tidy the downloads")
        .trigger("t")
        .node("step", std::move(type_id), std::move(settings), kind)
        .node("after", "test.pass")
        .edge("t", "step")
        .edge("step", "after")
        .build();
  }
  void start(Workflow workflow, Json item) { start_run(engine(), std::move(workflow), "t", std::move(item)); }
  // Call it once for each started run, in order. The count grows with each call, so the second
  // call in a test waits for the second finished run and doesn't return the first one again.
  RunRecord finished() {
    EXPECT_TRUE(store_->wait_finished(++runs_));
    return store_->finished().back();
  }
  // Picks the first approval in the list, so a test should answer one before it starts the next.
  ApprovalInfo wait_listed() { return testing::first_waiting_approval(*approvals_); }

  std::shared_ptr<const NodeCatalogue> catalogue_;
  // Takes the fixture's clock, so an approval runs out when a test advances time. The clock
  // belongs to the base class and therefore exists before this member is set up.
  std::shared_ptr<PendingApprovals> approvals_ = std::make_shared<PendingApprovals>(*clock_, nullptr);
  // Number of runs that finished() has waited for so far.
  std::size_t runs_ = 0;
};

const Json kFile = {{"name", "a.pdf"}, {"folder", "Downloads"}};

// Returns a reference into the record passed in, so the caller must keep that record in a variable
// while using the result.
const StepLog& step_of(const RunRecord& run, std::string_view node_id) {
  for (const auto& step : run.steps) {
    if (step.node_id == node_id) return step;
  }
  ADD_FAILURE() << node_id << " has no step record";
  // ADD_FAILURE marks the test as failed but doesn't leave the function, so something has to be
  // returned; being static, this empty log outlives the call.
  static const StepLog none;
  return none;
}

// The step after a run ended at the approval never ran.
bool never_ran(const RunRecord& run, std::string_view node_id) {
  // A step that was passed over may be recorded as skipped or have no record at all; both count.
  for (const auto& step : run.steps) {
    if (step.node_id == node_id) return step.status == StepStatus::skipped;
  }
  return true;
}

// Follows one approval from the question to the end of the run: the request is filled from the
// item, the run is parked, and the edited data replaces the original from there on.
TEST_F(LogicFlow, AnApprovedRunGoesOnWithTheDataAsTheUserLeftIt) {
  start(around("logic.approval",
               {{"title", "Move {{name}}?"}, {"message", "From {{folder}}"}, {"hours", 24}, {"notify", false}},
               NodeKind::approval),
        kFile);
  // Blocks until the step has asked; before that there is no request to read.
  const ApprovalInfo waiting = wait_listed();
  EXPECT_EQ(waiting.title, "Move a.pdf?");
  EXPECT_EQ(waiting.message, "From Downloads");
  EXPECT_EQ(waiting.data, kFile);
  EXPECT_EQ(waiting.node_id, "step");
  EXPECT_EQ(waiting.workflow_name, "Tidy the downloads");
  // 24 hours × 3,600,000 ms = 86,400,000 ms.
  EXPECT_EQ(waiting.expires_at - waiting.requested_at, 86'400'000u);
  // While the question is open, the run is stored as waiting and parked under the same run id that
  // the approval carries.
  EXPECT_EQ(store_->records().back().status, RunStatus::waiting);
  const auto parked = store_->parked();
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(parked[0].run.id, waiting.run_id);

  // Differs from kFile in the name, so the outputs checked below can only match if the answer's
  // data was used.
  const Json edited = {{"name", "b.pdf"}, {"folder", "Downloads"}};
  ASSERT_TRUE(approvals_->decide_approval(waiting.id, ApprovalApproved{edited}));
  const RunRecord run = finished();
  EXPECT_EQ(run.status, RunStatus::succeeded);
  EXPECT_EQ(step_of(run, "step").output, edited);
  EXPECT_EQ(step_of(run, "after").output, edited);
}

// Both endings stop the run before "after", but with different statuses: a refusal gives rejected,
// silence gives expired.
TEST_F(LogicFlow, ADeclinedOrUnansweredApprovalEndsTheRunThere) {
  start(around("logic.approval", {{"title", "Go ahead?"}, {"hours", 24}, {"notify", false}}, NodeKind::approval), kFile);
  ASSERT_TRUE(approvals_->decide_approval(wait_listed().id, ApprovalDeclined{}));
  RunRecord run = finished();
  EXPECT_EQ(run.status, RunStatus::rejected);
  EXPECT_EQ(step_of(run, "step").status, StepStatus::rejected);
  EXPECT_EQ(step_of(run, "step").error, "Rejected");
  EXPECT_TRUE(never_ran(run, "after"));

  start(around("logic.approval", {{"title", "Go ahead?"}, {"hours", 1}, {"notify", false}}, NodeKind::approval), kFile);
  const ApprovalInfo waiting = wait_listed();
  EXPECT_EQ(waiting.expires_at - waiting.requested_at, 3'600'000u);
  // Makes sure something is asleep on the clock before time jumps, so the jump wakes a wait that
  // has already begun.
  ASSERT_TRUE(clock_->wait_for_waiters(1));
  // The advance equals the limit exactly: an approval expires on reaching its time, not some
  // moment after it.
  clock_->advance(1h);
  run = finished();
  EXPECT_EQ(run.status, RunStatus::expired);
  EXPECT_EQ(step_of(run, "step").status, StepStatus::expired);
  EXPECT_EQ(step_of(run, "step").error, "No answer within 1 hour");
  EXPECT_TRUE(never_ran(run, "after"));
}

// Settings the schema refuses never reach a run through the executor; the
// step itself still reads them as a day.
TEST_F(LogicFlow, HoursThatArentAWholeNumberWaitADay) {
  // A fraction, a negative number, text and null each fall back to 24 hours, which is 86,400,000
  // ms. Calling run_approval directly is what gets such values past the schema.
  for (const Json& hours : {Json(2.5), Json(-1), Json("3"), Json(nullptr)}) {
    RunContext context;
    context.host = host_;
    context.run_id = "run-1";
    context.node_id = "step";
    // run_approval doesn't return until someone answers, so it runs on a second thread while this
    // one finds the request and decides it. The lambda borrows context and hours, which stay alive
    // because asked.get() comes before the end of the loop body.
    auto asked = std::async(std::launch::async, [&] {
      return run_approval(context, {{"title", "Go ahead?"}, {"hours", hours}, {"notify", false}}, kFile);
    });
    const ApprovalInfo waiting = wait_listed();
    EXPECT_EQ(waiting.expires_at - waiting.requested_at, 86'400'000u) << hours;
    ASSERT_TRUE(approvals_->decide_approval(waiting.id, ApprovalDeclined{}));
    const auto outcome = asked.get();
    ASSERT_TRUE(outcome);
    // A refusal is a regular step result of type Rejected, not a StepError, which is why the
    // outcome tests as true above.
    EXPECT_EQ(std::get<StepOutput::Rejected>(outcome->result).message, "Rejected");
  }
}

// In a dry run the step returns at once with its input; an approval waiting for an answer here
// would hang the test.
TEST_F(LogicFlow, ATestRunHandsTheInputOnWithoutAsking) {
  RunContext context;
  context.host = host_;
  context.dry_run = true;
  auto outcome = run_approval(context, {{"title", "Go ahead?"}, {"hours", 1}}, kFile);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::get<StepOutput::Output>(outcome->result).value, kFile);
  EXPECT_TRUE(approvals_->list_waiting_approvals().empty());
  EXPECT_EQ(describe_approval({{"title", "Move {{name}}?"}, {"hours", 1}}, kFile),
            "A run stops here and asks you in Approvals (“Move a.pdf?”), waiting up to 1 hour; a test doesn't ask "
            "and goes on as if you'd approved.");
  // Without the hours setting the sentence names 24 hours, in the plural; the case above shows the
  // singular for 1.
  EXPECT_EQ(describe_approval({{"title", "Go ahead?"}}, kFile),
            "A run stops here and asks you in Approvals (“Go ahead?”), waiting up to 24 hours; a test doesn't ask "
            "and goes on as if you'd approved.");
}

// Covers the delay three ways: as a step in a run, called with a unit it doesn't know, and as a
// test that must not sleep.
TEST_F(LogicFlow, ADelaySleepsOnTheHostsClock) {
  start(around("logic.delay", {{"amount", 90}, {"unit", "seconds"}}), kFile);
  ASSERT_TRUE(clock_->wait_for_waiters(1));
  EXPECT_EQ(clock_->next_due_in(), std::chrono::milliseconds(90s));
  clock_->advance(89s);
  // Asks the store directly, not through finished(), which would count a run that isn't done. With
  // 89 of 90 seconds gone, 100 ms of real time must pass without the run ending.
  EXPECT_FALSE(store_->wait_finished(1, 100ms));
  clock_->advance(1s);
  const RunRecord run = finished();
  EXPECT_EQ(run.status, RunStatus::succeeded);
  // The last step hands on what it got, so this shows that the delay passed its input through
  // unchanged.
  EXPECT_EQ(run.steps.back().output, kFile);

  // The schema refuses the unit before a run; the step itself says so too.
  RunContext context;
  context.host = host_;
  auto invalid = run_delay(context, {{"amount", 1}, {"unit", "Minutes"}}, kFile);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "Invalid wait.");
  // Trying again with the same settings would fail the same way, so the error is marked as not
  // worth a retry.
  EXPECT_FALSE(invalid.error().retryable);

  // A test goes straight on, however long the wait.
  context.dry_run = true;
  auto outcome = run_delay(context, {{"amount", 24}, {"unit", "hours"}}, kFile);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::get<StepOutput::Output>(outcome->result).value, kFile);
  // Nobody sleeps on the clock, so the dry run never began the 24-hour wait.
  EXPECT_EQ(clock_->waiters(), 0u);
}

// Covers the length in milliseconds, the upper limit and the sentence for the user. The three
// treat an unknown unit differently: no length, no complaint and a sentence all the same.
TEST(DelaySettings, LengthLimitAndSentence) {
  // The last rows sit at the edge of 64 bits. 5,124,095,576,030 hours × 3,600,000 is
  // 18,446,744,073,708,000,000 ms, just under the maximum of 18,446,744,073,709,551,615; one more
  // hour exceeds it and has to give nullopt, not a wrapped, short wait.
  const std::vector<std::pair<Json, std::optional<std::uint64_t>>> lengths = {
      {{{"amount", 90}, {"unit", "seconds"}}, 90'000},
      {{{"amount", 2}, {"unit", "minutes"}}, 120'000},
      {{{"amount", 24}, {"unit", "hours"}}, 86'400'000},
      {{{"amount", 0}, {"unit", "hours"}}, 0},
      {{{"amount", 1}, {"unit", "Minutes"}}, std::nullopt},
      {{{"amount", 1}, {"unit", "days"}}, std::nullopt},
      {{{"amount", 1.5}, {"unit", "hours"}}, std::nullopt},
      {{{"amount", -1}, {"unit", "hours"}}, std::nullopt},
      {{{"amount", "5"}, {"unit", "hours"}}, std::nullopt},
      {{{"unit", "hours"}}, std::nullopt},
      {{{"amount", 18446744073709551615ull}, {"unit", "seconds"}}, std::nullopt},
      {{{"amount", 5'124'095'576'030ull}, {"unit", "hours"}}, 18'446'744'073'708'000'000ull},
      {{{"amount", 5'124'095'576'031ull}, {"unit", "hours"}}, std::nullopt},
  };
  for (const auto& [settings, ms] : lengths) EXPECT_EQ(delay_ms(settings), ms) << settings;

  const std::vector<std::string> too_long = {"wait at most 24 hours"};
  EXPECT_EQ(validate_delay({{"amount", 25}, {"unit", "hours"}}), too_long);
  EXPECT_EQ(validate_delay({{"amount", 30}, {"unit", "hours"}}), too_long);
  // 1441 minutes are 86,460,000 ms, one minute over the limit of 86,400,000; 1440 minutes are
  // exactly 24 hours and pass.
  EXPECT_EQ(validate_delay({{"amount", 1441}, {"unit", "minutes"}}), too_long);
  EXPECT_TRUE(validate_delay({{"amount", 24}, {"unit", "hours"}}).empty());
  EXPECT_TRUE(validate_delay({{"amount", 1440}, {"unit", "minutes"}}).empty());
  // "Hours" isn't a known unit, so there is no length to hold against the limit and no message
  // here; refusing the unit is left to the schema.
  EXPECT_TRUE(validate_delay({{"amount", 99}, {"unit", "Hours"}}).empty());

  EXPECT_EQ(describe_delay({{"amount", 1}, {"unit", "hours"}}, nullptr),
            "A run waits 1 hour here; a test goes straight on.");
  EXPECT_EQ(describe_delay({{"amount", 90}, {"unit", "seconds"}}, nullptr),
            "A run waits 90 seconds here; a test goes straight on.");
  // The singular comes from dropping the final "s" of the setting as written, so even a unit the
  // step would refuse reads "1 Minute".
  EXPECT_EQ(describe_delay({{"amount", 1}, {"unit", "Minutes"}}, nullptr),
            "A run waits 1 Minute here; a test goes straight on.");
  EXPECT_EQ(describe_delay({{"amount", 1.5}, {"unit", "hours"}}, nullptr), std::nullopt);
}

// One trigger feeds two constant steps, and both lead into the merge, which runs once with both
// outputs.
TEST_F(LogicFlow, AMergeStepGetsEveryBranchAsOneList) {
  auto branches = [](std::string mode) {
    return GraphBuilder("p", "Join")
        .trigger("t")
        .node("a", "test.const", {{"value", {{"a", 1}}}})
        .node("b", "test.const", {{"value", {{"b", 2}}}})
        .node("m", "logic.merge", {{"mode", std::move(mode)}})
        .edge("t", "a")
        .edge("t", "b")
        .edge("a", "m")
        .edge("b", "m")
        .build();
  };
  start(branches("fields"), kFile);
  RunRecord run = finished();
  EXPECT_EQ(run.status, RunStatus::succeeded);
  // The two objects share no key, so this result doesn't depend on which branch came first.
  EXPECT_EQ(run.steps.back().output, (Json{{"a", 1}, {"b", 2}}));

  start(branches("list"), kFile);
  run = finished();
  const Json items = run.steps.back().output["items"];
  ASSERT_EQ(items.size(), 2u);
  const Json a = {{"a", 1}};
  const Json b = {{"b", 2}};
  // Accepts either order, since this test doesn't fix which branch is listed first.
  EXPECT_TRUE((items[0] == a && items[1] == b) || (items[0] == b && items[1] == a)) << items;
}

// Calls the step without the engine, so the order of branches is fixed and the rule for clashing
// keys can be checked: b is 2, then 3, and 3 stays. The text "x" has no fields and adds nothing in
// "fields" mode, but "list" mode keeps it.
TEST(MergeStep, LaterBranchesWinAndOnlyObjectsMerge) {
  RunContext context;
  const Json branches = Json::array({{{"a", 1}, {"b", 2}}, {{"b", 3}}, "x"});
  // Turns a failed step into the text "failed", so a comparison shows the failure and the error
  // case isn't read as a value.
  auto merged = [&](Json settings, const Json& input) {
    auto outcome = run_merge(context, settings, input);
    return outcome ? std::get<StepOutput::Output>(outcome->result).value : Json("failed");
  };
  EXPECT_EQ(merged({{"mode", "fields"}}, branches), (Json{{"a", 1}, {"b", 3}}));
  // Without a mode the step merges fields.
  EXPECT_EQ(merged(Json::object(), branches), (Json{{"a", 1}, {"b", 3}}));
  EXPECT_EQ(merged({{"mode", "list"}}, branches), (Json{{"items", branches}}));
  // An input that isn't a list counts as no branches: "fields" then gives an empty object and
  // "list" an empty items array.
  EXPECT_EQ(merged({{"mode", "fields"}}, Json{{"a", 1}}), Json::object());
  EXPECT_EQ(merged({{"mode", "list"}}, "x"), (Json{{"items", Json::array()}}));
  EXPECT_EQ(describe_merge(Json::object(), nullptr),
            "A run waits for every branch that leads here; a test merges the input above, one item per branch.");
}

}  // namespace
}  // namespace vantrel::nodes
