// The pipelines page's two views: every pipeline in sidebar order with what
// stands in its way, and each pipeline's newest run; and the step that brings
// the scheduler and the loop notes in line after the set of pipelines changed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "platform/app.hpp"
#include "pipelines/engine/checks.hpp"
#include "pipelines/store/model.hpp"
#include "pipelines/store/run_history.hpp"

namespace vantrel {

struct Pipelines;
struct SchedulerSlot;
class PipelinesStore;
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
// The same JSON written straight to text, for lists of many summaries.
void append_workflow_summary(std::string& out, const WorkflowSummary& summary);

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

// The pipeline as the editor shows it, with its loop note; store failures
// only leave the note out.
WorkflowSummary load_workflow_summary(Pipelines& pipelines, Workflow workflow);
// A command's answer: the summary's JSON, or the error text unchanged.
platform::CommandAnswer reply_workflow_summary(const std::expected<WorkflowSummary, std::string>& result);

// After any change to the stored pipelines, with the store lock let go:
// `pipelines_changed` to every window with the label of the window whose
// command made the change, the feed labels anew, and the feed windows in
// line with the pipelines. Never fails.
void announce_pipelines_changed(platform::AppHandle* app, Pipelines& pipelines, std::string_view window);

// Stores a pipeline an AI app's accepted or undone change produced, switched
// off; "That pipeline no longer exists." once the user deleted it.
std::expected<WorkflowSummary, std::string> save_workflow_from_app(platform::AppHandle* app, Pipelines& pipelines,
                                                                   std::string_view window, Workflow workflow);

inline constexpr std::uint64_t kReleasedProposalGraceMs = 60'000;

// Frees the proposal whose draft the user closed: the oldest one holding the
// draft that still waits (its state's first value) or is still listed while
// stale loses the draft and its open-for-review mark and gets at least a
// minute more. The queue's `proposals` (a Guarded list, oldest first, of
// records with state, draft, open_for_review, stale_listed and deadline_ms)
// is used even when poisoned; `wake()` runs after the lock is let go, only
// when a proposal changed.
template <class Queue>
void release_proposal_draft(Queue& queue, std::string_view draft_id, std::uint64_t now_ms) {
  bool released = false;
  {
    auto proposals = queue.proposals.lock();
    for (auto& proposal : *proposals) {
      if (!proposal.draft || *proposal.draft != draft_id) continue;
      if (!(proposal.state == decltype(proposal.state){}) && !proposal.stale_listed) continue;
      proposal.draft.reset();
      proposal.open_for_review = false;
      proposal.deadline_ms = std::max<std::uint64_t>(proposal.deadline_ms, now_ms + kReleasedProposalGraceMs);
      released = true;
      break;
    }
  }
  if (released) queue.wake();
}

// After pipelines changed: switched-on pipelines lose their loop notes and the
// scheduler gets every pipeline anew. Does nothing while the store can't be read.
void reschedule_pipelines(Pipelines& pipelines);
void reschedule_pipelines(PipelinesStore& store, SchedulerSlot& scheduler);

}  // namespace vantrel
