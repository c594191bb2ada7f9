/*
 * Adds console lines that belong to no run; without a console it does nothing, and with one the
 * clock must be set.
 */
#include "pipelines/engine/engine_handles.hpp"

#include "base/clock.hpp"

namespace vantrel {

void console_line(const EngineHandles& handles, std::string_view workflow_id, ConsoleLevel level, std::string text,
                  std::optional<std::string> node_id) {
  if (!handles.console) return;
  push_console_entry(*handles.console, workflow_id, level, std::move(node_id), std::nullopt, std::move(text),
                     handles.clock->now_ms());
}

}  // namespace vantrel
