// What the executor does around steps that may keep a run waiting: the
// labels the local AI's queue shows for a run's step, the local-AI steps
// still ahead of a run, and what an approved step wrote.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // Json members need the full type

#include "base/json.hpp"
#include "pipelines/store/model.hpp"
#include "pipelines/store/parked_run.hpp"

namespace vantrel {

namespace nodes {
struct NodeCatalogue;
struct NodeSpec;
}  // namespace nodes

// Put in place on the run's thread while a local-AI step runs; the local
// AI's queue reads it to label the run's row.
struct AiStepContext {
  std::string run_id;
  std::string pipeline_id;
  std::string pipeline_name;
  std::string trigger_label;
  std::string step_name;
  std::vector<std::string> steps_ahead;  // local-AI steps still to come
  std::uint64_t run_started_at = 0;
  std::uint64_t waiting_since = 0;
};

// Replaces what the calling thread's slot holds and answers what it held.
std::optional<AiStepContext> set_ai_step_context(std::optional<AiStepContext> context);
// What the calling thread's slot holds, if anything.
const AiStepContext* current_ai_step_context();

// Whether the kind runs on the local AI (and sends nothing out).
bool is_local_ai_kind(const nodes::NodeSpec* kind);
// An AI step that sends to a cloud model; its send stops when its run is cancelled.
bool is_cloud_ai_kind(const nodes::NodeSpec* kind);

// Where a walk for the steps still ahead of a node starts: the nodes after it
// not yet taken or queued, then the queued nodes that have inputs waiting.
std::vector<const Node*> lookahead_start_nodes(const Workflow& workflow, std::string_view node_id,
                                               const std::deque<std::string>& ready,
                                               const std::map<std::string, std::vector<MarkedValue>, std::less<>>& delivered,
                                               const std::set<std::string, std::less<>>& done);
// The names of the local-AI steps reachable from `start` that have not run.
std::vector<std::string> local_ai_steps_ahead(const nodes::NodeCatalogue& catalogue, const Workflow& workflow,
                                              std::string_view node_id, const std::vector<const Node*>& start,
                                              const std::set<std::string, std::less<>>& done);
// The output's text under `member` when the step changed or added it.
std::optional<std::string> changed_text_field(const Json& output, const Json& input, std::string_view member);

}  // namespace vantrel
