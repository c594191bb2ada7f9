// What the run engine hands to a node kind's operations, and what a run
// operation answers when it succeeds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>  // Json members need the full type

#include "base/json.hpp"

namespace vantrel {

class PipelineHost;

// Made afresh for every attempt of a step and lent to the node for the call.
struct RunContext {
  std::optional<std::string> account;
  std::shared_ptr<PipelineHost> host;
  std::string node_id;
  std::uint64_t attempt_ms = 0;
  std::string run_id;
  std::string pipeline_id;
  std::string pipeline_name;
  // The trigger step that started the run, when the run knows it.
  std::optional<std::string> trigger_node_id;
  // The run's texts that must not reach stored history; node code adds to it
  // with mark_private. Owned by the run, used by its one thread.
  std::vector<std::string>* hidden = nullptr;
  std::uint8_t input_marks = 0;  // privacy marks of the step's input
  bool dry_run = false;          // a test of one step: actions only describe
};

// A node's successful result.
struct StepOutput {
  struct Output {
    Json value;  // handed on along every outgoing edge
  };
  struct Routed {
    Json value;
    std::string port;  // only edges leaving by this port carry it
  };
  struct Rejected {
    std::string message;  // the user declined
  };
  struct Expired {
    std::string message;  // the wait ran out
  };
  std::variant<Output, Routed, Rejected, Expired> result;
};

// What a trigger kind's make_trigger receives besides the step's settings.
struct TriggerContext {
  std::string key;  // pipeline id and node id joined by "/"
  std::optional<std::string> account;
  std::shared_ptr<PipelineHost> host;
};

}  // namespace vantrel
