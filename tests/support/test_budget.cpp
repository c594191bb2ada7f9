#include "support/test_budget.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

namespace vantrel::testing {
namespace {

// Taken before main, as ctest started the program: a deadline counted from
// the first wait instead would outlast ctest's limit.
const auto process_began = std::chrono::steady_clock::now();

}  // namespace

std::chrono::steady_clock::time_point test_deadline() {
  static const auto deadline = [] {
    long seconds = 1500;  // ctest's own limit for a test that names none
    if (const char* limit = std::getenv("VANTREL_TEST_TIMEOUT")) seconds = std::strtol(limit, nullptr, 10);
    return process_began + std::chrono::seconds(seconds - seconds / 10);
  }();
  return deadline;
}

std::chrono::milliseconds time_left() {
  using std::chrono::milliseconds;
  const auto left = std::chrono::duration_cast<milliseconds>(test_deadline() - std::chrono::steady_clock::now());
  return std::max(left, milliseconds(1));
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds poll,
                std::chrono::steady_clock::time_point deadline) {
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace vantrel::testing
