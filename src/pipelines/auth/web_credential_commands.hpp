// The Accounts page's web credential commands: list, save and remove. No
// answer ever holds a secret.
#pragma once

namespace vantrel {

namespace commands {
class CommandRegistry;
}

// pipelines_web_credentials, pipelines_save_web_credential,
// pipelines_remove_web_credential and the NewCredential record.
void bind_web_credential_commands(commands::CommandRegistry& registry);

}  // namespace vantrel
