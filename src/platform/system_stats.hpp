// The whole computer's CPU, memory and network-interface counters as the
// monitor reads them on every tick.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::platform {

struct CpuMemory {
  // Of the whole computer since the previous refresh, 0 to 100.
  float cpu_percent = 0;
  unsigned logical_cores = 1;
  std::uint64_t memory_used = 0;
  std::uint64_t memory_total = 0;
  std::uint64_t swap_used = 0;
  std::uint64_t swap_total = 0;
};

class SystemStats {
 public:
  virtual ~SystemStats() = default;
  virtual CpuMemory refresh() = 0;
};

// /proc/stat and /proc/meminfo under `proc`.
std::unique_ptr<SystemStats> proc_system_stats(std::filesystem::path proc = "/proc");

// Bytes an interface received and sent since it came up.
struct InterfaceCounter {
  std::string name;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

class InterfaceCounters {
 public:
  virtual ~InterfaceCounters() = default;
  virtual std::vector<InterfaceCounter> read() = 0;
};

// /proc/net/dev under `proc`.
std::unique_ptr<InterfaceCounters> proc_interface_counters(std::filesystem::path proc = "/proc");

// The rows of /proc/net/dev; lines that don't read are left out.
std::vector<InterfaceCounter> parse_net_dev(std::string_view text);

}  // namespace vantrel::platform
