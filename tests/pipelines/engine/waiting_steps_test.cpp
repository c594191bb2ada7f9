/*
 * Runs pipelines whose steps wait for the local AI or for an approval, and checks what is kept
 * meanwhile. The fixture fills two host slots: approvals_ in all its tests, and the AI queue in
 * those that call queue(). A run that asks is parked as a database row, which must go when the
 * answer comes or the step ends; private runs get no row. The restart tests build a Parked state
 * by hand, put the old question back and then call resume_run. Runs go on in other threads, so
 * tests wait on the store, the approvals or the clock before they look.
 */
#include "pipelines/engine/waiting_steps.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "pipelines/engine/executor.hpp"
#include "pipelines/kinds/approvals.hpp"
#include "support/engine_fixture.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::GraphBuilder;

class WaitingSteps : public testing::EngineFixture {
 protected:
  // One call that ended the queue row: the flag it was given and how far the run had come by then.
  struct QueueEnd {
    bool drop_done;
    std::size_t steps_recorded;  // steps in the run's newest record at the time
    friend bool operator==(const QueueEnd&, const QueueEnd&) = default;
  };

  // Marks answered in order for each cancel-mark question; none after the list.
  void queue(std::vector<std::optional<std::uint8_t>> marks) {
    // Written without the lock, as the handle is put in the slot only afterwards. From then on
    // marks_, asked_ and ends_ are shared with the run's thread and need mutex_.
    marks_ = std::move(marks);
    host_->slots().ai_queue.set(AiQueueHandle{
        [this](std::string_view) -> std::optional<std::uint8_t> {
          std::lock_guard lock(mutex_);
          // asked_ stops at the end of the list, so further questions go on getting no mark.
          return asked_ < marks_.size() ? marks_[asked_++] : std::nullopt;
        },
        [this](std::string_view, bool drop_done) {
          // Read before the lock is taken, so mutex_ is not held while the store is called.
          const auto records = store_->records();
          std::lock_guard lock(mutex_);
          ends_.push_back({drop_done, records.empty() ? 0 : records.back().steps.size()});
        }});
  }
  // Starts a run and returns its finished record. The last finished record is the right one only
  // because no other run is going on at the same time.
  RunRecord run(Workflow workflow, Json item = Json{{"n", 1}}) {
    start_run(handles(), std::move(workflow), "t", std::move(item));
    // The store counts finished runs over the whole test, so runs_ does too; a loop that starts
    // its own runs has to raise it as well. EXPECT is used because ASSERT can't be used in a
    // function that returns a value.
    EXPECT_TRUE(store_->wait_finished(++runs_));
    return store_->finished().back();
  }
  ApprovalInfo wait_listed() { return testing::first_waiting_approval(*approvals_); }
  // A run kept, as a restart finds it, at a step "send" that was asking.
  Parked parked_before_send(const char* run, const char* type_id, const Json& settings) {
    Parked state;
    state.workflow =
        GraphBuilder(std::string("p-") + run).trigger("t").node("send", type_id, settings).edge("t", "send").build();
    state.run.id = run;
    state.run.workflow_id = state.workflow.id;
    state.run.trigger_node_id = "t";
    state.run.started_at = clock_->now_ms();
    state.run.status = RunStatus::waiting;
    // The trigger is done and its item is already delivered to "send", which is both ready and
    // waited on. On resuming, the step can therefore start at once without the trigger running
    // again.
    state.waiting_on = {{"send", 0}};
    state.ready = {"send"};
    state.done = {"t"};
    state.delivered["send"].push_back(MarkedValue{Json{{"n", 1}}, 0});
    store_->record_run(state.run);
    store_->park_run(state);
    // Makes sure the row really is in the database, and the only one there. Without it, the later
    // checks that no row is left would prove nothing.
    auto kept = list_parked_runs(fixture_.access().db());
    EXPECT_TRUE(kept && kept->size() == 1u);
    return state;
  }
  // The question the run's step was asking, as a restart restores it.
  ApprovalInfo asked_before_restart(const char* run) {
    ApprovalInfo before;
    // Asked 60 s ago and open for 60 s more, so on the test's clock it has not expired. It has to
    // be restored before the run is resumed, so that the step can find it.
    before.id = std::string("asked-") + run;
    before.run_id = run;
    before.node_id = "send";
    before.requested_at = clock_->now_ms() - 60'000;
    before.expires_at = clock_->now_ms() + 60'000;
    approvals_->restore_approval(before);
    return before;
  }
  std::vector<QueueEnd> ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }

  // Fills the approvals slot while the fixture is being built, so it is there before a test starts
  // its first run. It uses clock_ and host_, which the base class has set up by then.
  std::shared_ptr<PendingApprovals> approvals_ = [this] {
    auto approvals = std::make_shared<PendingApprovals>(*clock_, nullptr);
    host_->slots().approvals.set(approvals);
    return approvals;
  }();
  std::mutex mutex_;
  std::vector<std::optional<std::uint8_t>> marks_;
  // Index of the next mark to give. queue() doesn't reset it.
  std::size_t asked_ = 0;
  std::vector<QueueEnd> ends_;
  std::size_t runs_ = 0;
};

TEST_F(WaitingSteps, TheQueueRowEndsRightAfterTheLastLocalAiStep) {
  queue({});
  const RunRecord r = run(GraphBuilder()
                              .trigger("t")
                              .node("ai", "test.ai", Json::object(), NodeKind::ai)
                              .node("a", "test.pass")
                              .node("b", "test.pass")
                              .edge("t", "ai")
                              .edge("ai", "a")
                              .edge("a", "b")
                              .build());
  EXPECT_EQ(r.status, RunStatus::succeeded);
  // Once, before "a" started, and not again at the end.
  EXPECT_EQ(ends(), (std::vector<QueueEnd>{{true, 2}}));
}

TEST_F(WaitingSteps, EachLocalAiStepIsToldWhatIsStillAhead) {
  queue({});
  const RunRecord r = run(GraphBuilder()
                              .trigger("t")
                              .node("one", "test.ai", Json::object(), NodeKind::ai)
                              .node("mid", "test.pass")
                              .node("two", "test.ai", Json::object(), NodeKind::ai)
                              .edge("t", "one")
                              .edge("one", "mid")
                              .edge("mid", "two")
                              .build());
  const auto seen = testing::fake_ai_contexts(r.id);
  ASSERT_EQ(seen.size(), 2u);
  // Only local AI steps count as ahead, by name: "mid" is not listed, and the second AI step has
  // none after it.
  EXPECT_EQ(seen[0].steps_ahead, std::vector<std::string>{"Summarise locally"});
  EXPECT_TRUE(seen[1].steps_ahead.empty());
  EXPECT_EQ(seen[0].trigger_label, "Test trigger");
  EXPECT_EQ(seen[0].step_name, "Summarise locally");
  EXPECT_EQ(seen[0].pipeline_id, "pipeline-1");
  EXPECT_EQ(seen[0].run_started_at, r.started_at);
  EXPECT_EQ(current_ai_step_context(), nullptr);  // only on the run's thread, only during the step
  // Ended once, with all four steps recorded, and not after "one", since another AI step was still
  // to come.
  EXPECT_EQ(ends(), (std::vector<QueueEnd>{{true, 4}}));
}

TEST_F(WaitingSteps, CancelMarksAfterALocalAiStep) {
  struct Case {
    std::uint8_t mark;
    StepStatus step;
    std::optional<std::string> error;
    RunStatus run;
  };
  queue({});
  for (const Case& c : {Case{0, StepStatus::cancelled, std::nullopt, RunStatus::cancelled},
                        Case{1, StepStatus::expired, "Waited more than 24 hours for the local AI", RunStatus::expired}}) {
    {
      // queue() was called once for both cases, so the place in the list is reset here together
      // with the marks, under the lock that the queue functions take.
      std::lock_guard lock(mutex_);
      asked_ = 0;
      marks_ = {std::nullopt, c.mark};  // none before the step, the mark after it
    }
    const RunRecord r = run(GraphBuilder()
                                .trigger("t")
                                .node("ai", "test.ai", Json::object(), NodeKind::ai)
                                .node("a", "test.pass")
                                .edge("t", "ai")
                                .edge("ai", "a")
                                .build());
    // The trigger and the AI step only: the mark stops the run before "a" starts.
    ASSERT_EQ(r.steps.size(), 2u);
    EXPECT_EQ(r.steps[1].status, c.step);
    EXPECT_EQ(r.steps[1].error, c.error);
    // The AI step had run by the time the mark was seen, but its output is not kept.
    EXPECT_EQ(r.steps[1].output, Json(nullptr));
    EXPECT_EQ(r.status, c.run);
  }
  auto rows = list_parked_runs(fixture_.access().db());
  EXPECT_TRUE(rows && rows->empty());
}

TEST_F(WaitingSteps, APrivateRunWaitsWithoutARow) {
  start_run(handles(),
            GraphBuilder()
                .trigger("t", {{"privateText", true}})
                .node("ask", "test.ask", Json::object(), NodeKind::approval)
                .edge("t", "ask")
                .build(),
            "t", Json{{"n", 1}});
  const ApprovalInfo waiting = wait_listed();
  // The record still shows the run as waiting; only the row that would bring it back after a
  // restart is left out.
  EXPECT_EQ(store_->records().back().status, RunStatus::waiting);
  auto rows = list_parked_runs(fixture_.access().db());
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  // Answers the question so that the run can end before the fixture goes.
  approvals_->decide_approval(waiting.id, ApprovalDeclined{});
  ASSERT_TRUE(store_->wait_finished(1));
}

TEST_F(WaitingSteps, AResumedLocalAiStepKeepsItsFirstQueuedTime) {
  queue({});
  Parked state;
  state.workflow = GraphBuilder().trigger("t").node("ai", "test.ai", Json::object(), NodeKind::ai).edge("t", "ai").build();
  state.run.id = "resumed";
  state.run.workflow_id = state.workflow.id;
  state.run.trigger_node_id = "t";
  state.run.started_at = clock_->now_ms() - 5000;
  state.run.status = RunStatus::waiting;
  state.waiting_on = {{"ai", 0}};
  state.ready = {"ai"};
  state.done = {"t"};
  state.delivered["ai"].push_back(MarkedValue{Json{{"n", 1}}, 0});
  // Differs from the start of the run, which was 5000 ms ago, so the test can tell which of the
  // two times is carried over.
  state.queued_since = clock_->now_ms() - 4000;
  resume_run(state, handles());
  ASSERT_TRUE(store_->wait_finished(1));
  const auto parked = store_->parked();
  ASSERT_EQ(parked.size(), 1u);
  // The resumed step parks its run again, and the new row must keep the old time. With the current
  // time, each restart would begin the wait anew.
  EXPECT_EQ(parked[0].queued_since, clock_->now_ms() - 4000);
  EXPECT_EQ(testing::fake_ai_contexts("resumed").at(0).waiting_since, clock_->now_ms() - 4000);
}

TEST_F(WaitingSteps, TheApprovalEntryShowsWhatBecameOfTheStep) {
  struct Case {
    const char* name;
    Json settings;
    std::optional<std::string> failed;
    std::optional<std::string> link;
  };
  // The settings make the step fail or give a link once it is approved. Only the https link is
  // shown in the entry; the http one is dropped, and the step doesn't count as failed for it.
  const Case cases[] = {
      {"fails", {{"failAfter", true}}, "The post went nowhere", std::nullopt},
      {"links", {{"link", "https://example.com/post/1"}}, std::nullopt, "https://example.com/post/1"},
      {"unsafe link", {{"link", "http://example.com/post/1"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    start_run(handles(),
              GraphBuilder(c.name).trigger("t").node("ask", "test.ask", c.settings, NodeKind::approval).edge("t", "ask").build(),
              "t", Json{{"n", 1}});
    const ApprovalInfo waiting = wait_listed();
    approvals_->decide_approval(waiting.id, ApprovalApproved{waiting.data});
    // The failure and the link are known only when the step has ended, so the entry is read after
    // the run is finished.
    ASSERT_TRUE(store_->wait_finished(++runs_));
    // The list begins with the latest decision, which is the one for this case.
    const auto decided = approvals_->list_decided_approvals().front();
    EXPECT_FALSE(decided.running) << c.name;
    EXPECT_EQ(decided.failed, c.failed) << c.name;
    EXPECT_EQ(decided.info.link, c.link) << c.name;
  }
}

// An action that asks first, as a send does, keeps its run for after a
// restart while it asks, and only then: once the answer is in, a restart
// must never make the step's change a second time.
TEST_F(WaitingSteps, AnActionThatAsksParksItsRunOnlyWhileItAsks) {
  // The sleep of 1000 ms after the answer holds the step between its answer and its end, so the
  // test can look at the rows and records in that state.
  start_run(handles(),
            GraphBuilder().trigger("t").node("send", "test.ask", {{"sleepAfterMs", 1000}}).edge("t", "send").build(), "t",
            Json{{"n", 1}});
  const ApprovalInfo asked = wait_listed();
  const auto parked = store_->parked();
  ASSERT_EQ(parked.size(), 1u);
  // The parked copy has "send" as still to do with its input beside it, so a restart would run the
  // step from its beginning and ask again.
  EXPECT_EQ(parked[0].ready.front(), "send");
  EXPECT_FALSE(parked[0].done.contains("send"));
  EXPECT_EQ(parked[0].delivered.at("send").front().value, (Json{{"n", 1}}));
  EXPECT_EQ(parked[0].run.status, RunStatus::waiting);
  EXPECT_EQ(parked[0].run.steps.size(), 1u);  // the step it asks in has not started in it
  auto rows = list_parked_runs(fixture_.access().db());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
  const RunRecord asking = store_->records().back();
  EXPECT_EQ(asking.status, RunStatus::waiting);
  // The recorded run does show the step, as waiting, unlike the parked copy with its single step.
  EXPECT_EQ(asking.steps.back().status, StepStatus::waiting);

  approvals_->decide_approval(asked.id, ApprovalApproved{asked.data});
  ASSERT_TRUE(clock_->wait_for_waits_begun(2));  // past its answer, the step goes on
  rows = list_parked_runs(fixture_.access().db());
  ASSERT_TRUE(rows);
  // The row has to be gone while the step is still going on, not just at its end: a restart at
  // this point would find it and run the step again.
  EXPECT_TRUE(rows->empty());
  const RunRecord going_on = store_->records().back();
  EXPECT_EQ(going_on.status, RunStatus::running);
  EXPECT_EQ(going_on.steps.back().status, StepStatus::running);
  clock_->advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(store_->wait_finished(1));
  EXPECT_EQ(store_->finished().back().status, RunStatus::succeeded);

  // A private run asks without a row, as an approval step does.
  start_run(handles(),
            GraphBuilder("private").trigger("t", {{"privateText", true}}).node("send", "test.ask").edge("t", "send").build(),
            "t", Json{{"n", 2}});
  const ApprovalInfo unkept = wait_listed();
  rows = list_parked_runs(fixture_.access().db());
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  approvals_->decide_approval(unkept.id, ApprovalDeclined{});
  ASSERT_TRUE(store_->wait_finished(2));
  // A declined question ends the run as rejected, which is kept apart from failed.
  EXPECT_EQ(store_->finished().back().status, RunStatus::rejected);
}

// After a restart the action asks the same question again; its row goes
// with the step, whether it asked again or ended before.
TEST_F(WaitingSteps, AResumedActionAsksAgainAndLeavesNoRow) {
  struct Case {
    const char* run;
    const char* type_id;
    Json settings;
    RunStatus status;
  };
  // The first case asks again and is answered. The second fails for good without asking, so no
  // answer comes that could take the row, and the end of the step has to do it.
  const std::vector<Case> cases = {
      {"asks-again", "test.ask", Json::object(), RunStatus::succeeded},
      {"ends-before", "test.fail", {{"failTimes", 1}, {"final", true}}, RunStatus::failed},
  };
  for (const auto& c : cases) {
    const Parked state = parked_before_send(c.run, c.type_id, c.settings);
    const ApprovalInfo before = asked_before_restart(c.run);
    // Resumed in a thread of its own, so this one is free to answer the question. The jthread
    // joins at the end of each round, before the next case begins.
    std::jthread resumed([state, handles = handles()] { resume_run(state, handles); });
    if (c.status == RunStatus::succeeded) {
      const ApprovalInfo again = wait_listed();
      // The same question with the same deadline: asking again must not give it more time.
      EXPECT_EQ(again.id, before.id);
      EXPECT_EQ(again.expires_at, before.expires_at);
      approvals_->decide_approval(again.id, ApprovalApproved{again.data});
    }
    ASSERT_TRUE(store_->wait_finished(++runs_)) << c.run;
    EXPECT_EQ(store_->finished().back().status, c.status) << c.run;
    auto rows = list_parked_runs(fixture_.access().db());
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty()) << c.run;
  }
}

// Asked again after a restart in a run that keeps no row this time (it went
// private), the answer still takes the row kept before: the send must not
// be made again after a second restart.
TEST_F(WaitingSteps, AResumedActionsAnswerTakesTheRowKeptBefore) {
  Parked state = parked_before_send("went-private", "test.ask", {{"sleepAfterMs", 1000}});
  // Set after the row was kept, so the row comes from the time before and only the state passed to
  // resume_run is private.
  state.private_run = true;
  asked_before_restart("went-private");
  std::jthread resumed([state, handles = handles()] { resume_run(state, handles); });
  const ApprovalInfo again = wait_listed();
  auto rows = list_parked_runs(fixture_.access().db());
  ASSERT_TRUE(rows);
  // The old row stays while the question is open, so another restart at this point could still ask
  // it.
  EXPECT_EQ(rows->size(), 1u);
  approvals_->decide_approval(again.id, ApprovalApproved{again.data});
  ASSERT_TRUE(clock_->wait_for_waits_begun(2));  // past its answer, the step goes on
  rows = list_parked_runs(fixture_.access().db());
  ASSERT_TRUE(rows);
  // The answer removes the row although this run did not write one itself.
  EXPECT_TRUE(rows->empty());
  // Ends the sleep after the answer, so that the step and its run can finish.
  clock_->advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(store_->wait_finished(1));
  EXPECT_EQ(store_->finished().back().status, RunStatus::succeeded);
}

TEST(ChangedTextField, OnlyANewOrChangedText) {
  // An unchanged text gives nothing, and neither does a number or an output that is not an object.
  // If the input is not an object there is nothing to compare with, so the text counts as new.
  const Json input = {{"url", "https://a"}};
  EXPECT_EQ(changed_text_field(Json{{"url", "https://b"}}, input, "url"), "https://b");
  EXPECT_EQ(changed_text_field(Json{{"url", "https://a"}}, input, "url"), std::nullopt);
  EXPECT_EQ(changed_text_field(Json{{"url", 5}}, input, "url"), std::nullopt);
  EXPECT_EQ(changed_text_field(Json{{"url", "https://a"}}, Json("text"), "url"), "https://a");
  EXPECT_EQ(changed_text_field(Json::array(), input, "url"), std::nullopt);
}

}  // namespace
}  // namespace vantrel
