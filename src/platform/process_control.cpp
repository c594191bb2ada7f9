/*
 * Signals and watches processes through pidfds. The descriptor that open returns is what signal,
 * exited and wait_for_exit work on.
 */
#include "platform/process_control.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vantrel::platform {
namespace {

class SystemProcessControl final : public ProcessControl {
 public:
  std::optional<ProcessFacts> facts(std::uint32_t pid) override { return read_process_facts(pid); }

  std::expected<UniqueFd, int> open(std::uint32_t pid) override {
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(static_cast<int>(fd));
  }

  std::expected<void, int> signal(int pidfd, int signal) override {
    // Zero is the only success; the reason is read from errno before another call can change it.
    if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) != 0) return std::unexpected(errno);
    return {};
  }
};

}  // namespace

bool ProcessControl::exited(int pidfd) {
  pollfd ready{pidfd, POLLIN, 0};
  // The zero timeout makes this a check that never blocks.
  return ::poll(&ready, 1, 0) > 0;
}

// Doesn't say which process ended; callers find out with exited. A negative limit would wait
// without end, as poll defines it.
void ProcessControl::wait_for_exit(std::span<const int> pidfds, std::chrono::milliseconds limit, Clock&) {
  std::vector<pollfd> ready;
  for (int fd : pidfds) ready.push_back({fd, POLLIN, 0});
  ::poll(ready.data(), ready.size(), static_cast<int>(limit.count()));
}

ProcessControl& system_process_control() {
  static SystemProcessControl control;
  return control;
}

}  // namespace vantrel::platform
