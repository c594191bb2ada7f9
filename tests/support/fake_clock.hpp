// A clock that moves only when the test says so.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "base/clock.hpp"

namespace vantrel::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::uint64_t start_ms = 1'700'000'000'000);

  std::uint64_t now_ms() const override;
  Monotonic monotonic() const override;
  void sleep_for(std::chrono::milliseconds duration) override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds duration,
                const std::function<bool()>& done) override;

  // Moves both clocks forward and releases sleeps and waits that are now due.
  void advance(std::chrono::milliseconds duration);
  // Sets the wall clock alone, as when the user changes the system time.
  void set_wall_ms(std::uint64_t ms);
  // Threads now blocked in sleep_for or wait_for.
  std::size_t waiters() const;
  // Blocks (in real time, up to `limit`) until at least `count` threads wait.
  bool wait_for_waiters(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Blocks (in real time, up to `limit`) until `count` sleeps and waits have
  // begun since the clock was made: a thread that woke has done its work once
  // it begins the next one.
  bool wait_for_waits_begun(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Blocks (in real time, up to `limit`) until some thread waits and none
  // of the waits is due, so nothing moves until the clock does.
  bool wait_until_idle(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // How long until the earliest wait is due; none while nothing waits.
  std::optional<std::chrono::milliseconds> next_due_in() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t wall_ms_;
  std::chrono::milliseconds elapsed_{0};
  std::size_t waiters_ = 0;
  std::size_t waits_begun_ = 0;
  std::set<std::condition_variable*> waiting_cvs_;
  std::multiset<std::chrono::milliseconds> deadlines_;
};

}  // namespace vantrel::testing
