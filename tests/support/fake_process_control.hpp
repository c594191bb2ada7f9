// Process facts the test sets, and the signals that would have been sent.
#pragma once

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <functional>
#include <map>
#include <set>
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
  // Each pidfd is a descriptor of its own, so a signal reaches the process
  // its pidfd was opened for, whatever was opened since.
  std::expected<UniqueFd, int> open(std::uint32_t pid) override {
    if (!processes.contains(pid)) return std::unexpected(ESRCH);
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    opened.push_back(pid);
    fd_pids[fd] = pid;
    return UniqueFd(fd);
  }
  std::expected<void, int> signal(int fd, int signal) override {
    auto found = fd_pids.find(fd);
    if (found == fd_pids.end()) return std::unexpected(EBADF);
    const std::uint32_t pid = found->second;
    signals.push_back({pid, signal});
    if (ends_on_signal && !unkillable.contains(pid) && (signal == SIGKILL || !ignores_term.contains(pid))) {
      processes.erase(pid);
    }
    return {};
  }

  std::vector<std::uint32_t> pids() override {
    std::vector<std::uint32_t> out;
    for (const auto& [pid, facts] : processes) out.push_back(pid);
    return out;
  }
  bool exited(int fd) override {
    auto found = fd_pids.find(fd);
    return found != fd_pids.end() && !processes.contains(found->second);
  }
  // Passes the time on the test's clock; `on_wait` may end processes meanwhile.
  void wait_for_exit(std::span<const int>, std::chrono::milliseconds limit, Clock& clock) override {
    if (on_wait) on_wait();
    clock.sleep_for(limit);
  }
  std::function<void()> on_wait;

  std::map<std::uint32_t, platform::ProcessFacts> processes;
  std::vector<std::uint32_t> opened;
  std::vector<std::pair<std::uint32_t, int>> signals;
  // A signalled process ends, unless it ignores SIGTERM or nothing ends it.
  bool ends_on_signal = false;
  std::set<std::uint32_t> ignores_term, unkillable;

 private:
  std::map<int, std::uint32_t> fd_pids;
};

}  // namespace vantrel::testing
