#include "support/test_budget.hpp"

#include <cstdlib>
#include <string>
#include <thread>

namespace vantrel::testing {

std::chrono::steady_clock::time_point test_deadline() {
  static const auto deadline = [] {
    long seconds = 1500;  // ctest's own limit for a test that names none
    if (const char* limit = std::getenv("VANTREL_TEST_TIMEOUT")) seconds = std::strtol(limit, nullptr, 10);
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds - seconds / 10);
  }();
  return deadline;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds poll) {
  const auto deadline = test_deadline();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace vantrel::testing
