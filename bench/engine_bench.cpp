// Runs of a ten-step pipeline whose steps do nothing, on the whole path a run
// takes in the program: walking the graph, masking, the run record sealed and
// saved as each step starts and as the run ends, then written to JSON and
// posted to the main loop as the "pipelines_run" event. What is measured is the engine's own cost per
// step: the wall time, and the CPU time of the thread that runs the steps, which
// a loaded machine leaves as it is where it stretches the wall time; the budget
// holds to the CPU figure. The same runs again with the program's own
// listener, which writes the run console's lines before the record, and
// what a run's own thread costs are printed beside it, and one bare WAL
// commit of a small row in the same database, so the figures can be compared
// on any machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <time.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/thread.hpp"
#include "bench_database.hpp"
#include "pipelines/engine/console_lines.hpp"
#include "pipelines/engine/executor.hpp"
#include "pipelines/engine/loop_guard.hpp"
#include "pipelines/engine/turns.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/store/cursors.hpp"
#include "pipelines/store/run_announce.hpp"
#include "pipelines/store/store.hpp"
#include "platform/events.hpp"

namespace {

using namespace vantrel;

constexpr int kSteps = 10;  // the trigger and nine actions
constexpr int kCommits = 2000;
constexpr int kThreads = 2000;
struct Figures {
  double ms_per_step = 0;
  double cpu_ms_per_step = 0;
  double process_cpu_ms_per_step = 0;
  double runs_per_second = 0;
};
// [0]: the record sent to the page after each save; [1]: the run console's
// lines written first, as the program's own listener does.
Figures g_figures[2];
double g_ms_per_commit = 0;
double g_thread_ms = 0;
double g_thread_cpu_ms = 0;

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

// The desktop's main loop as an event reaches it: the name checked, the
// payload moved into a task, the task queued for the loop's thread, which
// finds no window to deliver it to.
class MainLoop {
 public:
  MainLoop() : thread_([this] { drain(); }) {}
  ~MainLoop() {
    post({});
    thread_.join();
  }
  void emit_raw(std::string_view event, RawJson payload) {
    if (!platform::valid_event_name(event)) return;
    post([event = std::string(event), text = std::move(payload.text)] { benchmark::DoNotOptimize(text.size()); });
  }

 private:
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    wake_.notify_one();
  }
  void drain() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      if (!task) return;
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

double wall_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double cpu_ms(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void BM_RunTenStepPipeline(benchmark::State& state) {
  bench::BenchDatabase database;
  if (!database.opened) {
    state.SkipWithError(database.opened.error().c_str());
    return;
  }
  auto store = PipelinesStore::open(std::move(database.opened->db), HistoryKey{random_bytes(32)});
  auto clock = shared_system_clock();
  MainLoop main_loop;
  const bool with_console = state.range(0) == 1;
  RawEventSender send = [&](std::string_view event, RawJson payload) { main_loop.emit_raw(event, std::move(payload)); };
  RunSavedListener announce = with_console
                                  ? console_run_listener(std::make_shared<RunConsole>([](const ConsoleLine&) {}), send)
                                  : run_announcer(send);
  EngineHandles handles{std::make_shared<PipelineHost>(store, *clock),
                        std::make_shared<PipelinesRunStore>(store, announce, *clock),
                        bench_kinds(),
                        std::make_shared<TurnTable>(),
                        std::make_shared<LoopGuard>(),
                        clock,
                        nullptr,
                        nullptr};
  const Workflow pipeline = ten_step_pipeline();
  const Json item = {{"from", "team@example.com"}, {"subject", "Weekly digest"}, {"body", std::string(600, 'x')}};

  std::int64_t runs = 0;
  const auto start = std::chrono::steady_clock::now();
  const double thread_start = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
  const double process_start = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) {
    const auto ticket = handles.turns->take_ticket(pipeline.id);
    run_pipeline(RunStartRequest{RunTurn(pipeline.id, handles.turns, ticket.number), pipeline, "n0", item, handles});
    ++runs;
  }
  const double elapsed_ms = wall_ms_since(start);
  const auto steps = static_cast<double>(runs * kSteps);
  Figures& figures = g_figures[with_console ? 1 : 0];
  figures.cpu_ms_per_step = (cpu_ms(CLOCK_THREAD_CPUTIME_ID) - thread_start) / steps;
  figures.process_cpu_ms_per_step = (cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - process_start) / steps;
  figures.ms_per_step = elapsed_ms / steps;
  figures.runs_per_second = static_cast<double>(runs) / (elapsed_ms / 1000.0);
  state.counters["runs/s"] = figures.runs_per_second;
  state.counters["ms/step"] = figures.ms_per_step;
  state.counters["cpu ms/step"] = figures.cpu_ms_per_step;
  if (with_console) return;

  // One small row per transaction in the same file, settings and lock.
  auto access = store->access();
  if (!access) return;
  const auto commits = std::chrono::steady_clock::now();
  for (int i = 0; i < kCommits; ++i) {
    auto tx = sql::Transaction::begin(access->db());
    if (!tx || !put_cursor(access->db(), "bench/commit", fmt::format("{}", i), 1) || !tx->commit()) {
      state.SkipWithError("a commit failed");
      return;
    }
  }
  g_ms_per_commit = wall_ms_since(commits) / kCommits;
}

// What each run costs the program beside its steps and is left out above:
// the run's own thread, started as start_run starts it, here waited for.
void measure_run_thread() {
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
  for (int i = 0; i < kThreads; ++i) {
    auto thread = spawn_named(kRunThreadName, [] {});
    if (!thread) return;
    thread->join();
  }
  g_thread_cpu_ms = (cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu_start) / kThreads;
  g_thread_ms = wall_ms_since(start) / kThreads;
}

BENCHMARK(BM_RunTenStepPipeline)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  measure_run_thread();
  std::printf("runs per second: %.1f\n", g_figures[0].runs_per_second);
  std::printf("a run's own thread: %.4f ms wall, CPU %.4f ms\n", g_thread_ms, g_thread_cpu_ms);
  std::printf("one WAL commit: %.3f ms\n", g_ms_per_commit);
  // The process's CPU adds the main loop's thread, which takes the events.
  const Figures& console = g_figures[1];
  std::printf("with the run console's lines: %.4f ms per step wall, CPU %.4f ms (the process's %.4f ms)\n",
              console.ms_per_step, console.cpu_ms_per_step, console.process_cpu_ms_per_step);
  const Figures& bare = g_figures[0];
  std::printf("engine overhead: %.4f ms per step wall, CPU %.4f ms (the process's %.4f ms)\n", bare.ms_per_step,
              bare.cpu_ms_per_step, bare.process_cpu_ms_per_step);
  return 0;
}
