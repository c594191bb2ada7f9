#include "background/fresh_snapshot.hpp"

namespace vantrel {
namespace {

std::optional<collectors::MonitorSnapshot> copy_latest(collectors::LatestSnapshot& latest) {
  auto held = latest.snapshot.lock();
  if (held.poisoned()) return std::nullopt;
  return *held;
}

}  // namespace

std::optional<collectors::MonitorSnapshot> fresh_snapshot(Background* background,
                                                          collectors::LatestSnapshot* latest, Clock& clock) {
  if (background) {
    background->wake->sample_now.store(true, std::memory_order_release);
    wake_sampler(*background->wake, clock.now_ms());
  }
  if (!latest) return std::nullopt;
  const auto deadline = clock.monotonic() + kFreshSnapshotWait;
  for (;;) {
    auto copy = copy_latest(*latest);
    if (copy) {
      const std::uint64_t now = clock.now_ms();
      const std::uint64_t age = now > copy->timestamp_ms ? now - copy->timestamp_ms : 0;
      if (age <= kFreshSnapshotMs) return copy;
    }
    if (clock.monotonic() >= deadline) return copy;
    clock.sleep_for(kFreshSnapshotPoll);
  }
}

std::expected<collectors::MonitorSnapshot, std::string> current_snapshot(collectors::LatestSnapshot& latest) {
  auto copy = copy_latest(latest);
  if (!copy) return std::unexpected(std::string(kNoSampleYet));
  return std::move(*copy);
}

}  // namespace vantrel
