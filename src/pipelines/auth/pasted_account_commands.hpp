// The Accounts page's commands for accounts added from a paste (bots,
// webhooks, Slack's app tokens, personal tokens), the Telegram phone link,
// the Discord invitation and the choices of step settings.
#pragma once

namespace vantrel {

namespace commands {
class CommandRegistry;
}

void bind_pasted_account_commands(commands::CommandRegistry& registry);

}  // namespace vantrel
