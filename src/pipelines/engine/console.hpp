// The run console: the short per-pipeline log the pipeline page shows beside
// the graph. Every part of the engine with something to tell the user about
// a pipeline adds a line; each line goes to the page at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "pipelines/store/run_record.hpp"

namespace vantrel {

class Clock;

inline constexpr char kConsoleEvent[] = "pipelines_console";
inline constexpr char kConsoleThreadName[] = "pipelines-console";
inline constexpr char kStillRunning[] = "{} is still running after {}";
inline constexpr std::size_t kConsoleLinesPerPipeline = 1000;
inline constexpr std::uint64_t kStallEveryMs = 30'000;
inline constexpr std::uint64_t kConsoleTickMs = 5'000;

enum class ConsoleLevel { info, ok, wait, approval, stall, error };
std::string_view console_level_name(ConsoleLevel level);

struct ConsoleLine {
  std::uint64_t seq = 0;
  std::string workflow_id;
  std::uint64_t at = 0;
  ConsoleLevel level = ConsoleLevel::info;
  std::string text;
  std::optional<std::string> node_id;
  std::optional<std::string> run_id;

  friend bool operator==(const ConsoleLine&, const ConsoleLine&) = default;
};

// One step of a watched run, as the stall lines need it.
struct StepWatch {
  std::string node_id;
  std::optional<std::uint64_t> finished_at;
  std::optional<std::uint64_t> last_stall;
  std::string label;
  std::uint64_t started_at = 0;
  std::uint32_t attempt = 0;
  // While set the step waits for the user and gets no stall line.
  bool awaiting_approval = false;
  StepStatus status = StepStatus::running;
  // When the service said to try again, at the last report.
  std::optional<std::uint64_t> retry_at;
};

// A run the console watches for steps that take long, kept up to date from
// the run records the page is sent.
struct RunWatch {
  std::string workflow_id;
  std::vector<StepWatch> steps;  // in the record's order
};

using ConsoleEmit = std::function<void(const ConsoleLine& line)>;

class RunConsole {
 public:
  struct State {
    std::map<std::string, std::deque<ConsoleLine>, std::less<>> lines;  // oldest first
    std::map<std::string, RunWatch, std::less<>> watched;                // by run id
    std::uint64_t counter = 0;
  };
  // What the ticker waits on: released with the console, so the ticker ends
  // at once instead of after its sleep.
  struct TickerWake {
    std::mutex mutex;
    std::condition_variable changed;
    bool console_gone = false;
  };

  explicit RunConsole(ConsoleEmit emit) : emit_(std::move(emit)) {}
  ~RunConsole();
  RunConsole(const RunConsole&) = delete;
  RunConsole& operator=(const RunConsole&) = delete;

  Guarded<State>& state() { return state_; }
  const ConsoleEmit& emit() const { return emit_; }
  const std::shared_ptr<TickerWake>& ticker_wake() const { return wake_; }

 private:
  ConsoleEmit emit_;
  Guarded<State> state_;
  std::shared_ptr<TickerWake> wake_ = std::make_shared<TickerWake>();
};

// Stores the line, numbered, then hands it to the page outside the lock. A
// poisoned console drops it without a word.
void push_console_entry(RunConsole& console, std::string_view workflow_id, ConsoleLevel level,
                        std::optional<std::string> node_id, std::optional<std::string> run_id, std::string text,
                        std::uint64_t at);
// A copy of the pipeline's lines, oldest first; empty when it has none.
std::vector<ConsoleLine> console_entries_for(RunConsole& console, std::string_view workflow_id);

// "1 min 30 s" and the like: whole seconds rounded up, the largest units.
std::string duration_text(std::uint64_t ms);

OrderedJson console_line_json(const ConsoleLine& line);

// One pass of the ticker at `now`: marks and then adds the stall lines.
void add_stall_lines(RunConsole& console, std::uint64_t now);
// Body of the "pipelines-console" thread: a pass every 5 s of the clock's
// time until the console is released.
void console_ticker(std::weak_ptr<RunConsole> console, std::shared_ptr<Clock> clock);

}  // namespace vantrel
