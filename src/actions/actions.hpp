// The managed state of actions on the computer: the action log in memory,
// the remembered startup items and caches, and the one counter every id of
// this part is numbered by. Each member has its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "actions/caches.hpp"
#include "actions/cards.hpp"
#include "actions/kill/kill_plan.hpp"
#include "actions/log.hpp"
#include "actions/startup.hpp"
#include "base/clock.hpp"
#include "base/guarded.hpp"

namespace vantrel::actions {

struct Actions {
  // None until the first read of a run loads it from the history database.
  Guarded<std::optional<std::vector<LogEntry>>> log;
  Guarded<std::optional<std::pair<Clock::Monotonic, std::vector<StartupItem>>>> startup_cache;
  Guarded<std::optional<std::pair<Clock::Monotonic, std::vector<CacheEntry>>>> cache_memo;
  Guarded<kill::KillPlans> kill_plans;
  // Lock order: pending before decided.
  Guarded<PendingCards> pending;
  Guarded<Decisions> decided;
  std::atomic<std::uint64_t> id_counter{0};
  // Set once before the first command, by tests; none: the computer itself.
  std::optional<kill::KillMachine> kill_machine;
};

// "{prefix}{wall ms}-{counter}": "p" cards, "k" kill plans, "a" log entries.
// Unique within a run even inside one millisecond.
std::string next_action_id(Actions& actions, char prefix, const Clock& clock);

}  // namespace vantrel::actions
