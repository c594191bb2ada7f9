// The page's commands over actions on the computer: actions_log.
#pragma once

#include "commands/dispatcher.hpp"

namespace vantrel::actions {

void bind_actions_commands(commands::CommandRegistry& registry);

}  // namespace vantrel::actions
