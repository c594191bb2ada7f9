// Running a kill plan: its processes ended one by one, politely and then by
// force, each through a pidfd opened on the very process the plan listed;
// a report of each as it goes, a look for copies that came back, and one
// entry of the action log.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "actions/kill/kill_plan.hpp"

namespace vantrel::history {
struct History;
}

namespace vantrel::actions::kill {

inline constexpr char kAlreadyRan[] = "This has already run.";
inline constexpr char kDidntEnd[] = "It didn't end, even when forced.";
inline constexpr char kRunSystemCritical[] = "System-critical: left running.";
inline constexpr char kChangedSincePlan[] = "It changed since the plan, so Vantrel left it running.";
inline constexpr std::chrono::milliseconds kSignalWait{1500};
inline constexpr std::chrono::milliseconds kPoll{250};
inline constexpr std::chrono::milliseconds kBetweenProcesses{120};
inline constexpr std::chrono::milliseconds kSettle{3000};

enum class KillState { ending, ended, ended_with_parent, forced, still_running, skipped, failed };
std::string_view kill_state_name(KillState state);

struct KillProgress {
  std::string plan_id;
  std::uint32_t pid = 0;
  KillState state = KillState::ending;
  std::optional<std::string> detail;
};
// planId, pid, state, detail.
OrderedJson kill_progress_json(const KillProgress& progress);
using EmitProgress = std::function<void(const KillProgress&)>;

struct ProcessOutcome {
  PlanProcess process;
  KillState state = KillState::ended;
  std::optional<std::string> detail;
};

struct EndedPlan {
  std::vector<ProcessOutcome> outcomes;
  ProcessTable table;
};

// What the worker signals through, and waits on.
struct RunContext {
  ProcessSource source;
  Clock* clock = nullptr;
  // How long the end of a plan watches for what starts again; tests shorten it.
  std::chrono::milliseconds settle = kSettle;
};

// The pinned process as it is now, its facts read afresh: gone once it
// ended (a zombie too) or its pid went to a later process.
PinState pinned_state(const ProcessPin& pin, const ProcessSource& source);

// Waits, polling every 250 ms, up to 1.5 s for the pinned process to end; a
// change of name or program is no end.
bool ended_within(int pidfd, const ProcessPin& pin, const RunContext& context);

// Sent, or there was nothing left to signal.
bool signal_went(platform::ProcessControl& control, int pidfd, int signal);

// After SIGTERM went through `pidfd`: the wait, then SIGKILL and the wait again.
enum class AfterTerm { ended, forced, still_running, kill_refused };
AfterTerm wait_then_force(int pidfd, const ProcessPin& pin, const RunContext& context);

// `pins`: each process as the plan saw it; one without a pin is left running.
EndedPlan end_plan_processes(const std::string& plan_id, const std::vector<PlanProcess>& processes,
                             const std::unordered_map<std::uint32_t, ProcessPin>& pins, const EmitProgress& emit,
                             const RunContext& context);

// The command: answers ended, failed, skipped, restarted and the entry.
std::expected<RawJson, std::string> kill_run(Actions& actions, history::History& history, std::string_view id,
                                             const EmitProgress& emit, const RunContext& context);

}  // namespace vantrel::actions::kill
