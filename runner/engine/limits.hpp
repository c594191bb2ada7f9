// What a run may use, and why a run stopped.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel::runner {

// memoryMb counts in units of this many bytes.
inline constexpr uint64_t mib = 1'048'576;

// A request's limits, chosen by the main program; the runner applies no
// default or cap of its own.
struct Limits {
  uint64_t ms = 0;         // time limit
  uint32_t memory_mb = 0;  // linear memory, in MiB
  uint64_t fuel = 0;       // instruction budget
};

enum class FailureKind { time, fuel, memory, stack, output, script, internal };

// "time", "fuel", ... as the runner's messages write them.
std::string_view failure_name(FailureKind kind);

}  // namespace vantrel::runner
