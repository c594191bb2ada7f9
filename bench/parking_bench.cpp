// Parking a run that waits, against a real database file: the start-up
// recovery of 1,000 parked runs (both passes), then the park, the read back
// that a resume does, and the removal of a 10-step run's state.
#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "bench_database.hpp"
#include "pipelines/engine/parked_recovery.hpp"
#include "pipelines/store/run_store.hpp"
#include "pipelines/store/store.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_kinds.hpp"

namespace vantrel {
namespace {

using Steady = std::chrono::steady_clock;
constexpr int kSteps = 10;
constexpr int kParkedRuns = 1000;
constexpr int kRounds = 2000;

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// A run of ten steps stopped before its last one, an approval.
Parked ten_step_run(const std::string& run_id, std::uint64_t now) {
  // The graph is a plain chain from s0, the trigger, to s9, the approval. The workflow has the
  // same id and shape whatever run_id is, so one saved copy serves all the runs.
  testing::GraphBuilder graph("pipeline-1", "Ten steps");
  graph.trigger("s0");
  for (int i = 1; i < kSteps; ++i) {
    const std::string id = "s" + std::to_string(i);
    if (i == kSteps - 1) {
      graph.node(id, "test.ask", Json::object(), NodeKind::approval);
    } else {
      graph.node(id, "test.pass");
    }
    graph.edge("s" + std::to_string(i - 1), id);
  }
  Parked state;
  state.workflow = graph.build();
  state.run.id = run_id;
  state.run.workflow_id = state.workflow.id;
  state.run.trigger_node_id = "s0";
  state.run.started_at = now;
  state.run.status = RunStatus::waiting;
  // The item gives the state a realistic weight. It is held 20 times, as input and output of nine
  // logs, once as delivered and once as the trigger's output, which makes 8,000 characters of body
  // alone.
  const Json item = {{"subject", "Quarterly numbers"}, {"from", "ann@example.com"}, {"body", std::string(400, 'x')}};
  // Logs and done cover s0 to s8 only. s9 gets no log, because it is the step the run is still
  // waiting on.
  for (int i = 0; i < kSteps - 1; ++i) {
    StepLog log;
    log.node_id = "s" + std::to_string(i);
    log.type_id = i == 0 ? "test.trigger" : "test.pass";
    log.name = "Step";
    log.status = StepStatus::succeeded;
    log.started_at = now;
    log.finished_at = now;
    log.input = item;
    log.output = item;
    state.run.steps.push_back(std::move(log));
    state.done.insert("s" + std::to_string(i));
  }
  const std::string last = "s" + std::to_string(kSteps - 1);
  state.waiting_on[last] = 0;
  state.ready.push_back(last);
  state.delivered[last].push_back(MarkedValue{item, 0});
  state.trigger_out = MarkedValue{item, 0};
  return state;
}

int run() {
  bench::BenchDatabase database;
  if (!database.opened) {
    std::fprintf(stderr, "parking_bench: %s\n", database.opened.error().c_str());
    return 1;
  }
  testing::FakeClock clock;
  auto store = PipelinesStore::open(std::move(database.opened->db), HistoryKey{random_bytes(32)});
  PipelinesRunStore runs(store, nullptr, clock);
  {
    // The access is given back at the end of this block, before the run store works on the same
    // store.
    auto access = store->access();
    (void)save_workflow(access->db(), ten_step_run("x", 0).workflow);
  }

  // Each run is recorded before its state is parked, and none of this set-up is timed.
  for (int i = 0; i < kParkedRuns; ++i) {
    Parked state = ten_step_run("parked-" + std::to_string(i), clock.now_ms());
    runs.record_run(state.run);
    runs.park_run(state);
  }
  auto start = Steady::now();
  ReadStates read;
  {
    auto access = store->access();
    // The first pass reads the states while it holds the access. The second is handed the store
    // itself, so it runs after the block has released the access and takes the states over by
    // move.
    read = close_interrupted_runs(access->db(), access->key(), clock.now_ms());
  }
  const RecoveredRuns recovered = recover_parked_runs(*store, *testing::fake_kinds(), clock.now_ms(), std::move(read));
  const double recovery = ms_since(start);
  // The count is printed but not checked. The time stands for 1,000 runs only when the count says
  // 1000.
  std::printf("recovery of %zu parked runs: %.1f ms (target under 1000 ms)\n", recovered.runs.size(), recovery);

  {
    // Rows left here would be listed again in each round below, and the loop would then time up to
    // 1,000 foreign rows instead of one.
    auto access = store->access();  // the recovered runs would have gone on
    (void)access->db().exec("DELETE FROM parked_runs");
  }
  // Built once outside the timer, so the rounds measure the store's work and not the making of the
  // state.
  const Parked state = ten_step_run("bench-run", clock.now_ms());
  runs.record_run(state.run);
  std::size_t read_back = 0;
  start = Steady::now();
  for (int round = 0; round < kRounds; ++round) {
    runs.park_run(state);
    {
      auto access = store->access();
      // The whole table is listed, and a row's state is decoded with the key only when its run id
      // matches.
      auto rows = list_parked_runs(access->db());
      if (rows) {
        for (const auto& row : *rows) {
          if (row.run_id == state.run.id && read_parked_run(access->key(), row.state)) ++read_back;
        }
      }
    }
    // Leaves the table without this run's row, so the next round parks it anew.
    runs.remove_parked_run(state.run.id);
  }
  const double per_step = ms_since(start) / kRounds;
  // Each round has to read its own state back exactly once, so a failed listing or decoding shows
  // up as a count below 2000 and no figure is printed.
  if (read_back != kRounds) {
    std::fprintf(stderr, "parking_bench: read back %zu of %d states\n", read_back, kRounds);
    return 1;
  }
  std::printf("park and resume: %.3f ms per waiting step\n", per_step);
  return 0;
}

}  // namespace
}  // namespace vantrel

int main() { return vantrel::run(); }
