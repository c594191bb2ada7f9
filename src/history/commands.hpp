// The page's view of the monitor history: history_info,
// set_history_retention, history_timeline and history_at.
#pragma once

#include "commands/dispatcher.hpp"
#include "history/history.hpp"

namespace vantrel::history {

inline constexpr std::uint32_t kMaxTimelinePoints = 2000;
inline constexpr std::uint64_t kNearestSampleMs = 20'000;
inline constexpr std::uint64_t kRowIntervalMs = 10'000;

struct History;

// history_info's answer.
RawJson read_history_info(History& history);

void bind_history_commands(commands::CommandRegistry& registry);

}  // namespace vantrel::history
