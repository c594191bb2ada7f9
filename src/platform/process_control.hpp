// Ending another process safely: its facts read at the moment of the
// decision, and signals sent through a pidfd, which names one process for
// good even after its number is given to another.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "platform/process_table.hpp"

namespace vantrel::platform {

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // None when the process isn't running.
  virtual std::optional<ProcessFacts> facts(std::uint32_t pid) = 0;
  // The error is errno (ESRCH: gone).
  virtual std::expected<UniqueFd, int> open(std::uint32_t pid) = 0;
  virtual std::expected<void, int> signal(int pidfd, int signal) = 0;
  // Every pid now running, ascending.
  virtual std::vector<std::uint32_t> pids() { return list_pids(); }
  // Whether the process of the pidfd has ended (the pidfd reads as ready).
  virtual bool exited(int pidfd);
  // Waits up to `limit` until one of the pidfds reads as ready, which it
  // does once its process ends; the limit runs on the real clock here.
  virtual void wait_for_exit(std::span<const int> pidfds, std::chrono::milliseconds limit, Clock& clock);
};

// /proc, pidfd_open and pidfd_send_signal.
ProcessControl& system_process_control();

}  // namespace vantrel::platform
