// The scheduler's timetable with 1,000 switched-on triggers: how long a
// fresh build takes, how often the thread wakes over a day, and what a Reload
// costs when nothing changed (what every save of another pipeline triggers).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipelines/engine/loop_guard.hpp"
#include "pipelines/engine/scheduler.hpp"
#include "pipelines/engine/turns.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/store/store.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_kinds.hpp"

namespace vantrel {
namespace {

using Steady = std::chrono::steady_clock;
constexpr int kTriggers = 1000;
constexpr std::uint64_t kDayMs = 86'400'000;

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Every minute to every five minutes, so no wait reaches the 300 s cap.
std::uint64_t interval_of(int i) { return 60'000 * static_cast<std::uint64_t>(1 + i % 5); }

// Trigger i polls every 1 + i % 5 minutes, so each of the five intervals has 200 triggers: number
// 0 polls every minute, number 4 every five, number 5 every minute again.
std::vector<Workflow> switched_on_pipelines() {
  std::vector<Workflow> list;
  for (int i = 0; i < kTriggers; ++i) {
    list.push_back(testing::GraphBuilder("pipeline-" + std::to_string(i))
                       .node("trigger", "test.poll", {{"intervalMs", interval_of(i)}}, NodeKind::trigger)
                       .node("act", "test.pass")
                       .edge("trigger", "act")
                       .build());
  }
  return list;
}

// Copies the list, because each message is moved into the scheduler and the same list is needed
// again for every round.
SchedulerMessage reload_of(const std::vector<Workflow>& list) {
  return SchedulerMessage{SchedulerMessage::Reload{list}};
}

int run() {
  auto clock = std::make_shared<testing::FakeClock>();
  EngineHandles handles;
  handles.host = std::make_shared<PipelineHost>(PipelinesStore::unavailable("benchmark"), *clock);
  handles.catalogue = testing::fake_kinds();
  handles.turns = std::make_shared<TurnTable>();
  handles.loop_guard = std::make_shared<LoopGuard>();
  handles.clock = clock;
  // Lines go out as the page would be sent them.
  std::size_t sent_bytes = 0;
  // Both callbacks turn what they get into JSON text and add its length to sent_bytes, so that
  // cost is paid here too. The total also decides the exit code at the end.
  handles.console = std::make_shared<RunConsole>(
      [&](const ConsoleLine& line) { sent_bytes += console_line_json(line).dump().size(); });
  handles.health = std::make_shared<TriggerHealthTable>(
      [&](const std::vector<TriggerHealth>& list) { sent_bytes += trigger_health_json(list).dump().size(); });

  const std::vector<Workflow> list = switched_on_pipelines();
  Scheduler scheduler(handles);
  const std::uint64_t start = clock->now_ms();

  SchedulerMessage fresh = reload_of(list);
  auto began = Steady::now();
  scheduler.handle(std::move(fresh), start);
  std::printf("fresh build of %d triggers: %.3f ms\n", kTriggers, ms_since(began));

  // The wake-ups to expect. All intervals are whole minutes, so every due time falls on the
  // one-minute grid and the set merges the duplicates: 86,400,000 / 60,000 = 1,440 distinct times,
  // the last exactly a day after the start.
  std::set<std::uint64_t> due_times;
  for (int i = 0; i < kTriggers; ++i) {
    for (std::uint64_t at = start + interval_of(i); at <= start + kDayMs; at += interval_of(i)) due_times.insert(at);
  }
  std::size_t wakes = 0;
  began = Steady::now();
  // Simulated time: nothing sleeps, now jumps ahead by the wait the scheduler asks for. The count
  // is added to milliseconds as it stands.
  for (std::uint64_t now = start;;) {
    now += static_cast<std::uint64_t>(scheduler.next_wait(now).count());
    // A wake exactly at the end of the day still counts, in step with the <= that fills due_times.
    // With < on one side only, the two counts would differ by one.
    if (now > start + kDayMs) break;
    ++wakes;
    scheduler.tick(now);
  }
  std::printf("wake-ups over a day: %zu (distinct due times: %zu) in %.0f ms\n", wakes, due_times.size(),
              ms_since(began));
  // One wake may serve many triggers but must serve at least one, so the counts have to agree. A
  // wait of zero would add a wake and fail here.
  if (wakes != due_times.size()) {
    std::printf("the scheduler woke without anything due\n");
    return 1;
  }

  constexpr int kRounds = 200;
  std::vector<double> rounds;
  for (int i = 0; i < kRounds; ++i) {
    // Made before the clock starts, so copying 1,000 pipelines isn't in the figure.
    SchedulerMessage unchanged = reload_of(list);
    began = Steady::now();
    // Every round passes the same list and the same time, so no round has anything new to take in.
    scheduler.handle(std::move(unchanged), start + kDayMs);
    rounds.push_back(ms_since(began));
  }
  std::sort(rounds.begin(), rounds.end());
  // Of 200 sorted rounds this is index 100, the upper middle one, which a few slow rounds hardly
  // move.
  std::printf("timetable rebuild: %.3f ms\n", rounds[kRounds / 2]);
  // If no console line or health list was ever sent, the run counts as failed.
  return sent_bytes == 0 ? 1 : 0;
}

}  // namespace
}  // namespace vantrel

int main() { return vantrel::run(); }
