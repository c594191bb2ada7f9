// The monitor sampler on the real /proc with at least 500 processes alive
// (sleepers it starts and ends by pid): the CPU time of all the program's
// threads over a run of ticks at the sampler's own one-second beat, hidden
// first, then in full mode (details, connections, history and the page's
// JSON). The last line is the figure:
//   sampler: <x> % of one core at 1 s
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "base/clock.hpp"
#include "collectors/sampler.hpp"
#include "sleepers.hpp"

namespace {

using namespace vantrel;

constexpr std::size_t kProcesses = 500;
constexpr int kFullTicks = 60;
constexpr int kHiddenTicks = 30;

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Figure {
  double percent = 0;
  std::size_t processes = 0;
};

// `ticks` samples at the sampler's own pace; CPU time of every thread of the
// process over wall time, in percent of one core.
Figure measure(collectors::SamplerInputs inputs, int ticks) {
  Clock& clock = system_clock();
  auto latest = inputs.states.latest;
  collectors::StatsSampler sampler(collectors::system_sampler_sources(clock, inputs.own_uid), std::move(inputs), clock);
  sampler.pass();  // the first tick settles the readers' caches
  const double cpu_start = cpu_seconds();
  const auto wall_start = std::chrono::steady_clock::now();
  for (int i = 0; i < ticks; ++i) sampler.pass();
  const double cpu = cpu_seconds() - cpu_start;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  Figure f;
  f.percent = cpu / wall * 100.0;
  f.processes = (*latest->snapshot.lock())->process_count;
  return f;
}

}  // namespace

int main() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > 1024) {
    limit.rlim_cur = 1024;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<pid_t> sleepers;
  while (platform::list_pids().size() < kProcesses + 20) {
    pid_t pid = bench::start_sleeper();
    if (pid < 0) break;
    sleepers.push_back(pid);
  }
  ::usleep(300'000);

  auto inputs = [] {
    collectors::SamplerInputs in;
    in.states.latest = std::make_shared<collectors::LatestSnapshot>();
    in.states.detail = std::make_shared<collectors::DetailApps>();
    in.states.wanted = std::make_shared<collectors::Wanted>();
    in.states.connections = std::make_shared<connections::Connections>(system_clock(), std::nullopt);
    in.own_pid = static_cast<std::uint32_t>(::getpid());
    in.own_uid = static_cast<std::uint32_t>(::getuid());
    in.checker = std::make_shared<collectors::SignatureChecker>();
    return in;
  };

  // Hidden, not paused: a tick a second with history but no page.
  auto hidden_in = inputs();
  auto background = std::make_shared<Background>(std::nullopt, BackgroundSettings{}, nullptr);
  background->window_shown.store(false);
  background->on_screen.store(false);
  background->settings.lock()->pause_this_computer = false;
  hidden_in.states.background = background;
  auto [history_to, history_from] = make_channel<history::HistoryMessage>();
  hidden_in.history = history_to;
  const Figure hidden = measure(std::move(hidden_in), kHiddenTicks);

  // Full: the window in use, the program's own app in detail, every tick to the page.
  auto full_in = inputs();
  full_in.states.detail->ids.lock()->insert("sleep");
  full_in.history = history_to;
  std::size_t emitted = 0;
  full_in.emit_tick = [&emitted](std::string json) { emitted += json.size(); };
  const Figure full = measure(std::move(full_in), kFullTicks);

  bench::end_sleepers(sleepers);
  std::size_t messages = 0;
  while (history_from.try_receive()) ++messages;

  std::printf("processes: %zu counted (%zu sleepers started here)\n", full.processes, sleepers.size());
  std::printf("full mode: %d ticks, %zu bytes of page JSON, %zu history messages\n", kFullTicks, emitted, messages);
  std::printf("hidden: %.2f %% of one core at 1 s\n", hidden.percent);
  std::printf("sampler: %.2f %% of one core at 1 s\n", full.percent);
  return full.processes >= kProcesses ? 0 : 1;
}
