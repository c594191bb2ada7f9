// One tick of the apps collector with at least 500 processes alive: the
// process table's refresh from /proc and the process rows built from it.
// Starts sleepers of its own to reach 500 and ends them by pid. The CPU time
// of all the program's threads is printed beside the wall time. The last
// line is the figure (the median tick):
//   500-process scan: <x> ms
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "collectors/apps.hpp"
#include "platform/process_table.hpp"
#include "sleepers.hpp"

namespace {

constexpr std::size_t kProcesses = 500;
constexpr int kTicks = 60;

}  // namespace

int main() {
  using namespace vantrel;
  // Start as a desktop session starts programs: 1,024 descriptors, whatever
  // the shell running the benchmark allows.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > 1024) {
    limit.rlim_cur = 1024;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  auto table = platform::proc_process_table();
  table->refresh();
  std::vector<pid_t> sleepers;
  while (table->processes().size() + sleepers.size() < kProcesses + 20) {
    pid_t pid = bench::start_sleeper();
    if (pid < 0) break;
    sleepers.push_back(pid);
  }
  // Let every sleeper become sleep, then let the table meet them once.
  ::usleep(300'000);
  table->refresh();
  const unsigned cpus = platform::logical_cpus();
  const auto uid = ::getuid();

  std::vector<double> ticks;
  double cpu_ms = 0;
  std::size_t rows = 0;
  auto previous = std::chrono::steady_clock::now();
  for (int i = 0; i < kTicks; ++i) {
    ::usleep(20'000);
    timespec cpu_start{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_start);
    auto start = std::chrono::steady_clock::now();
    table->refresh();
    double elapsed = std::chrono::duration<double>(start - previous).count();
    previous = start;
    auto list = collectors::process_rows(table->processes(), {}, cpus, elapsed, uid);
    auto end = std::chrono::steady_clock::now();
    timespec cpu_end{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_end);
    cpu_ms += static_cast<double>(cpu_end.tv_sec - cpu_start.tv_sec) * 1e3 +
              static_cast<double>(cpu_end.tv_nsec - cpu_start.tv_nsec) / 1e6;
    rows = list.size();
    ticks.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }

  bench::end_sleepers(sleepers);

  std::sort(ticks.begin(), ticks.end());
  std::printf("processes: %zu (%zu started here), ticks: %d\n", rows, sleepers.size(), kTicks);
  std::printf("fastest %.2f ms, slowest %.2f ms\n", ticks.front(), ticks.back());
  std::printf("CPU time per tick, all threads: %.2f ms\n", cpu_ms / kTicks);
  std::printf("500-process scan: %.2f ms\n", ticks[ticks.size() / 2]);
  return rows >= kProcesses ? 0 : 1;
}
