// A clock whose sleeps and waits pass at once: the time moves by what was
// asked, so loops that poll on a clock cost a test nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/clock.hpp"

namespace vantrel::testing {

class SleeplessClock final : public Clock {
 public:
  std::uint64_t now_ms() const override { return 1'700'000'000'000 + static_cast<std::uint64_t>(elapsed.count()); }
  Monotonic monotonic() const override { return Monotonic{} + elapsed; }
  void sleep_for(std::chrono::milliseconds duration) override {
    elapsed += duration;
    slept += duration;
  }
  bool wait_for(std::unique_lock<std::mutex>&, std::condition_variable&, std::chrono::milliseconds duration,
                const std::function<bool()>& done) override {
    elapsed += duration;
    return done();
  }

  std::chrono::milliseconds elapsed{0};
  // What sleep_for was asked for in all.
  std::chrono::milliseconds slept{0};
};

}  // namespace vantrel::testing
