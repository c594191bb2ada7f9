/*
 * Checks that runs of one pipeline take turns while other pipelines go on. The first tests use
 * TurnTable and RunTurn alone: a ticket gives a place in the line, and finishing or dropping the
 * turn lets the next one go. The others start real runs through the engine fixture, whose clock
 * moves only when a test advances it, so a run stays in its wait until the test lets it go.
 */
#include "pipelines/engine/turns.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "support/engine_fixture.hpp"

namespace vantrel {
namespace {

using testing::GraphBuilder;

TEST(TurnTable, TicketsInOrderAndTheEntryGoesWhenAllAreDone) {
  TurnTable table;
  EXPECT_EQ(table.take_ticket("p").number, 0u);
  // ahead is the number of tickets taken before this one whose turns are not finished yet, so it
  // is counted separately for each pipeline.
  EXPECT_EQ(table.take_ticket("p").ahead, 1u);
  const auto third = table.take_ticket("p");
  EXPECT_EQ(third.number, 2u);
  EXPECT_EQ(third.ahead, 2u);
  EXPECT_EQ(table.take_ticket("other").ahead, 0u);
  // First the tickets given out, then the turns finished. When both reach 3 the entry is removed,
  // and the numbers start again from 0.
  EXPECT_EQ(table.entry("p"), (Turn{3, 0}));
  table.finish_turn("p");
  EXPECT_EQ(table.entry("p"), (Turn{3, 1}));
  table.finish_turn("p");
  table.finish_turn("p");
  EXPECT_EQ(table.entry("p"), std::nullopt);
  EXPECT_EQ(table.take_ticket("p").number, 0u);
}

TEST(TurnTable, ATurnDroppedUnusedHoldsNobodyUp) {
  auto table = std::make_shared<TurnTable>();
  { RunTurn never_ran("p", table, table->take_ticket("p").number); }
  // Leaving the scope gave the turn back. Otherwise the entry would stay at one ticket and no
  // finished turn, and later runs of "p" would wait for a run that never comes.
  EXPECT_EQ(table->entry("p"), std::nullopt);
  RunTurn first("p", table, table->take_ticket("p").number);
  // After the move only the new object may give up the turn, although both are destroyed at the
  // end of the test.
  RunTurn moved = std::move(first);
  moved.release();
  moved.release();  // given up once only
  EXPECT_EQ(table->entry("p"), std::nullopt);
}

class Turns : public testing::EngineFixture {
 protected:
  struct Line {
    std::string pipeline;
    ConsoleLevel level;
    std::string text;
    std::optional<std::string> node;
    friend bool operator==(const Line&, const Line&) = default;
  };
  std::vector<Line> lines() {
    std::vector<Line> out;
    for (auto& line : console_sent()) out.push_back({line.workflow_id, line.level, line.text, line.node_id});
    return out;
  }
  // The wait of 1000 ms on the test's clock keeps a run in its turn until the test advances the
  // clock.
  static Workflow waiting_pipeline(std::string id) {
    return GraphBuilder(std::move(id))
        .trigger("t")
        .node("w", "test.wait", {{"ms", 1000}}, NodeKind::logic)
        .edge("t", "w")
        .build();
  }
};

TEST_F(Turns, RunsOfOnePipelineGoOneAtATimeInOrder) {
  const Workflow pipeline = waiting_pipeline("p");
  for (int item = 1; item <= 3; ++item) start_run(handles(), pipeline, "t", Json{{"item", item}});
  // The first run has nobody ahead and so writes no line. The second has one run ahead of it and
  // the third has two.
  EXPECT_EQ(lines(), (std::vector<Line>{{"p", ConsoleLevel::wait, "A run starts when the one before it finishes", "t"},
                                        {"p", ConsoleLevel::wait, "A run starts when the 2 before it finish", "t"}}));
  for (std::size_t done = 1; done <= 3; ++done) {
    // The clock may only be advanced once the run is in its wait. Moved on too early, it would
    // pass nobody, and the run would then wait for a time that never comes.
    ASSERT_TRUE(clock_->wait_for_waiters(1));
    // Only the run whose turn it is has started.
    std::set<std::string> started;
    // A run can be recorded more than once, so ids are counted and not records.
    for (const auto& record : store_->records()) started.insert(record.id);
    EXPECT_EQ(started.size(), done);
    // Three tickets are out, and the run now waiting has not finished its turn: in the second
    // round that is {3, 1}.
    EXPECT_EQ(turns_->entry("p"), (Turn{3, done - 1}));
    clock_->advance(std::chrono::seconds(1));
    ASSERT_TRUE(store_->wait_finished(done));
  }
  const auto finished = store_->finished();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(finished[static_cast<std::size_t>(i)].steps.front().input, (Json{{"item", i + 1}}));
    EXPECT_EQ(finished[static_cast<std::size_t>(i)].status, RunStatus::succeeded);
  }
  // Runs strictly one after another: each started once the one before had finished.
  EXPECT_LE(finished[0].finished_at, finished[1].started_at);
  EXPECT_LE(finished[1].finished_at, finished[2].started_at);
}

// One approval left waiting a day must not stall the pipeline: a run that
// starts waiting, or starts a delay, lets the next run of its pipeline begin.
TEST_F(Turns, AWaitingOrDelayedRunLetsTheNextOneStart) {
  const Workflow delayed = GraphBuilder("delayed")
                               .trigger("t")
                               .node("d", "logic.delay", {{"ms", 60'000}}, NodeKind::logic)
                               .edge("t", "d")
                               .build();
  start_run(handles(), delayed, "t", Json{{"item", 1}});
  start_run(handles(), delayed, "t", Json{{"item", 2}});
  // Two waiters can only be there together if the first run gave up its turn when its delay began.
  EXPECT_TRUE(clock_->wait_for_waiters(2));  // both in their delay at once
  clock_->advance(std::chrono::minutes(1));
  ASSERT_TRUE(store_->wait_finished(2));

  auto approvals = std::make_shared<PendingApprovals>(*clock_, nullptr);
  host_->slots().approvals.set(approvals);
  const Workflow asking =
      GraphBuilder("asking").trigger("t").node("ask", "test.ask", Json::object(), NodeKind::approval).edge("t", "ask").build();
  start_run(handles(), asking, "t", Json{{"item", 1}});
  start_run(handles(), asking, "t", Json{{"item", 2}});
  // The second asks while the first still waits.
  std::vector<ApprovalInfo> waiting;
  // Polls in real time, for at most 500 times 10 ms, or 5 s, and stops as soon as both questions
  // are listed.
  for (int i = 0; i < 500 && waiting.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    waiting = approvals->list_waiting_approvals();
  }
  ASSERT_EQ(waiting.size(), 2u);
  for (const auto& approval : waiting) approvals->decide_approval(approval.id, ApprovalApproved{approval.data});
  // The store counts all runs of the test: the two delayed ones and these two.
  ASSERT_TRUE(store_->wait_finished(4));
  for (const auto& run : store_->finished()) EXPECT_EQ(run.status, RunStatus::succeeded);
}

TEST_F(Turns, OtherPipelinesDoNotWait) {
  start_run(handles(), waiting_pipeline("slow"), "t", Json::object());
  ASSERT_TRUE(clock_->wait_for_waiters(1));
  start_run(handles(), GraphBuilder("quick").trigger("t").build(), "t", Json::object());
  ASSERT_TRUE(store_->wait_finished(1));
  EXPECT_EQ(store_->finished().front().workflow_id, "quick");
  EXPECT_TRUE(lines().empty());
  // Lets the slow run end too, so it is not left in its wait when the test is over.
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(store_->wait_finished(2));
}

TEST_F(Turns, RunNowStartsEveryTriggerOnce) {
  // Two triggers and no edges, so each run consists of its trigger step alone.
  const Workflow two = GraphBuilder("two")
                           .trigger("first")
                           .node("mid", "test.pass")
                           .node("second", "test.clipboard", Json::object(), NodeKind::trigger)
                           .build();
  run_now(handles(), two);
  ASSERT_TRUE(store_->wait_finished(2));
  const auto all = lines();
  // The runs may write lines of their own after these two, so only the start of the list is fixed.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0], (Line{"two", ConsoleLevel::info, "Run now: starting Test trigger once", "first"}));
  EXPECT_EQ(all[1], (Line{"two", ConsoleLevel::info, "Run now: starting Clipboard once", "second"}));
  for (const auto& run : store_->finished()) EXPECT_TRUE(run.steps.front().input.is_null());

  run_again(handles(), two, "first", Json{{"again", true}});
  ASSERT_TRUE(store_->wait_finished(3));
  const auto again = lines();
  // Searched for instead of taken by index, since the lines of the earlier runs may be in the list
  // as well.
  EXPECT_NE(std::find(again.begin(), again.end(),
                      Line{"two", ConsoleLevel::info, "Run again: starting Test trigger with an earlier run's event",
                           "first"}),
            again.end());
  EXPECT_EQ(store_->finished().back().steps.front().input, (Json{{"again", true}}));
}

}  // namespace
}  // namespace vantrel
