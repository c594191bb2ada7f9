// The run console's share of every report of a run: four runs of twenty
// steps on four threads, each reported forty times through the run-saved
// listener start-up installs (console lines, then the record written for
// "pipelines_run"), into an event sink that drops what it is handed. The
// figure is the mean time one report takes on its run's thread, locks
// included. Last line: "console: <x> µs per run report".
#include <barrier>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/engine/console_lines.hpp"

namespace vantrel {
namespace {

constexpr int kRuns = 4;
constexpr int kSteps = 20;
constexpr int kReports = 40;
constexpr int kRounds = 200;

RunRecord bench_run(int round, int thread) {
  RunRecord run;
  run.id = fmt::format("run-{}-{}", round, thread);
  run.workflow_id = fmt::format("pipeline-{}", thread);
  run.trigger_node_id = "step-0";
  run.started_at = 1'700'000'000'000;
  for (int s = 0; s < kSteps; ++s) {
    StepLog step;
    step.node_id = fmt::format("step-{}", s);
    step.type_id = "local.files.write";
    step.name = fmt::format("Write report {}", s);
    step.started_at = run.started_at + s * 100;
    step.attempts = 1;
    step.input = Json{{"path", "/home/user/report.txt"}, {"text", "Monthly figures"}};
    run.steps.push_back(std::move(step));
  }
  return run;
}

// Report k moves step k / 2 along: started, then done; the last one ends the run.
void advance(RunRecord& run, int report) {
  StepLog& step = run.steps[report / 2];
  if (report % 2 == 0) {
    step.status = StepStatus::running;
  } else {
    step.status = StepStatus::succeeded;
    step.finished_at = step.started_at + 1234;
    step.output = Json{{"written", true}};
  }
  if (report == kReports - 1) {
    run.status = RunStatus::succeeded;
    run.finished_at = run.started_at + 60'000;
  }
}

}  // namespace
}  // namespace vantrel

int main() {
  using namespace vantrel;
  auto console = std::make_shared<RunConsole>([](const ConsoleLine&) {});
  const RunSavedListener listener = console_run_listener(console, [](std::string_view, RawJson) {});
  std::vector<double> spent(kRuns, 0.0);
  std::barrier start(kRuns);
  std::vector<std::thread> threads;
  for (int t = 0; t < kRuns; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        RunRecord run = bench_run(round, t);
        start.arrive_and_wait();
        const auto began = std::chrono::steady_clock::now();
        for (int report = 0; report < kReports; ++report) {
          advance(run, report);
          listener(run);
        }
        spent[t] += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  double total = 0;
  for (double s : spent) total += s;
  const double reports = double(kRuns) * kRounds * kReports;
  std::printf("runs: %d of %d steps on %d threads, %d reports each, %d rounds\n", kRuns, kSteps, kRuns, kReports,
              kRounds);
  std::printf("console: %.2f µs per run report\n", total / reports);
  return 0;
}
