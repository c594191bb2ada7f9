// The page's commands over runs and the run console: start now, run an
// earlier run again, trigger health, pages of run history, one run, clearing
// a pipeline's runs, and reading, clearing and copying console lines.
#pragma once

namespace vantrel {

namespace commands {
class CommandRegistry;
}

inline constexpr char kClipboardRefused[] = "The clipboard refused the text.";

void bind_run_commands(commands::CommandRegistry& registry);

}  // namespace vantrel
