/*
 * Checks what becomes of parked runs, those stopped while waiting for an approval or the local AI,
 * when the program starts again. A test builds a state with parked and stores it with keep; launch
 * then stands for a program start over the same database directory. close_interrupted_runs is the
 * first pass at a start, and recover_parked_runs follows with the runs that can go on, their
 * approvals and the queue order. The outcome is read back with plain SQL, so the tests see what is
 * really in the tables.
 */
#include "pipelines/engine/parked_recovery.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/diag.hpp"
#include "pipelines/store/database.hpp"
#include "pipelines/store/history_crypt.hpp"
#include "pipelines/store/store.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_kinds.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

using testing::GraphBuilder;

// 24 * 60 * 60 * 1000 milliseconds, the longest a run may wait for the local AI.
constexpr std::uint64_t kOneDayMs = 86'400'000;

// Parked runs written by one launch and read by the next, over one database
// file: each launch opens its own connection, with its own key or none.
class ParkedRecovery : public ::testing::Test {
 protected:
  // Throws on failure because the fatal gtest assertions can only be used in functions that return
  // void. Without a key the store still opens, but sealed states can't be read.
  std::shared_ptr<PipelinesStore> launch(std::optional<HistoryKey> key) {
    auto opened = open_pipelines_database(dir_.path());
    if (!opened) throw std::runtime_error(opened.error());
    return PipelinesStore::open(std::move(opened->db), std::move(key));
  }

  static Workflow pipeline(std::string id = "p1") {
    // Both waiting steps hang directly on the trigger, so a run with only its trigger done can
    // stand before either of them.
    return GraphBuilder(std::move(id))
        .trigger("t")
        .node("ask", "test.ask", Json::object(), NodeKind::approval)
        .node("ai", "test.ai", Json::object(), NodeKind::ai)
        .edge("t", "ask")
        .edge("t", "ai")
        .build();
  }
  // A run stopped before `front`, with its trigger step done.
  Parked parked(std::string run_id, std::string front, std::uint64_t started_at,
                std::optional<std::uint64_t> queued_since = std::nullopt, std::string pipeline_id = "p1") {
    Parked state;
    state.workflow = pipeline(std::move(pipeline_id));
    state.run.id = std::move(run_id);
    state.run.workflow_id = state.workflow.id;
    state.run.trigger_node_id = "t";
    state.run.started_at = started_at;
    state.run.status = RunStatus::waiting;
    StepLog trigger;
    trigger.node_id = "t";
    trigger.type_id = "test.trigger";
    trigger.name = "Test trigger";
    trigger.status = StepStatus::succeeded;
    trigger.started_at = started_at;
    trigger.finished_at = started_at;
    trigger.input = nullptr;
    trigger.output = Json{{"n", 1}};
    state.run.steps.push_back(trigger);
    // These three have to agree: the trigger is done, front is next, and the trigger's output has
    // already been delivered to it.
    state.ready = {front};
    state.done = {"t"};
    state.delivered[front].push_back(MarkedValue{Json{{"n", 1}}, 0});
    state.queued_since = queued_since;
    return state;
  }
  // Parked, then saved with the step it waits at, and with its approval when
  // given, as a run leaves them.
  void keep(PipelinesStore& store, const Parked& state, std::optional<ApprovalInfo> approval = std::nullopt) {
    // A copy, so that the parked state keeps only the finished trigger step while the saved run
    // also shows the step it waits at.
    RunRecord recorded = state.run;
    StepLog waiting = recorded.steps.front();
    waiting.node_id = state.ready.front();
    waiting.type_id = waiting.node_id == "ai" ? "test.ai" : "test.ask";
    waiting.status = waiting.node_id == "ai" ? StepStatus::running : StepStatus::waiting;
    // The step was copied from the finished trigger, and a waiting step must not carry an end
    // time.
    waiting.finished_at.reset();
    recorded.steps.push_back(waiting);
    {
      // The access ends with this block, before park_run and keep_approval are given the store. A
      // failed ASSERT here leaves only keep; the calling test goes on.
      auto access = store.access();
      ASSERT_TRUE(access);
      ASSERT_TRUE(save_run(access->db(), access->key(), recorded));
      ASSERT_TRUE(save_workflow(access->db(), pipeline(state.workflow.id)));
    }
    park_run(store, state, clock_);
    if (approval) keep_approval(store, *approval, clock_);
    // Each call moves the clock, so two runs never share a parking time. A test that needs exact
    // ages must note the time before its first call.
    clock_.advance(std::chrono::milliseconds(1));  // an order of parking
  }
  // Joins the first column of all rows with ";" and writes NULL for a missing value. An error
  // becomes part of the text, so a failing comparison shows its reason.
  static std::string query(PipelinesStore& store, const std::string& sql) {
    auto access = store.access();
    auto stmt = access->db().prepare(sql);
    if (!stmt) return "error: " + stmt.error();
    std::string out;
    auto ok = stmt->each_row([&](const sql::Statement& row) -> sql::Status {
      if (!out.empty()) out += ";";
      out += row.optional_text(0).value_or("NULL");
      return {};
    });
    return ok ? out : "error: " + ok.error();
  }
  static std::string parked_ids(PipelinesStore& store) {
    return query(store, "SELECT run_id FROM parked_runs ORDER BY run_id");
  }
  // Gives the run's status, a bar, then status and error of each step in order:
  // "waiting|succeeded:;waiting:" is a waiting run whose trigger succeeded and whose second step
  // waits, both without an error.
  static std::string status(PipelinesStore& store, const std::string& run_id) {
    return query(store, "SELECT status FROM runs WHERE id = '" + run_id + "'") + "|" +
           query(store, "SELECT status || ':' || COALESCE(error, '') FROM steps WHERE run_id = '" + run_id +
                            "' ORDER BY seq");
  }
  static void first_pass(PipelinesStore& store, std::uint64_t now) {
    auto access = store.access();
    close_interrupted_runs(access->db(), access->key(), now);
  }
  static std::vector<std::string> ids(const RecoveredRuns& recovered) {
    std::vector<std::string> out;
    for (const auto& r : recovered.runs) out.push_back(r.state.run.id);
    return out;
  }

  testing::TempDir dir_;
  // One random key per test: launches that use it can read each other's states, and a launch with
  // a fresh key can't.
  HistoryKey key_{random_bytes(32)};
  testing::FakeClock clock_{1'800'000'000'000};
};

TEST_F(ParkedRecovery, AStateSealedUnderAnotherKeyIsDroppedAndItsRunInterrupted) {
  {
    // This key is gone after the block, so the next launch has no way to open the state.
    auto before = launch(HistoryKey{random_bytes(32)});
    keep(*before, parked("run-1", "ask", clock_.now_ms()));
  }
  auto store = launch(key_);
  first_pass(*store, clock_.now_ms());
  // The first pass alone removes the state and ends the run along with its waiting step; recovery
  // then finds nothing to do.
  EXPECT_EQ(parked_ids(*store), "");
  EXPECT_EQ(status(*store, "run-1"), "interrupted|succeeded:;interrupted:");
  EXPECT_TRUE(recover_parked_runs(*store, *testing::fake_kinds(), clock_.now_ms()).runs.empty());
}

TEST_F(ParkedRecovery, WithoutTheKeyNothingIsLostAndNothingResumed) {
  {
    auto before = launch(key_);
    keep(*before, parked("run-1", "ask", clock_.now_ms()));
    // With the key, this run would be ended because its pipeline is missing. It is here to show
    // that without the key even such a run is left as it was.
    keep(*before, parked("gone", "ask", clock_.now_ms(), std::nullopt, "deleted"));
    auto access = before->access();
    ASSERT_TRUE(access->db().exec("DELETE FROM workflows WHERE id = 'deleted'"));
  }
  {
    auto locked = launch(std::nullopt);  // the keyring is locked or unavailable
    first_pass(*locked, clock_.now_ms() + 2 * kOneDayMs);
    EXPECT_TRUE(recover_parked_runs(*locked, *testing::fake_kinds(), clock_.now_ms() + 2 * kOneDayMs).runs.empty());
    EXPECT_EQ(parked_ids(*locked), "gone;run-1");
    EXPECT_EQ(status(*locked, "run-1"), "waiting|succeeded:;waiting:");
    EXPECT_EQ(status(*locked, "gone"), "waiting|succeeded:;waiting:");
  }
  // The next launch with the key carries on.
  auto store = launch(key_);
  // Only run-1 comes back, as the pipeline of the other run was deleted.
  first_pass(*store, clock_.now_ms());
  EXPECT_EQ(ids(recover_parked_runs(*store, *testing::fake_kinds(), clock_.now_ms())),
            std::vector<std::string>{"run-1"});
}

TEST_F(ParkedRecovery, ALocalAiWaitExpiresAfterADay) {
  // Noted first, because each keep moves the clock by a millisecond and the ages below must be
  // exact.
  const std::uint64_t start = clock_.now_ms();
  auto store = launch(key_);
  // The wait counts from the later of start and queueing, and must be longer than a day to expire.
  // This run was started exactly one day ago, so it stays despite the older queueing time;
  // "queued-later" is three days old but was queued one day ago and stays too.
  keep(*store, parked("exactly-a-day", "ai", start - kOneDayMs, start - 2 * kOneDayMs));
  keep(*store, parked("a-day-and-1ms", "ai", start - kOneDayMs - 1));
  keep(*store, parked("queued-later", "ai", start - 3 * kOneDayMs, start - kOneDayMs));
  // The limit concerns the local AI only: a run before an approval step stays after three days,
  // and so does the next one, which stands at the AI step but has an approval.
  keep(*store, parked("approval-waits-on", "ask", start - 3 * kOneDayMs));
  keep(*store, parked("ai-with-approval", "ai", start - 3 * kOneDayMs),
       ApprovalInfo{.id = "a1", .run_id = "ai-with-approval", .node_id = "ai", .expires_at = start + kOneDayMs});
  const auto recovered = recover_parked_runs(*store, *testing::fake_kinds(), start);
  // Recovered runs come in the order of parking, while parked_ids below sorts by id.
  EXPECT_EQ(ids(recovered),
            (std::vector<std::string>{"exactly-a-day", "queued-later", "approval-waits-on", "ai-with-approval"}));
  EXPECT_EQ(status(*store, "a-day-and-1ms"),
            "expired|succeeded:;expired:Waited more than 24 hours for the local AI");
  // The end time is the time passed to the recovery, not that of the test's clock, which has moved
  // on.
  EXPECT_EQ(query(*store, "SELECT finished_ms FROM runs WHERE id = 'a-day-and-1ms'"), std::to_string(start));
  EXPECT_EQ(parked_ids(*store), "ai-with-approval;approval-waits-on;exactly-a-day;queued-later");
  ASSERT_TRUE(recovered.runs[3].approval);
  EXPECT_EQ(recovered.runs[3].approval->id, "a1");
  EXPECT_FALSE(recovered.runs[2].approval);
}

TEST_F(ParkedRecovery, ARunWhosePipelineWasDeletedEndsInterrupted) {
  auto store = launch(key_);
  keep(*store, parked("orphan", "ask", clock_.now_ms(), std::nullopt, "deleted"));
  keep(*store, parked("kept", "ask", clock_.now_ms()));
  {
    auto access = store->access();
    ASSERT_TRUE(access->db().exec("DELETE FROM workflows WHERE id = 'deleted'"));
  }
  // No first pass is made here: recovery itself notices the missing pipeline and ends the run.
  const auto recovered = recover_parked_runs(*store, *testing::fake_kinds(), clock_.now_ms());
  EXPECT_EQ(ids(recovered), std::vector<std::string>{"kept"});
  EXPECT_EQ(parked_ids(*store), "kept");
  EXPECT_EQ(status(*store, "orphan"), "interrupted|succeeded:;interrupted:");
}

TEST_F(ParkedRecovery, ADatabaseErrorLeavesTheRunParked) {
  auto store = launch(key_);
  keep(*store, parked("run-1", "ask", clock_.now_ms()));
  {
    auto access = store->access();
    // With the table renamed, looking up the pipeline fails instead of finding no row. The two
    // must be told apart: a missing pipeline ends the run for good, while an error leaves it for a
    // later start.
    ASSERT_TRUE(access->db().exec("ALTER TABLE workflows RENAME TO workflows_elsewhere"));
  }
  EXPECT_TRUE(recover_parked_runs(*store, *testing::fake_kinds(), clock_.now_ms()).runs.empty());
  EXPECT_EQ(parked_ids(*store), "run-1");
  EXPECT_EQ(status(*store, "run-1"), "waiting|succeeded:;waiting:");
}

TEST_F(ParkedRecovery, OldestFirstAndTheQueueKeepsOnlyRunsThatGoOn) {
  auto store = launch(key_);
  keep(*store, parked("second", "ai", clock_.now_ms()));
  keep(*store, parked("expired", "ai", clock_.now_ms() - 2 * kOneDayMs));
  keep(*store, parked("first", "ai", clock_.now_ms()));
  {
    // Parked again later: it moves to the back.
    park_run(*store, parked("second", "ai", clock_.now_ms()), clock_);
    auto access = store->access();
    ASSERT_TRUE(access->db().exec("INSERT INTO ai_queue_order (run_id, position) VALUES "
                                  "('first', 0), ('expired', 1), ('second', 2)"));
  }
  const auto recovered = recover_parked_runs(*store, *testing::fake_kinds(), clock_.now_ms());
  // Parking "second" again put it behind "first". "expired" started two days ago, so it is dropped
  // both from the runs and from the stored queue, and the rest keep their order.
  EXPECT_EQ(ids(recovered), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(recovered.queue_order, (std::vector<std::string>{"first", "second"}));
}

TEST_F(ParkedRecovery, AnUnreadableQueueOrderIsSaidAndLeftEmpty) {
  auto store = launch(key_);
  keep(*store, parked("run-1", "ai", clock_.now_ms()));
  {
    auto access = store->access();
    // Without its table the queue order can't be read, which must not keep the run itself from
    // being recovered.
    ASSERT_TRUE(access->db().exec("DROP TABLE ai_queue_order"));
  }
  std::vector<std::string> lines;
  set_diag_sink([&](std::string_view line) { lines.emplace_back(line); });
  const auto recovered = recover_parked_runs(*store, *testing::fake_kinds(), clock_.now_ms());
  // The sink refers to the local lines, so it is removed before a failing ASSERT below could leave
  // the test with it still set.
  set_diag_sink({});
  EXPECT_EQ(ids(recovered), std::vector<std::string>{"run-1"});
  EXPECT_TRUE(recovered.queue_order.empty());
  ASSERT_EQ(lines.size(), 1u);
  // Only the beginning is compared, since the database's own error text follows it.
  EXPECT_TRUE(lines[0].starts_with("pipelines: can't read the Work Queue's order: ")) << lines[0];
}

}  // namespace
}  // namespace vantrel
