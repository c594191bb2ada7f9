// One run of a pipeline, step by step, on the run's own thread: the graph is
// walked as a data flow from the trigger's item, each step's outcome is
// routed along the edges of its port, and the run is recorded as each step
// starts (with the end of the one before) and when it ends.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>  // Json members need the full type

#include "base/json.hpp"
#include "pipelines/engine/engine_handles.hpp"
#include "pipelines/engine/turns.hpp"
#include "pipelines/store/model.hpp"
#include "pipelines/store/parked_run.hpp"
#include "pipelines/store/run_store.hpp"

namespace vantrel {

struct StepEnvironment;

inline constexpr char kUnknownNodeType[] = "unknown node type {}";
inline constexpr char kDelayTypeId[] = "logic.delay";
// What the Approvals window shows for an approved step whose run was stopped.
inline constexpr char kRunStoppedOutcome[] = "The run was stopped";

// What a new run's thread carries.
struct RunStartRequest {
  RunTurn turn;
  Workflow workflow;
  std::string trigger_node_id;
  Json trigger_item;
  EngineHandles handles;
};

// The store a new run reports to: it holds the run's turn until the run
// waits, starts a delay, or ends, so the pipeline's next run may start.
class TurnHoldingStore final : public RunStore {
 public:
  TurnHoldingStore(RunStore& inner, RunTurn turn) : inner_(inner), turn_(std::move(turn)) {}

  void record_run(const RunRecord& run) override;
  void park_run(const Parked& parked) override;
  void remove_parked_run(std::string_view run_id) override;

 private:
  RunStore& inner_;
  RunTurn turn_;
};

// Body of a new run's thread.
void run_pipeline(RunStartRequest request);
// Body of a parked run's thread; no turn is involved.
void resume_run(Parked state, const EngineHandles& handles);
// The step loop over a run state it takes over; answers the final record.
RunRecord run_steps(const StepEnvironment& env, Parked state, const Json& trigger_item);

}  // namespace vantrel
