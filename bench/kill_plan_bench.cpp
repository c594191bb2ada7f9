// A kill plan's scan and build with at least 500 processes alive: the
// process table and session units from /proc, the unit and autostart folders
// (systemctl's unit list included), and the plan of an app of 500 sleeping
// processes, each a root of its own. Starts sleepers
// of its own and ends them by pid. Before the figure, the time `ps` takes to
// list the same facts, for scale. The last line is the figure (the median):
//   kill plan: <x> ms for 500 processes
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "actions/kill/kill_plan.hpp"
#include "platform/run_program.hpp"
#include "sleepers.hpp"

namespace {

constexpr std::size_t kProcesses = 500;
constexpr int kRounds = 15;

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  using namespace vantrel;
  using namespace vantrel::actions::kill;
  std::vector<pid_t> sleepers;
  for (std::size_t i = 0; i < kProcesses; ++i) {
    pid_t pid = bench::start_sleeper();
    if (pid < 0) break;
    sleepers.push_back(pid);
  }
  ::usleep(300'000);
  const char* home_env = std::getenv("HOME");
  const std::optional<std::string> home = home_env && *home_env ? std::optional<std::string>(home_env) : std::nullopt;

  std::vector<double> ps_times;
  for (int i = 0; i < kRounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto listed = platform::run_program("/usr/bin/ps", {"-eo", "pid,ppid,uid,lstart,comm,cgroup"});
    ps_times.push_back(ms_since(start));
    if (!listed) {
      std::printf("ps didn't run: %s\n", listed.error().c_str());
      break;
    }
  }

  std::vector<double> times;
  std::size_t processes = 0;
  std::size_t planned = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    LaunchdScan scan = scan_home_launchd_jobs(home, system_process_source());
    collectors::AppEntry app;
    app.id = "bench";
    app.name = "Bench";
    const auto own = static_cast<std::uint32_t>(::getpid());
    for (pid_t pid : sleepers) {
      collectors::ProcessRow row;
      row.pid = static_cast<std::uint32_t>(pid);
      row.name = "sleep";
      row.parent_pid = own;
      app.processes.push_back(row);
    }
    std::vector<collectors::AppEntry> apps{app};
    const ProcessSource source = system_process_source();
    std::vector<std::uint32_t> pids;
    for (pid_t pid : sleepers) pids.push_back(static_cast<std::uint32_t>(pid));
    auto plan = build_kill_plan(apps, {"bench", "Bench", pids}, scan, home, "k0-0",
                                {source.control, own, source.own_uid, std::chrono::steady_clock::now()});
    times.push_back(ms_since(start));
    processes = scan.processes.size();
    planned = plan ? plan->processes.size() : 0;
  }

  bench::end_sleepers(sleepers);
  std::printf("processes: %zu (%zu started here), planned: %zu, rounds: %d\n", processes, sleepers.size(), planned,
              kRounds);
  std::printf("ps -eo pid,ppid,uid,lstart,comm,cgroup: %.2f ms\n", median(ps_times));
  std::printf("kill plan: %.2f ms for %zu processes\n", median(times), kProcesses);
  return processes >= kProcesses && planned == sleepers.size() ? 0 : 1;
}
