// The one bound of a desktop test's waits: the time ctest gives the whole
// test (VANTREL_TEST_TIMEOUT seconds), less a tenth in which a wait that gave
// up still reports and the test cleans up. On a loaded machine any one step
// may take long; only a test that stopped moving uses up its budget.
#pragma once

#include <chrono>
#include <functional>

namespace vantrel::testing {

// When the test's budget ends, counted from the process's start.
std::chrono::steady_clock::time_point test_deadline();
// What is left of the test's budget; at least 1 ms, so that it still bounds a wait.
std::chrono::milliseconds time_left();

// Calls `done` every `poll` until it answers true (true) or the budget, or
// an earlier `deadline`, ends (false).
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds poll = std::chrono::milliseconds(10),
                std::chrono::steady_clock::time_point deadline = test_deadline());

}  // namespace vantrel::testing
