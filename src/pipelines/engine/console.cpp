/*
 * Numbers each line and stores it in a capped queue per pipeline, then hands a copy to the emit
 * callback. A ticker thread scans the watched runs through add_stall_lines and reports slow steps
 * by the same push_console_entry route. It holds the console only weakly, and the destructor ends
 * its wait through the shared TickerWake.
 */
#include "pipelines/engine/console.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"

namespace vantrel {
namespace {

// Zero when `then` lies ahead, as after a clock set back; the unsigned subtraction would wrap to a
// huge age.
std::uint64_t ms_since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

struct StallLine {
  std::string workflow_id, node_id, run_id, text;
};

}  // namespace

std::string_view console_level_name(ConsoleLevel level) {
  switch (level) {
    case ConsoleLevel::info: return "info";
    case ConsoleLevel::ok: return "ok";
    case ConsoleLevel::wait: return "wait";
    case ConsoleLevel::approval: return "approval";
    case ConsoleLevel::stall: return "stall";
    case ConsoleLevel::error: return "error";
  }
  return "info";
}

RunConsole::~RunConsole() {
  {
    // Setting the flag under the mutex keeps the ticker from testing it, missing the notify and
    // sleeping on.
    std::lock_guard lock(wake_->mutex);
    wake_->console_gone = true;
  }
  wake_->changed.notify_all();
}

void push_console_entry(RunConsole& console, std::string_view workflow_id, ConsoleLevel level,
                        std::optional<std::string> node_id, std::optional<std::string> run_id, std::string text,
                        std::uint64_t at) {
  ConsoleLine copy;
  {
    auto state = console.state().lock();
    if (state.poisoned()) return;
    // One counter serves all pipelines, so a single pipeline's numbers rise but may have gaps.
    ConsoleLine line{++state->counter, std::string(workflow_id), at,
                     level,            std::move(text),          std::move(node_id),
                     std::move(run_id)};
    auto it = state->lines.find(workflow_id);
    if (it == state->lines.end()) it = state->lines.emplace(std::string(workflow_id), std::deque<ConsoleLine>{}).first;
    it->second.push_back(line);
    while (it->second.size() > kConsoleLinesPerPipeline) it->second.pop_front();
    copy = std::move(line);
  }
  // Runs after the lock is released, so the callback may read the console; with several threads,
  // lines can arrive out of `seq` order.
  if (console.emit()) console.emit()(copy);
}

std::vector<ConsoleLine> console_entries_for(RunConsole& console, std::string_view workflow_id) {
  auto state = console.state().lock();
  if (state.poisoned()) return {};
  auto it = state->lines.find(workflow_id);
  if (it == state->lines.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::string duration_text(std::uint64_t ms) {
  // 60 001 ms gives 61 s, so "1 min 1 s".
  const std::uint64_t s = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) {
    const std::uint64_t m = s / 60, r = s % 60;
    return r == 0 ? fmt::format("{} min", m) : fmt::format("{} min {} s", m, r);
  }
  const std::uint64_t h = s / 3600, rest = s % 3600;
  // Seconds are dropped from an hour on: 7 325 s leaves 125, so "2 h 2 min".
  return rest < 60 ? fmt::format("{} h", h) : fmt::format("{} h {} min", h, rest / 60);
}

OrderedJson console_line_json(const ConsoleLine& line) {
  OrderedJson out = OrderedJson::object();
  out["seq"] = line.seq;
  out["workflowId"] = line.workflow_id;
  out["at"] = line.at;
  out["level"] = console_level_name(line.level);
  out["text"] = line.text;
  if (line.node_id) out["nodeId"] = *line.node_id;
  if (line.run_id) out["runId"] = *line.run_id;
  return out;
}

void add_stall_lines(RunConsole& console, std::uint64_t now) {
  std::vector<StallLine> found;
  {
    auto state = console.state().lock();
    if (state.poisoned()) return;
    for (auto& [run_id, run] : state->watched) {
      for (auto& step : run.steps) {
        if (step.finished_at || step.status != StepStatus::running || step.awaiting_approval) continue;
        // Counts from the last stall line, or from the start before the first; the text below
        // gives the whole time since the start.
        if (ms_since(now, step.last_stall.value_or(step.started_at)) < kStallEveryMs) continue;
        step.last_stall = now;
        found.push_back({run.workflow_id, step.node_id, run_id,
                         fmt::format(kStillRunning, step.label, duration_text(ms_since(now, step.started_at)))});
      }
    }
  }
  for (auto& line : found) {
    push_console_entry(console, line.workflow_id, ConsoleLevel::stall, std::move(line.node_id),
                       std::move(line.run_id), std::move(line.text), now);
  }
}

void console_ticker(std::weak_ptr<RunConsole> weak, std::shared_ptr<Clock> clock) {
  std::shared_ptr<RunConsole::TickerWake> wake;
  for (;;) {
    {
      // This may become the last reference, and the destructor then runs here at the end of the
      // block. It locks `wake->mutex`, so that mutex must be taken only afterwards.
      auto console = weak.lock();
      if (!console) return;
      if (!wake) wake = console->ticker_wake();
      add_stall_lines(*console, clock->now_ms());
    }
    std::unique_lock lock(wake->mutex);
    if (clock->wait_for(lock, wake->changed, std::chrono::milliseconds(kConsoleTickMs),
                        [&] { return wake->console_gone; })) {
      return;
    }
  }
}

}  // namespace vantrel
