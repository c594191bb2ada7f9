// The engine's shared services, handed to the scheduler, every poll thread
// and every run thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pipelines/engine/console.hpp"

namespace vantrel {

class Clock;
class PipelineHost;
class RunStore;
class TriggerHealthTable;
class TurnTable;
struct LoopGuard;
namespace nodes {
struct NodeCatalogue;
}

struct EngineHandles {
  std::shared_ptr<PipelineHost> host;
  std::shared_ptr<RunStore> store;
  std::shared_ptr<const nodes::NodeCatalogue> catalogue;
  std::shared_ptr<TurnTable> turns;
  std::shared_ptr<LoopGuard> loop_guard;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<RunConsole> console;        // may be empty
  std::shared_ptr<TriggerHealthTable> health;  // may be empty
};

// Adds a line about a pipeline (and one of its steps) at the clock's now.
void console_line(const EngineHandles& handles, std::string_view workflow_id, ConsoleLevel level, std::string text,
                  std::optional<std::string> node_id);

}  // namespace vantrel
