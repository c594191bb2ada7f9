// The snapshot's cloud member, read from the AI state's running totals.
#pragma once

#include <optional>

#include "collectors/snapshot.hpp"

namespace vantrel::ai {
struct Ai;
}

namespace vantrel::collectors {

// The cloud sends of this run; none before the first send or when the
// totals' lock was broken by a holder that failed.
std::optional<CloudUsage> cloud_usage_of(ai::Ai& ai);

}  // namespace vantrel::collectors
