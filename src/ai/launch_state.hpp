// What the program last did about starting the local AI server, and what it
// last saw of the server: the records the Ai state keeps for the page and
// the monitor.
#pragma once

#include <string>
#include <vector>

#include "base/json.hpp"
#include "collectors/details.hpp"

namespace vantrel::ai {

enum class LaunchKind { idle, disabled, offline, remote, not_installed, starting, started, failed };

struct LaunchState {
  LaunchKind kind = LaunchKind::idle;
  // The installation's path (starting, started) or the sentence (failed).
  std::string text;
  bool operator==(const LaunchState&) const = default;
};

// {"state":"idle"}, {"state":"starting","path":…}, {"state":"failed","message":…}, …
OrderedJson write_launch_state(const LaunchState& state);

// The server as the status loop last saw it.
struct OllamaStatus {
  bool reachable = false;
  std::vector<collectors::LoadedModel> models;
  bool unified_memory = false;
  bool offline = false;
  bool busy = false;
};

}  // namespace vantrel::ai
