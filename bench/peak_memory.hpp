// The process's own peak memory, for benchmarks that measure one stretch of
// work: clear the mark before it, read it after.
#pragma once

#include <fstream>
#include <string>

namespace vantrel::bench {

// The most memory the process has held since the mark was last cleared.
inline double peak_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

inline void clear_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace vantrel::bench
