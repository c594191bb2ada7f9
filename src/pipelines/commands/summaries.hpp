// The pipelines page's two views: every pipeline in sidebar order with what
// stands in its way, and each pipeline's newest run; and the step that brings
// the scheduler and the loop notes in line after the set of pipelines changed.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "pipelines/engine/checks.hpp"
#include "pipelines/store/model.hpp"
#include "pipelines/store/run_history.hpp"

namespace vantrel {

struct Pipelines;
struct SchedulerSlot;
class PipelinesStore;
namespace platform {
class AppHandle;
}
namespace sql {
class Database;
}

struct WorkflowSummary {
  Workflow workflow;  // its graph tidied
  std::vector<std::string> problems;
  std::vector<MissingAccess> missing_access;
  std::map<std::string, std::string> node_accounts;  // step node id to account id
  bool switched_off_for_review = false;
  std::optional<std::string> needs_ollama;
  std::optional<std::string> looped;
};
OrderedJson serialize_workflow_summary(const WorkflowSummary& summary);

using LoopNotes = std::map<std::string, std::string, std::less<>>;

std::expected<std::vector<WorkflowSummary>, std::string> list_pipelines_summary(platform::AppHandle* app,
                                                                                Pipelines& pipelines);
std::expected<std::vector<RunSummary>, std::string> latest_runs(Pipelines& pipelines);
// The caller holds the store lock.
std::expected<std::vector<RunSummary>, std::string> latest_runs_query(sql::Database& db);
std::expected<LoopNotes, std::string> looped_switch_offs(sql::Database& db);
// Shown only while the pipeline is switched off.
void loop_note_for(WorkflowSummary& summary, const LoopNotes& notes);
WorkflowSummary pipeline_list_problems(const nodes::NodeCatalogue& catalogue, Workflow workflow,
                                       const std::vector<AccountBrief>& briefs);

// After pipelines changed: switched-on pipelines lose their loop notes and the
// scheduler gets every pipeline anew. Does nothing while the store can't be read.
void reschedule_pipelines(Pipelines& pipelines);
void reschedule_pipelines(PipelinesStore& store, SchedulerSlot& scheduler);

}  // namespace vantrel
