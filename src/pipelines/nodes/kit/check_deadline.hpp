// A trigger check that spans several requests sends no new one once its time
// is up; what it didn't reach waits for the next check, as at a page cap.
#pragma once

#include <chrono>

#include "base/clock.hpp"

namespace vantrel::nodes {

inline constexpr std::chrono::milliseconds kCheckTimeLimit{60'000};

class CheckDeadline {
 public:
  explicit CheckDeadline(const Clock& clock, std::chrono::milliseconds limit = kCheckTimeLimit)
      : clock_(clock), end_(clock.monotonic() + limit) {}
  bool passed() const { return clock_.monotonic() >= end_; }
  std::chrono::milliseconds left() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end_ - clock_.monotonic());
  }

 private:
  const Clock& clock_;
  Clock::Monotonic end_;
};

}  // namespace vantrel::nodes
