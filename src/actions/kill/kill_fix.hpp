// Carrying out a kill plan's fix: the unit or autostart entry switched off
// for the user's account and stopped, the copies it had started again ended,
// and an entry of the action log whose undo turns it back on.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "actions/kill/kill_run.hpp"

namespace vantrel::actions::kill {

inline constexpr char kCantDoThisOne[] = "Vantrel can't do this one; follow the steps instead.";
inline constexpr char kCouldntStopIt[] = "Couldn't stop it: ";
inline constexpr char kSystemctlCouldntStop[] = "systemctl couldn't stop it: ";
inline constexpr std::chrono::seconds kStopLimit{30};

struct FixOutcome {
  std::size_t ended = 0;
  std::size_t not_ended = 0;
};

struct FixContext {
  RunContext run;
  // What stops the running unit: systemctl, but for its stand-in in tests.
  std::filesystem::path systemctl = kSystemctl;
};

// The plan's processes it meant to end, by name and program.
std::vector<EndedProcess> fix_candidates(const KillPlan& plan);

// `stop_unit`: the running unit to stop, none when nothing runs.
std::expected<FixOutcome, std::string> apply_launchd_fix(bool ran, std::uint64_t ran_at_secs, const std::string& label,
                                                         const std::optional<std::string>& stop_unit,
                                                         const std::vector<EndedProcess>& candidates,
                                                         const std::unordered_set<std::uint32_t>& pids,
                                                         const FixContext& context);

// The command: the new entry's view, or the sentence for the user.
std::expected<RawJson, std::string> kill_fix(Actions& actions, history::History& history, std::string_view id,
                                             std::string_view fix_id, const FixContext& context);

}  // namespace vantrel::actions::kill
