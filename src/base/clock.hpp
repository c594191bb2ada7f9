// Time sources. Components with timers take a Clock so tests can drive time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vantrel {

// Milliseconds since 1970 from the system clock; a clock set before 1970 gives 0.
std::uint64_t wall_ms();

class Clock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual std::uint64_t now_ms() const = 0;
  virtual Monotonic monotonic() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  // Waits on `cv` (with `lock` held on entry and exit) until `done` holds or
  // `duration` of this clock's time has passed. Answers whether `done` holds.
  virtual bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        std::chrono::milliseconds duration, const std::function<bool()>& done) = 0;
};

// The process's real clock.
Clock& system_clock();
// The same, for holders that keep their clock by shared reference.
std::shared_ptr<Clock> shared_system_clock();

}  // namespace vantrel
