// Saving runs of ten steps with their values sealed, as the executor does
// after every change of a run.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "bench_database.hpp"
#include "pipelines/run_record.hpp"
#include "pipelines/store.hpp"

namespace {

using namespace vantrel;

RunRecord ten_step_run(int n) {
  RunRecord run;
  run.id = fmt::format("{:032x}", n);
  run.workflow_id = "0123456789abcdef0123456789abcdef";
  run.trigger_node_id = "trigger";
  run.started_at = 1'700'000'000'000ull + static_cast<std::uint64_t>(n);
  run.finished_at = run.started_at + 1200;
  run.status = RunStatus::succeeded;
  for (int i = 0; i < 10; ++i) {
    StepLog step;
    step.node_id = fmt::format("node-{}", i);
    step.type_id = "gmail.action.send";
    step.name = "Send mail";
    step.status = StepStatus::succeeded;
    step.started_at = run.started_at + static_cast<std::uint64_t>(i) * 100;
    step.finished_at = step.started_at + 90;
    step.attempts = 1;
    step.input = Json{{"to", "team@example.com"}, {"subject", "Weekly digest"}, {"body", std::string(600, 'x')}};
    step.output = Json{{"id", "18c2f4e9a1b7"}, {"threadId", "18c2f4e9a1b7"}, {"labels", {"SENT"}}};
    run.steps.push_back(std::move(step));
  }
  return run;
}

void BM_SaveTenStepRun(benchmark::State& state) {
  bench::BenchDatabase database;
  if (!database.opened) {
    state.SkipWithError(database.opened.error().c_str());
    return;
  }
  const HistoryKey key{random_bytes(32)};
  int n = 0;
  for (auto _ : state) {
    auto saved = save_run(database.opened->db, &key, ten_step_run(n++));
    if (!saved) state.SkipWithError(saved.error().c_str());
  }
  state.counters["runs/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SaveTenStepRun)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
