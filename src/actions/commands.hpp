// The page's commands over actions on the computer: actions_log and the kill plans.
#pragma once

#include "commands/dispatcher.hpp"

namespace vantrel::actions {

void bind_actions_commands(commands::CommandRegistry& registry);
// kill_prepare, kill_dismiss, kill_run, kill_check and kill_fix.
void bind_kill_commands(commands::CommandRegistry& registry);
// actions_dismiss, actions_approve, actions_force_quit, actions_undo and actions_propose.
void bind_card_commands(commands::CommandRegistry& registry);

}  // namespace vantrel::actions
