// The engine's shared services, handed to every run thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

class Clock;
class PipelineHost;
class RunStore;
class TurnTable;
struct LoopGuard;
namespace nodes {
struct NodeCatalogue;
}

enum class ConsoleLevel { info, ok, wait, approval, stall, error };

// Adds a line to a pipeline's run console: pipeline id, level, text, the step it is about.
using ConsoleSink = std::function<void(std::string_view workflow_id, ConsoleLevel level, std::string text,
                                       std::optional<std::string> node_id)>;

struct EngineHandles {
  std::shared_ptr<PipelineHost> host;
  std::shared_ptr<RunStore> store;
  std::shared_ptr<const nodes::NodeCatalogue> catalogue;
  std::shared_ptr<TurnTable> turns;
  std::shared_ptr<LoopGuard> loop_guard;
  std::shared_ptr<Clock> clock;
  ConsoleSink console;  // may be empty
};

}  // namespace vantrel
