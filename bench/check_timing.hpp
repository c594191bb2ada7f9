// Times trigger checks that must each hand on a known number of items, and
// prints the spread of the runs and their median as the last line.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vantrel::bench {

// Runs `check` once and adds its time to `times`; false, having said why,
// when it failed or handed on another number of items.
template <class Check>
bool time_check(std::vector<double>& times, int round, std::size_t expected, Check&& check) {
  const auto start = std::chrono::steady_clock::now();
  auto items = check();
  times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  if (!items || items->size() != expected) {
    const std::string why = items ? fmt::format("{} items", items->size()) : items.error().message;
    std::fprintf(stderr, "check %d went wrong: %s\n", round, why.c_str());
    return false;
  }
  return true;
}

// "<label>: <median> ms for <what>" after the fastest and slowest run.
inline void print_check_times(std::vector<double> times, std::string_view label, std::string_view what) {
  if (times.empty()) return;
  std::sort(times.begin(), times.end());
  std::printf("runs: %zu, fastest %.2f ms, slowest %.2f ms\n", times.size(), times.front(), times.back());
  std::printf("%s\n", fmt::format("{}: {:.2f} ms for {}", label, times[times.size() / 2], what).c_str());
}

}  // namespace vantrel::bench
