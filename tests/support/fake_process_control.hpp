// Process facts the test sets, and the signals that would have been sent.
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "platform/process_control.hpp"

namespace vantrel::testing {

class FakeProcessControl final : public platform::ProcessControl {
 public:
  std::optional<platform::ProcessFacts> facts(std::uint32_t pid) override {
    auto it = processes.find(pid);
    if (it == processes.end()) return std::nullopt;
    return it->second;
  }
  std::expected<UniqueFd, int> open(std::uint32_t pid) override {
    if (!processes.contains(pid)) return std::unexpected(ESRCH);
    opened.push_back(pid);
    return UniqueFd(-1);
  }
  std::expected<void, int> signal(int, int signal) override {
    signals.push_back({opened.back(), signal});
    return {};
  }

  std::vector<std::uint32_t> pids() override {
    std::vector<std::uint32_t> out;
    for (const auto& [pid, facts] : processes) out.push_back(pid);
    return out;
  }
  // The pidfd stands for the process opened last.
  bool exited(int) override { return !processes.contains(opened.back()); }
  // Passes the time on the test's clock; `on_wait` may end processes meanwhile.
  void wait_for_exit(std::span<const int>, std::chrono::milliseconds limit, Clock& clock) override {
    if (on_wait) on_wait();
    clock.sleep_for(limit);
  }
  std::function<void()> on_wait;

  std::map<std::uint32_t, platform::ProcessFacts> processes;
  std::vector<std::uint32_t> opened;
  std::vector<std::pair<std::uint32_t, int>> signals;
};

}  // namespace vantrel::testing
