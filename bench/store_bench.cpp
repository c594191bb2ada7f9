// Saving runs of ten steps with their values sealed, as the executor does
// after every change of a run, with a trigger's cursor read between saves as
// the program does. Rates are in wall time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "bench_database.hpp"
#include "pipelines/store/cursors.hpp"
#include "pipelines/store/run_record.hpp"
#include "pipelines/store/store.hpp"

namespace {

using namespace vantrel;

// Carries the figure from the benchmark function to main. The library may call the function
// several times with growing iteration counts, so the last call's value stays. It remains 0 if the
// benchmark is skipped.
double g_ms_per_save = 0;

// n sets the id, as 32 hex digits, and moves the start by n milliseconds, so each n gives a
// different record. Step i starts 100 * i ms into the run and takes 90: the last ends at 990 ms,
// within the run's 1,200.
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
  sql::Database& db = database.opened->db;
  const HistoryKey key{random_bytes(32)};
  // Stored ahead of the loop so that the reads there have a cursor to find.
  if (!put_cursor(db, "gmail/p/t/acct", std::string("18c2f4e9a1b7"), 1)) {
    state.SkipWithError("no cursor");
    return;
  }
  int n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto cursor = get_cursor(db, "gmail/p/t/acct");
    benchmark::DoNotOptimize(cursor);
    // Building the record happens inside the timed loop, so the figure includes it. n rises with
    // every save and afterwards serves as the number of saves.
    auto saved = save_run(db, &key, ten_step_run(n++));
    if (!saved) state.SkipWithError(saved.error().c_str());
  }
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  g_ms_per_save = elapsed_ms / n;
  // The inverse of the figure above: 0.5 ms per save would be 2,000 runs a second.
  state.counters["runs/s"] = n / (elapsed_ms / 1000.0);
}
// By default the library goes by CPU time, which would leave out time spent waiting for the disk.
BENCHMARK(BM_SaveTenStepRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has taken the library's own flags out of argv, so whatever is left is unknown and
  // ends the program.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Printed after the library's report so that it is the last line, which is why there is a main
  // of its own here.
  std::printf("run save: %.3f ms per ten-step run\n", g_ms_per_save);
  return 0;
}
