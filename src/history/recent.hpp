// Earlier moments of the history for the machine summaries: the samples
// nearest 5, 10, 15, 30 and 60 minutes ago, and the busiest of the last hour.
#pragma once

#include <cstdint>

#include "collectors/machine_summary.hpp"

namespace vantrel::history {

struct History;

inline constexpr std::uint64_t kEarlierToleranceMs = 60'000;

// Never fails: a history that can't be read gives two empty lists.
collectors::RecentHistory recent_history(History& history, std::uint64_t now_ms);

}  // namespace vantrel::history
