// A run of a pipeline with a custom step, on the whole path a run takes in
// the program: a schedule trigger, the custom step (`return { n: 1 }`) run by
// a warm vantrel-sandbox through the host's bound slot, a canvas note beside
// them, the run saved to a real pipelines database as each step starts and
// as the run ends. The first run pays the runner's start and is not counted.
// Its last line: "custom step in a run: <x> ms" (the median of warm runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "bench_database.hpp"
#include "pipelines/engine/executor.hpp"
#include "pipelines/engine/host_bindings.hpp"
#include "pipelines/engine/loop_guard.hpp"
#include "pipelines/engine/turns.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/store/run_store.hpp"
#include "pipelines/store/store.hpp"

using namespace vantrel;

namespace {

constexpr int kRuns = 300;
constexpr int kHostStep = 12;  // the start-up step that binds the sandbox

Workflow custom_pipeline() {
  Workflow w;
  w.id = "0123456789abcdef0123456789abcdef";
  w.name = "Count";
  auto node = [&](std::string id, std::string type_id, NodeKind kind, Json config) {
    Node n;
    n.id = std::move(id);
    n.type_id = std::move(type_id);
    n.kind = kind;
    n.config = std::move(config);
    w.nodes.push_back(std::move(n));
  };
  node("every", "local.schedule.every", NodeKind::trigger, {{"every", 1}, {"unit", "minutes"}});
  node("count", "custom.script", NodeKind::action,
       {{"source", "export function run(input) { return { n: 1 } }"}, {"inputs", ""}, {"outputs", "n: number"}});
  node("note", "core.note", NodeKind::note, {{"text", "Counts once a minute."}});
  w.edges.push_back(Edge{"e1", "every", "out", "count", "in"});
  return w;
}

// The real store, with the last record of each run kept to check it.
class CheckedRunStore final : public RunStore {
 public:
  explicit CheckedRunStore(std::shared_ptr<RunStore> inner) : inner_(std::move(inner)) {}
  void record_run(const RunRecord& run) override {
    inner_->record_run(run);
    last_ = run;
  }
  void park_run(const Parked& parked) override { inner_->park_run(parked); }
  void remove_parked_run(std::string_view run_id) override { inner_->remove_parked_run(run_id); }
  const RunRecord& last() const { return last_; }

 private:
  std::shared_ptr<RunStore> inner_;
  RunRecord last_;
};

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  bench::BenchDatabase database;
  if (!database.opened) {
    std::fprintf(stderr, "no database: %s\n", database.opened.error().c_str());
    return 1;
  }
  auto store = PipelinesStore::open(std::move(database.opened->db), HistoryKey{random_bytes(32)});
  auto clock = shared_system_clock();
  auto host = std::make_shared<PipelineHost>(store, *clock);
  HostBindingContext binding;
  binding.store = store;
  binding.clock = clock;
  binding.sandbox_runner = VANTREL_SANDBOX_PROGRAM;
  bind_host_slots(*host, binding, kHostStep);
  auto runs = std::make_shared<CheckedRunStore>(std::make_shared<PipelinesRunStore>(store, nullptr, *clock));
  EngineHandles handles{host,  runs,  nodes::node_catalogue(), std::make_shared<TurnTable>(), std::make_shared<LoopGuard>(),
                        clock, nullptr, nullptr};
  const Workflow pipeline = custom_pipeline();

  auto run_once = [&]() -> bool {
    const Json item = {{"firedAt", clock->now_ms()}};
    const auto ticket = handles.turns->take_ticket(pipeline.id);
    run_pipeline(RunStartRequest{RunTurn(pipeline.id, handles.turns, ticket.number), pipeline, "every", item, handles});
    const RunRecord& run = runs->last();
    if (run.status == RunStatus::succeeded && run.steps.size() == 2 && run.steps[1].output.value("n", 0) == 1) return true;
    std::fprintf(stderr, "the run didn't go through: %s\n",
                 run.steps.empty() ? "no steps" : run.steps.back().error.value_or("no error").c_str());
    return false;
  };

  auto start = std::chrono::steady_clock::now();
  if (!run_once()) return 1;
  std::printf("cold run (runner start included): %.1f ms\n", ms_since(start));

  std::vector<double> times;
  times.reserve(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    start = std::chrono::steady_clock::now();
    if (!run_once()) return 1;
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());
  std::printf("warm runs: %d, fastest %.3f ms, slowest %.3f ms\n", kRuns, times.front(), times.back());
  std::printf("custom step in a run: %.3f ms\n", times[times.size() / 2]);
  return 0;
}
