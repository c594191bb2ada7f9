#include "collectors/monitor_states.hpp"

namespace vantrel::collectors {

std::optional<MonitorSnapshot> copy_latest_snapshot(LatestSnapshot& latest) {
  auto held = latest.snapshot.lock();
  if (held.poisoned()) return std::nullopt;
  return *held;
}

}  // namespace vantrel::collectors
