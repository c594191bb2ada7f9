// What the AI-app tools read of the rest of the program: the managed states
// (the newest snapshot, the sampler's wake, the history, the pipelines, the
// AI settings, the browsers' tabs, the apps asked about) and the few
// services that live above this module, handed in by start-up.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collectors/hardware.hpp"
#include "pipelines/store/run_history.hpp"

namespace vantrel {
struct Pipelines;
namespace platform {
class ManagedStates;
}
}  // namespace vantrel

namespace vantrel::mcp_server {

struct ToolServices {
  // None (or gone): every tool that needs a state finds it missing. Held
  // weakly: the AI apps' state is itself one of the managed states.
  std::weak_ptr<platform::ManagedStates> states;
  // The description of this computer; hardware_profile() when empty.
  std::function<collectors::Hardware()> hardware;
  // Each pipeline's newest run; none counts as no runs.
  std::function<std::expected<std::vector<RunSummary>, std::string>(Pipelines&)> latest_runs;
};

}  // namespace vantrel::mcp_server
