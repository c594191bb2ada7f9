// Runs of a ten-step pipeline whose steps do nothing, recorded into run
// history as the engine always does: what is measured is the engine itself
// (walking the graph, masking, the run record saved after every change).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "bench_database.hpp"
#include "pipelines/engine/executor.hpp"
#include "pipelines/engine/host.hpp"
#include "pipelines/engine/loop_guard.hpp"
#include "pipelines/nodes/catalogue.hpp"
#include "pipelines/store.hpp"

namespace {

using namespace vantrel;

constexpr int kSteps = 10;  // the trigger and nine actions
double g_ms_per_step = 0;
double g_runs_per_second = 0;

std::expected<StepOutput, nodes::StepError> pass_on(RunContext&, const Json&, const Json& input) {
  return StepOutput{StepOutput::Output{input}};
}

std::shared_ptr<const nodes::NodeCatalogue> bench_kinds() {
  auto catalogue = std::make_shared<nodes::NodeCatalogue>();
  auto trigger = nodes::build_node_spec("bench.trigger", "New message", NodeKind::trigger);
  trigger.run = pass_on;
  trigger.listens = false;
  catalogue->types.push_back(std::move(trigger));
  auto step = nodes::build_node_spec("bench.step", "Tidy the message", NodeKind::action);
  step.run = pass_on;
  catalogue->types.push_back(std::move(step));
  return catalogue;
}

Workflow ten_step_pipeline() {
  Workflow w;
  w.id = "0123456789abcdef0123456789abcdef";
  w.name = "Bench";
  for (int i = 0; i < kSteps; ++i) {
    Node n;
    n.id = fmt::format("n{}", i);
    n.kind = i == 0 ? NodeKind::trigger : NodeKind::action;
    n.type_id = i == 0 ? "bench.trigger" : "bench.step";
    n.config = Json{{"retries", 2}, {"template", "{{subject}}"}};
    if (i > 0) w.edges.push_back(Edge{fmt::format("e{}", i), fmt::format("n{}", i - 1), "out", n.id, "in"});
    w.nodes.push_back(std::move(n));
  }
  return w;
}

void BM_RunTenStepPipeline(benchmark::State& state) {
  bench::BenchDatabase database;
  if (!database.opened) {
    state.SkipWithError(database.opened.error().c_str());
    return;
  }
  auto store = PipelinesStore::open(std::move(database.opened->db), HistoryKey{random_bytes(32)});
  auto clock = std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &system_clock());
  EngineHandles handles{std::make_shared<PipelineHost>(store, *clock),
                        std::make_shared<PipelinesRunStore>(store, nullptr, *clock),
                        bench_kinds(),
                        std::make_shared<TurnTable>(),
                        std::make_shared<LoopGuard>(),
                        clock,
                        nullptr};
  const Workflow pipeline = ten_step_pipeline();
  const Json item = {{"from", "team@example.com"}, {"subject", "Weekly digest"}, {"body", std::string(600, 'x')}};

  std::int64_t runs = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto ticket = handles.turns->take_ticket(pipeline.id);
    run_pipeline(RunStartRequest{RunTurn(pipeline.id, handles.turns, ticket.number), pipeline, "n0", item, handles});
    ++runs;
  }
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  g_ms_per_step = elapsed.count() / static_cast<double>(runs * kSteps);
  g_runs_per_second = static_cast<double>(runs) / (elapsed.count() / 1000.0);
  state.counters["runs/s"] = benchmark::Counter(static_cast<double>(runs), benchmark::Counter::kIsRate);
  state.counters["ms/step"] = g_ms_per_step;
}
BENCHMARK(BM_RunTenStepPipeline)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("runs per second: %.1f\n", g_runs_per_second);
  std::printf("engine overhead: %.3f ms per step\n", g_ms_per_step);
  return 0;
}
