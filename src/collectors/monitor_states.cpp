/*
 * Callers get their own copy of the shared snapshot, so the lock is held only while copying;
 * current_snapshot turns a missing copy into an error text.
 */
#include "collectors/monitor_states.hpp"

namespace vantrel::collectors {

std::optional<MonitorSnapshot> copy_latest_snapshot(LatestSnapshot& latest) {
  auto held = latest.snapshot.lock();
  if (held.poisoned()) return std::nullopt;
  return *held;
}

std::expected<MonitorSnapshot, std::string> current_snapshot(LatestSnapshot& latest) {
  auto copy = copy_latest_snapshot(latest);
  if (!copy) return std::unexpected(std::string(kNoSampleYet));
  return std::move(*copy);
}

}  // namespace vantrel::collectors
