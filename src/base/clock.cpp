/*
 * Implements the process's real clock: one static SystemClock serves both accessors, and its
 * methods forward to the standard library's clocks, sleep and timed wait.
 */
#include "base/clock.hpp"

#include <thread>

namespace vantrel {
namespace {

class SystemClock final : public Clock {
 public:
  std::uint64_t now_ms() const override { return wall_ms(); }
  Monotonic monotonic() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds duration,
                const std::function<bool()>& done) override {
    return cv.wait_for(lock, duration, done);
  }
};

}  // namespace

std::uint64_t wall_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

// Built on an empty shared_ptr, this one points at the static clock without owning it, so dropping
// the last copy deletes nothing.
std::shared_ptr<Clock> shared_system_clock() { return std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &system_clock()); }

}  // namespace vantrel
