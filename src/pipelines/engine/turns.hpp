// Runs of one pipeline go one at a time, in the order they were asked for:
// each run takes a numbered turn when it is started and waits for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>  // Json members need the full type

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel {

struct EngineHandles;
namespace nodes {
struct NodeCatalogue;
}

inline constexpr char kRunWaitsForOne[] = "A run starts when the one before it finishes";
inline constexpr char kRunWaitsForMany[] = "A run starts when the {} before it finish";
inline constexpr char kRunNowLine[] = "Run now: starting {} once";
inline constexpr char kRunAgainLine[] = "Run again: starting {} with an earlier run's event";
inline constexpr char kTheTrigger[] = "The trigger";
inline constexpr char kRunThreadName[] = "pipelines-run";

struct Turn {
  std::uint64_t issued = 0;
  std::uint64_t finished = 0;

  friend bool operator==(const Turn&, const Turn&) = default;
};

class TurnTable {
 public:
  struct Ticket {
    std::uint64_t number = 0;
    std::uint64_t ahead = 0;  // runs of the pipeline not yet finished before it
  };

  Ticket take_ticket(std::string_view pipeline_id);
  // Blocks while an earlier turn of the pipeline has not been given up.
  void wait_for_turn(std::string_view pipeline_id, std::uint64_t ticket);
  // One turn of the pipeline given up; the entry goes once all are.
  void finish_turn(std::string_view pipeline_id);
  std::optional<Turn> entry(std::string_view pipeline_id);

 private:
  Guarded<std::map<std::string, Turn, std::less<>>> turns_;
  std::condition_variable changed_;
};

// A run's place in its pipeline's order, given up exactly once: by the run,
// or when it is dropped (a run thread that never ran holds nobody up).
class RunTurn {
 public:
  RunTurn(std::string pipeline_id, std::shared_ptr<TurnTable> table, std::uint64_t ticket)
      : pipeline_id_(std::move(pipeline_id)), table_(std::move(table)), ticket_(ticket) {}
  RunTurn(RunTurn&& other) noexcept = default;
  RunTurn& operator=(RunTurn&&) = delete;
  ~RunTurn() { release(); }

  void wait() const;
  // Idempotent: only the first call gives the turn up.
  void release();

 private:
  std::string pipeline_id_;
  std::shared_ptr<TurnTable> table_;
  std::uint64_t ticket_;
};

// The name of the trigger's kind, else "The trigger".
std::string trigger_display_name(const nodes::NodeCatalogue& catalogue, const Workflow& workflow,
                                 std::string_view node_id);

// Hands out a turn and starts the run on a thread of its own; never blocks on other runs.
void start_run(const EngineHandles& handles, Workflow workflow, std::string trigger_node_id, Json trigger_output);
// Starts one run for each trigger of the pipeline, in node order.
void run_now(const EngineHandles& handles, const Workflow& workflow);
// Starts a run with an earlier run's event.
void run_again(const EngineHandles& handles, Workflow workflow, std::string trigger_node_id, Json trigger_output);

}  // namespace vantrel
