// The monitor's snapshot for work that needs a current picture of the
// computer (AI apps' tools, step tests): the sampler is asked for a sample
// at once, and the answer waits up to 3 s for one at most 5 s old.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "background/background.hpp"
#include "base/clock.hpp"
#include "collectors/monitor_states.hpp"

namespace vantrel {

inline constexpr std::uint64_t kFreshSnapshotMs = 5'000;
inline constexpr std::chrono::milliseconds kFreshSnapshotWait{3000};
inline constexpr std::chrono::milliseconds kFreshSnapshotPoll{100};

// Either state may be missing: no Background asks nothing of the sampler, no
// LatestSnapshot answers none at once. After 3 s the latest copy, however old.
std::optional<collectors::MonitorSnapshot> fresh_snapshot(Background* background,
                                                          collectors::LatestSnapshot* latest, Clock& clock);

}  // namespace vantrel
