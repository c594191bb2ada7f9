/*
 * Runs small graphs of test steps through the real engine and checks the run records that come
 * out. The helper run() starts a run on its own thread, waits until the store has counted it as
 * finished and returns that record. Tests that need to look inside a run call start_run or
 * resume_run themselves and wait on the store, moving the fake clock where a step sleeps on it.
 * What matters for stored history is also read back from the database with get_run, since masking
 * has to hold there as well as in memory.
 */
#include "pipelines/engine/executor.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/engine/step_attempts.hpp"
#include "pipelines/store/run_history.hpp"
#include "support/engine_fixture.hpp"

namespace vantrel {
namespace {

using testing::GraphBuilder;

class Executor : public testing::EngineFixture {
 protected:
  // One run on a thread of its own, for pipelines that never wait on the clock.
  RunRecord run(Workflow workflow, Json item = Json{{"subject", "Hello"}}, std::string trigger = "t") {
    start_run(handles(), std::move(workflow), std::move(trigger), std::move(item));
    // The store counts all finished runs of the test, so runs_ has to keep in step with it. A test
    // that also started runs by hand would make this wait return too early; those tests wait with
    // their own count instead.
    EXPECT_TRUE(store_->wait_finished(++runs_));
    // Runs made through here go one after another, so the last finished record is the one just
    // started.
    return store_->finished().back();
  }

  // The result points into the record passed in, which must outlive it. A missing step throws, so
  // the test fails with the step's name and not on a bad reference.
  static const StepLog& step(const RunRecord& run, std::string_view node) {
    for (const auto& s : run.steps) {
      if (s.node_id == node) return s;
    }
    throw std::runtime_error("no step " + std::string(node));
  }
  // Steps in the order they were recorded, skipped ones included.
  static std::vector<std::string> order(const RunRecord& run) {
    std::vector<std::string> ids;
    for (const auto& s : run.steps) ids.push_back(s.node_id);
    return ids;
  }

  std::size_t runs_ = 0;
};

TEST_F(Executor, OnlyATrigger) {
  const RunRecord r = run(GraphBuilder().trigger("t").build());
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_EQ(r.steps[0].status, StepStatus::succeeded);
  // A trigger does no work on the item here: it is stored as both input and output.
  EXPECT_EQ(r.steps[0].input, (Json{{"subject", "Hello"}}));
  EXPECT_EQ(r.steps[0].output, (Json{{"subject", "Hello"}}));
  EXPECT_EQ(r.status, RunStatus::succeeded);
  EXPECT_TRUE(r.finished_at);
}

TEST_F(Executor, RoutesByPortAndSkipsWhatGetsNothing) {
  const RunRecord r = run(GraphBuilder()
                              .trigger("t")
                              .node("if", "test.route", {{"port", "yes"}}, NodeKind::logic)
                              .node("a", "test.pass")
                              .node("b", "test.pass")
                              .node("c", "test.pass")
                              .node("far", "test.pass")
                              .edge("t", "if")
                              .edge("if", "a", "yes")
                              .edge("if", "b", "no")
                              .edge("b", "c")
                              .build());
  // "b" hangs on the port not taken, and "c" gets nothing because its only source was skipped.
  // Both are still recorded.
  EXPECT_EQ(order(r), (std::vector<std::string>{"t", "if", "a", "b", "c"}));  // "far" is never reached
  EXPECT_EQ(step(r, "if").port, "yes");
  EXPECT_EQ(step(r, "a").status, StepStatus::succeeded);
  EXPECT_EQ(step(r, "a").input, (Json{{"subject", "Hello"}}));
  EXPECT_EQ(step(r, "b").status, StepStatus::skipped);
  EXPECT_EQ(step(r, "c").status, StepStatus::skipped);
  // A skipped step takes no time: it has an end, equal to its start.
  EXPECT_EQ(step(r, "c").finished_at, step(r, "c").started_at);
  // Skipped steps don't count against the run.
  EXPECT_EQ(r.status, RunStatus::succeeded);
}

TEST_F(Executor, MergedAndFirstInputs) {
  const RunRecord r = run(GraphBuilder()
                              .trigger("t")
                              .node("one", "test.const", {{"value", 1}})
                              .node("two", "test.const", {{"value", 2}})
                              .node("broken", "test.fail", {{"failTimes", 9}, {"final", true}})
                              .node("first", "test.pass")
                              .node("all", "test.merge", Json::object(), NodeKind::logic)
                              .node("twice", "test.merge", Json::object(), NodeKind::logic)
                              .node("partial", "test.merge", Json::object(), NodeKind::logic)
                              .edge("t", "one")
                              .edge("t", "two")
                              .edge("t", "broken")
                              .edge("one", "first")
                              .edge("two", "first")
                              .edge("one", "all")
                              .edge("two", "all")
                              .edge("one", "twice")
                              .edge("one", "twice")
                              .edge("broken", "partial")
                              .edge("two", "partial")
                              .build());
  // An ordinary step with two incoming edges runs with the first value to arrive, 1, and not with
  // a list.
  EXPECT_EQ(step(r, "first").input, 1);
  EXPECT_EQ(step(r, "all").input, Json::array({1, 2}));
  // Inputs are collected per edge and not per source, so two edges from "one" give its value
  // twice.
  EXPECT_EQ(step(r, "twice").input, Json::array({1, 1}));
  // The failed source delivers nothing, yet the merge doesn't hang or fail: it runs with the one
  // value that came.
  EXPECT_EQ(step(r, "partial").input, Json::array({2}));
  EXPECT_EQ(step(r, "broken").status, StepStatus::failed);
  EXPECT_EQ(r.status, RunStatus::failed);  // though the other branches succeeded
}

// The worst end of any step decides: failed beats rejected, rejected beats expired, and a run
// without any of them succeeded.
TEST_F(Executor, EndStatusOrder) {
  struct Case {
    std::vector<Json> steps;  // settings of test.reject steps, or a failing step as null
    RunStatus status;
  };
  const Json rejected = {{"message", "You said no"}};
  const Json expired = {{"message", "Too late"}, {"expire", true}};
  // The steps are ordered so that position can't explain the result. In the last case the failure
  // stands in the middle, so taking the first or the last bad end would give rejected or expired.
  const std::vector<Case> cases = {
      {{}, RunStatus::succeeded},
      {{expired}, RunStatus::expired},
      {{expired, rejected}, RunStatus::rejected},
      {{rejected, nullptr, expired}, RunStatus::failed},
  };
  for (const auto& c : cases) {
    GraphBuilder graph;
    graph.trigger("t");
    int n = 0;
    // Each step hangs directly on the trigger, so none depends on what another one delivers.
    for (const auto& settings : c.steps) {
      const std::string id = "s" + std::to_string(++n);
      if (settings.is_null()) {
        graph.node(id, "test.fail", {{"failTimes", 9}, {"final", true}});
      } else {
        graph.node(id, "test.reject", settings, NodeKind::approval);
      }
      graph.edge("t", id);
    }
    // The number of steps, 0 to 3, tells which case failed.
    EXPECT_EQ(run(graph.build()).status, c.status) << c.steps.size();
  }
  const RunRecord r = run(GraphBuilder().trigger("t").node("no", "test.reject", rejected, NodeKind::approval)
                              .edge("t", "no").build());
  EXPECT_EQ(step(r, "no").status, StepStatus::rejected);
  EXPECT_EQ(step(r, "no").error, "You said no");
}

TEST_F(Executor, UnknownKindFailsAndTheRunGoesOn) {
  const RunRecord r = run(GraphBuilder()
                              .trigger("t")
                              .node("x", "gone.kind")
                              .node("a", "test.pass")
                              .edge("t", "x")
                              .edge("t", "a")
                              .build());
  EXPECT_EQ(step(r, "x").status, StepStatus::failed);
  EXPECT_EQ(step(r, "x").error, "unknown node type gone.kind");
  // With no known type to take a name from, the step shows its type id.
  EXPECT_EQ(step(r, "x").name, "gone.kind");
  // An unknown type is not worth a retry, and the branch beside it still runs.
  EXPECT_EQ(step(r, "x").attempts, 1u);
  EXPECT_EQ(step(r, "a").status, StepStatus::succeeded);
  EXPECT_EQ(r.status, RunStatus::failed);
}

TEST_F(Executor, HiddenTextsNeverReachStoredHistory) {
  const std::string secret = "hunter2-secret";
  const RunRecord r = run(GraphBuilder()
                              .trigger("t")
                              .node("keep", "test.secret", {{"secret", secret}})
                              .node("next", "test.pass")
                              .node("fails", "test.secret", {{"secret", secret}, {"fail", true}})
                              .edge("t", "keep")
                              .edge("keep", "next")
                              .edge("keep", "fails")
                              .build());
  // Only the hidden text itself is replaced: "noted" stays readable in the note, while the token
  // was nothing but the secret.
  const Json masked_output = {{"note", std::string(kHiddenMarker) + " noted"}, {"token", kHiddenMarker}};
  EXPECT_EQ(step(r, "keep").output, masked_output);
  EXPECT_EQ(step(r, "next").input, masked_output);  // the step itself got the real value
  EXPECT_EQ(step(r, "next").output, masked_output);
  // Error texts go through the same masks, as a service may repeat the secret in its refusal.
  EXPECT_EQ(step(r, "fails").error, std::string("The service refused ") + kHiddenMarker);

  // What was sealed into the database went through the same masks.
  auto stored = get_run(fixture_.access().db(), &fixture_.key(), r.id);
  // Two levels to check: the read may fail with an error, or succeed and find no run.
  ASSERT_TRUE(stored && *stored) << (stored ? "no run" : stored.error());
  const RunRecord& back = **stored;
  EXPECT_EQ(step(back, "next").input, masked_output);
  EXPECT_EQ(step(back, "fails").error, std::string("The service refused ") + kHiddenMarker);
  // Searching the whole written value catches the secret in any field, also one the exact checks
  // above don't name.
  for (const auto& s : back.steps) {
    EXPECT_EQ(write_json(s.input).find(secret), std::string::npos);
    EXPECT_EQ(write_json(s.output).find(secret), std::string::npos);
  }
}

// A step that hides a text of its own input, or makes the run private, has
// its input stored masked once it ends, in the record and in the database.
TEST_F(Executor, WhatAStepHidesOrMakesPrivateMasksItsOwnInput) {
  const std::string secret = "hunter2-secret";
  struct Case {
    const char* what;
    Workflow graph;
    Json input;  // of step "s", as stored
  };
  // The last case is the control: the same text with an ordinary step stays as it is, so the masks
  // in the other two come from what the step did and not from the text.
  const std::vector<Case> cases = {
      {"hides a text of its input",
       GraphBuilder().trigger("t").node("s", "test.secret", {{"secret", secret}}).edge("t", "s").build(),
       Json{{"text", kHiddenMarker}}},
      {"makes the run private",
       GraphBuilder().trigger("t").node("s", "test.pass", {{"privateText", true}}).edge("t", "s").build(),
       Json{{"text", kHiddenMarker}}},
      {"neither", GraphBuilder().trigger("t").node("s", "test.pass").edge("t", "s").build(), Json{{"text", secret}}},
  };
  for (const auto& c : cases) {
    // The trigger's item carries the secret, so it is in the step's input before the step has had
    // a chance to hide it.
    const RunRecord r = run(c.graph, Json{{"text", secret}});
    EXPECT_EQ(step(r, "s").input, c.input) << c.what;
    auto stored = get_run(fixture_.access().db(), &fixture_.key(), r.id);
    ASSERT_TRUE(stored && *stored) << c.what;
    EXPECT_EQ(step(**stored, "s").input, c.input) << c.what;
  }
}

TEST_F(Executor, PrivateRunsAndPrivateData) {
  const RunRecord r = run(GraphBuilder()
                              .trigger("t", {{"privateText", true}})
                              .node("a", "test.pass")
                              .edge("t", "a")
                              .build(),
                          Json{{"text", "meet me at noon"}, {"id", 7}});
  // A private run hides texts and keeps other values: the number 7 is still there.
  EXPECT_EQ(step(r, "t").output, (Json{{"id", 7}, {"text", kHiddenMarker}}));
  EXPECT_EQ(step(r, "a").input, (Json{{"id", 7}, {"text", kHiddenMarker}}));

  // What was copied never goes out; the refused step counts as a failure.
  const RunRecord copied = run(GraphBuilder()
                                   .node("t", "test.clipboard", Json::object(), NodeKind::trigger)
                                   .node("out", "test.send")
                                   .node("mid", "test.pass")
                                   .node("out2", "test.send")
                                   .edge("t", "out")
                                   .edge("t", "mid")
                                   .edge("mid", "out2")
                                   .build());
  const std::string refusal =
      "Not sent: the input holds what you copy (copied text can hold passwords and private text).";
  EXPECT_EQ(step(copied, "out").error, refusal);
  EXPECT_EQ(step(copied, "out2").error, refusal);  // the marks travel with the value
  // A refusal is final and is not tried again.
  EXPECT_EQ(step(copied, "out").attempts, 1u);
  EXPECT_EQ(copied.status, RunStatus::failed);
}

// Once a private step has run, the rest of the run is private: what the
// later steps carry never reaches stored history, whether the step's own
// setting or its kind made it private.
TEST_F(Executor, APrivateStepMakesTheRestOfTheRunPrivate) {
  const Json item = {{"text", "meet me at noon"}, {"id", 7}};
  const Json hidden = {{"id", 7}, {"text", kHiddenMarker}};
  // Two pipelines of the same shape: in the first the step's setting makes it private, in the
  // second its type does.
  const std::vector<Workflow> pipelines = {
      GraphBuilder().trigger("t").node("before", "test.pass").node("p", "test.pass", {{"privateText", true}})
          .node("after", "test.pass").edge("t", "before").edge("before", "p").edge("p", "after").build(),
      GraphBuilder().trigger("t").node("before", "test.pass").node("p", "test.private")
          .node("after", "test.pass").edge("t", "before").edge("before", "p").edge("p", "after").build(),
  };
  for (const auto& pipeline : pipelines) {
    const RunRecord r = run(pipeline, item);
    auto stored = get_run(fixture_.access().db(), &fixture_.key(), r.id);
    ASSERT_TRUE(stored && *stored);
    for (const RunRecord* record : std::vector<const RunRecord*>{&r, &**stored}) {
      // Privacy doesn't reach back. Steps that ended before "p" keep their plain values, even in
      // the record saved at the end.
      EXPECT_EQ(step(*record, "before").output, item);  // the run was not private yet
      // This input arrived while the run was still open, but it is masked because "p" itself made
      // the run private.
      EXPECT_EQ(step(*record, "p").input, hidden);
      EXPECT_EQ(step(*record, "p").output, hidden);
      EXPECT_EQ(step(*record, "after").input, hidden);
      EXPECT_EQ(step(*record, "after").output, hidden);
    }
    // The final record alone would not show a plain text saved for a moment and masked later, so
    // every record saved along the way is searched too.
    for (const auto& saved : store_->records()) {
      // The store also holds the runs of the pipeline before.
      if (saved.id != r.id) continue;
      for (const auto& s : saved.steps) {
        if (s.node_id == "after") {
          EXPECT_EQ(write_json(s.input).find("noon"), std::string::npos);
        }
      }
    }
  }
}

// The record saved as a step starts is in history while the step runs: its
// input is masked already.
TEST_F(Executor, TheRecordSavedAtAStepsStartHoldsItsInputMasked) {
  const std::string secret = "hunter2-secret";
  const RunRecord r = run(GraphBuilder()
                              .trigger("t")
                              .node("keep", "test.secret", {{"secret", secret}})
                              .node("next", "test.pass")
                              .edge("t", "keep")
                              .edge("keep", "next")
                              .build());
  const Json masked = {{"note", std::string(kHiddenMarker) + " noted"}, {"token", kHiddenMarker}};
  // Without this the test would pass if no saved record matched the filter below.
  bool saw_start = false;
  for (const auto& saved : store_->records()) {
    // The record wanted has "next" as its last step and still running, which is how it looks when
    // saved at that step's start.
    if (saved.id != r.id || saved.steps.empty() || saved.steps.back().node_id != "next") continue;
    if (saved.steps.back().status != StepStatus::running) continue;
    saw_start = true;
    EXPECT_EQ(saved.steps.back().input, masked);
  }
  EXPECT_TRUE(saw_start);
}

// What a crash while a step runs leaves in history: every earlier step ended
// with its output, and this one running with its input.
TEST_F(Executor, WhileAStepRunsHistoryHoldsTheEndOfEveryStepBefore) {
  start_run(handles(),
            GraphBuilder()
                .trigger("t")
                .node("a", "test.const", {{"value", 7}})
                .node("w", "test.wait", {{"ms", 1000}}, NodeKind::logic)
                .edge("t", "a")
                .edge("a", "w")
                .build(),
            "t", Json{{"subject", "Hello"}});
  // Once the run sleeps on the clock it can't move on by itself, so the database can be read
  // without a race.
  ASSERT_TRUE(clock_->wait_for_waiters(1));
  // The test didn't choose the run's id, so it is taken from the newest record saved.
  const std::string run_id = store_->records().back().id;
  auto stored = get_run(fixture_.access().db(), &fixture_.key(), run_id);
  ASSERT_TRUE(stored && *stored);
  const RunRecord& during = **stored;
  // The step still at work is already listed, which is what lets a restart see where the run
  // stopped.
  EXPECT_EQ(order(during), (std::vector<std::string>{"t", "a", "w"}));
  EXPECT_EQ(step(during, "t").status, StepStatus::succeeded);
  EXPECT_EQ(step(during, "a").status, StepStatus::succeeded);
  EXPECT_EQ(step(during, "a").output, Json(7));
  EXPECT_TRUE(step(during, "a").finished_at);
  EXPECT_EQ(step(during, "w").status, StepStatus::running);
  EXPECT_EQ(step(during, "w").input, Json(7));
  EXPECT_EQ(during.status, RunStatus::running);
  // Lets the step finish, so that the run ends inside the test.
  clock_->advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(store_->wait_finished(1));
}

// A run taken up again after a restart, whose earlier part had a cancelled
// step: the step that fails now doesn't make the run "failed".
TEST_F(Executor, ACancelledStepMakesTheRunCancelledEvenWhenAnotherFailed) {
  // Builds by hand the state a parked run is taken up from: the trigger done, "x" cancelled,
  // "broken" next.
  Parked state;
  state.workflow = GraphBuilder()
                       .trigger("t")
                       .node("x", "test.pass")
                       .node("broken", "test.fail", {{"failTimes", 9}, {"final", true}})
                       .edge("t", "x")
                       .edge("t", "broken")
                       .build();
  state.run.id = "0123456789abcdef0123456789abcdef";
  state.run.workflow_id = state.workflow.id;
  state.run.trigger_node_id = "t";
  state.run.started_at = clock_->now_ms();
  for (auto [id, status] : {std::pair{"t", StepStatus::succeeded}, std::pair{"x", StepStatus::cancelled}}) {
    StepLog log;
    log.node_id = id;
    log.type_id = "test.pass";
    log.status = status;
    // emplace returns the value it stored, so one reading of the clock serves as both start and
    // end.
    log.started_at = log.finished_at.emplace(clock_->now_ms());
    state.run.steps.push_back(std::move(log));
  }
  // These four fields have to agree. "broken" is ready, so it must not be in done, must have
  // nothing left to wait on and must already have its input delivered; "x" is done although it was
  // cancelled.
  state.done = {"t", "x"};
  state.waiting_on = {{"x", 0}, {"broken", 0}};
  state.ready = {"broken"};
  state.delivered["broken"].push_back(MarkedValue{Json{{"n", 1}}, 0});
  resume_run(std::move(state), handles());
  // Counts from 1 because this run was not started through run().
  ASSERT_TRUE(store_->wait_finished(1));
  const RunRecord r = store_->finished().back();
  EXPECT_EQ(step(r, "broken").status, StepStatus::failed);
  // Cancelled ranks even above failed, which beats the other bad ends in EndStatusOrder.
  EXPECT_EQ(r.status, RunStatus::cancelled);
}

TEST_F(Executor, AStepThatMayWaitParksTheRun) {
  const RunRecord r = run(GraphBuilder()
                              .trigger("t")
                              .node("ask", "test.reject", {{"message", "You said no"}}, NodeKind::approval)
                              .edge("t", "ask")
                              .build());
  // The store keeps what was parked as a log, so the state can still be looked at after the run
  // has ended.
  const auto parked = store_->parked();
  ASSERT_EQ(parked.size(), 1u);
  // The waiting step is first in line, not done, and its input lies ready: enough to run it again
  // after a restart.
  EXPECT_EQ(parked[0].ready.front(), "ask");
  EXPECT_FALSE(parked[0].done.contains("ask"));
  EXPECT_EQ(parked[0].delivered.at("ask").front().value, (Json{{"subject", "Hello"}}));
  EXPECT_EQ(parked[0].run.status, RunStatus::waiting);
  EXPECT_EQ(parked[0].run.steps.size(), 1u);  // the waiting step has not started in it
  // An ended run must lose its parked state, or a restart would take it up again. The empty table
  // further down checks the same in the database.
  EXPECT_EQ(store_->removed(), std::vector<std::string>{r.id});
  // The step was recorded waiting before it ran, and the run went on afterwards.
  bool saw_waiting = false;
  // Looks for a record where the run and its newest step are both waiting; the finished record
  // alone can't show that moment.
  for (const auto& record : store_->records()) {
    if (record.status == RunStatus::waiting && record.steps.back().status == StepStatus::waiting) saw_waiting = true;
  }
  EXPECT_TRUE(saw_waiting);
  EXPECT_EQ(r.status, RunStatus::rejected);
  auto rows = list_parked_runs(fixture_.access().db());
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(Executor, CancelMarkEndsTheRun) {
  // Shared and atomic because the engine asks for the mark on the run's thread while the test
  // holds it here. 2 stands for no mark, 0 for cancelled and 1 for expired.
  auto mark = std::make_shared<std::atomic<int>>(2);
  host_->slots().ai_queue.set(AiQueueHandle{
      [mark](std::string_view) -> std::optional<std::uint8_t> {
        if (*mark == 2) return std::nullopt;
        return static_cast<std::uint8_t>(mark->load());
      },
      [](std::string_view, bool) {}});
  mark->store(0);
  const RunRecord r = run(GraphBuilder().trigger("t").node("a", "test.pass").edge("t", "a").build());
  // The mark is set before the run starts, yet the trigger is still recorded. "a" is not even
  // listed as skipped: the run ends before reaching it.
  EXPECT_EQ(order(r), std::vector<std::string>{"t"});
  EXPECT_EQ(r.status, RunStatus::cancelled);
  mark->store(1);
  EXPECT_EQ(run(GraphBuilder().trigger("t").node("a", "test.pass").edge("t", "a").build()).status,
            RunStatus::expired);
}

TEST_F(Executor, RetriesWaitOnTheClockOnTheRunsOwnThread) {
  // Attempts 1 and 2 fail and the third succeeds, so one of the three allowed retries is left
  // over.
  Workflow flaky = GraphBuilder()
                       .trigger("t")
                       .node("f", "test.fail", {{"retries", 3}, {"failTimes", 2}})
                       .edge("t", "f")
                       .build();
  const std::uint64_t start = clock_->now_ms();
  start_run(handles(), flaky, "t", Json{{"n", 1}});
  // Records so far: the trigger's start, the step's start (with the trigger's end), then a note per retry.
  std::size_t records = 2;
  // The wait doubles from one retry to the next.
  for (std::int64_t wait : {1000, 2000}) {
    // Both waits are needed. The record shows that the note for this retry was saved, and the
    // waiter that the run is asleep; moving the clock before that would not count towards its
    // wait.
    ASSERT_TRUE(store_->wait_records(++records));
    ASSERT_TRUE(clock_->wait_for_waiters(1));
    const RunRecord during = store_->records().back();
    EXPECT_EQ(during.steps.back().error,
              fmt::format("Attempt {} failed: The service had a hiccup. Retrying…", wait == 1000 ? 1 : 2));
    // retry_at stays empty for the engine's own pauses.
    EXPECT_EQ(during.steps.back().retry_at, std::nullopt);
    // One millisecond short must leave the run asleep, and the one after it wakes it, which fixes
    // the wait exactly.
    clock_->advance(std::chrono::milliseconds(wait - 1));
    EXPECT_EQ(clock_->waiters(), 1u);  // not a moment early
    clock_->advance(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(store_->wait_finished(1));
  const RunRecord r = store_->finished().back();
  EXPECT_EQ(step(r, "f").attempts, 3u);
  EXPECT_EQ(step(r, "f").status, StepStatus::succeeded);
  // The retry notes stood in the error field, so success has to clear it or a good step would show
  // an old failure.
  EXPECT_EQ(step(r, "f").error, std::nullopt);
  // Time moves only when the test moves it: 1000 + 2000 ms of waiting and nothing for the steps
  // themselves.
  EXPECT_EQ(r.finished_at, start + 3000);
}

}  // namespace
}  // namespace vantrel
