// One run as the runner performs it: a fresh HostState and store, the epoch
// ticker, the guest call, and the result with its logs and measurements.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/guest_run.hpp"
#include "engine/host.hpp"

namespace vantrel::runner {

struct RunRequest {
  std::string source;
  Json input;
  bool files = false;
  Limits limits;
};

// `reader` answers the script's file reads (none: every read fails).
RunResult run_script(const GuestEngine& engine, const RunRequest& request, FileReader* reader);

}  // namespace vantrel::runner
