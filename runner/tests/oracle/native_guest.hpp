// The guest's glue and patched QuickJS built natively with gcc: the oracle
// the sandbox's answers are compared with, and the benchmark's baseline.
// Its host functions work on the same HostState as the sandbox's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/host.hpp"

namespace vantrel::runner {

// Runs one guest request natively (a fresh JavaScript engine each time)
// with `host` behind its host functions; answers the guest's answer text.
std::string run_native_guest(std::string_view request, uint32_t heap_limit, HostState& host);

}  // namespace vantrel::runner
