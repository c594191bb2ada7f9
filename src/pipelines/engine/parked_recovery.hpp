// What start-up does with the runs that were parked when the program last
// ended: drops states that can no longer be opened, ends runs whose pipeline
// is gone or that waited too long for the local AI, and brings every other
// run back on a thread of its own under its own run id.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "pipelines/kinds/approval.hpp"
#include "pipelines/store/parked_run.hpp"

namespace vantrel {

class PendingApprovals;
class PipelinesStore;
struct EngineHandles;
struct HistoryKey;
namespace nodes {
struct NodeCatalogue;
}
namespace sql {
class Database;
}

inline constexpr std::uint64_t kLocalAiWaitLimitMs = 86'400'000;

// Before anything else uses the database: rows whose state can't be opened
// under the key are deleted, then runs and steps left running or waiting that
// are not parked are closed as interrupted. Without a key no row is judged, so
// no parked run is lost to a locked keyring.
// Answers the states it read, so the later pass need not open them again.
struct ReadStates {
  std::map<std::string, std::pair<std::string, Parked>, std::less<>> by_run;  // run id → stored text, state
};
ReadStates close_interrupted_runs(sql::Database& db, const HistoryKey* key, std::uint64_t now_ms);

struct ResumableRun {
  Parked state;
  std::optional<ApprovalInfo> approval;
};
struct RecoveredRuns {
  std::vector<ResumableRun> runs;  // oldest park first
  // The Work Queue's saved order, keeping only runs that go on.
  std::vector<std::string> queue_order;
};

// Once the host, the approvals and the queue exist. Without a key, or with the
// database closed, nothing is resumed and nothing is deleted.
// A state whose stored text is unchanged since the first pass is taken from
// `read_before`.
RecoveredRuns recover_parked_runs(PipelinesStore& store, const nodes::NodeCatalogue& catalogue, std::uint64_t now_ms,
                                  ReadStates read_before = {});

// Puts each run's approval back where its run will ask for it and starts the
// run's thread.
void resume_parked_runs(RecoveredRuns recovered, const EngineHandles& handles, PendingApprovals* approvals);

}  // namespace vantrel
