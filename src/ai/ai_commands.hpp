// The page's commands of the AI settings.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "ai/ai_settings.hpp"

namespace vantrel::commands {
class CommandRegistry;
}

namespace vantrel::ai {

struct Ai;

// Blank texts clear a setting; an address must form a URL once normalised.
std::expected<void, std::string> ai_set_settings(Ai& ai, std::optional<std::string> ollama_url,
                                                 std::optional<std::string> model);
// The key (trimmed; blank deletes it) goes only to the keychain.
std::expected<void, std::string> ai_set_web_search(Ai& ai, std::optional<std::string> key, bool always_allow);

void bind_ai_commands(commands::CommandRegistry& registry);

}  // namespace vantrel::ai
