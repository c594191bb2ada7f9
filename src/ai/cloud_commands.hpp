// The page's commands for cloud AI: the settings page's status, keys and
// choices, the keys pages, and the browser sign-ins with their housekeeping.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_settings.hpp"
#include "base/json.hpp"

namespace vantrel::commands {
class CommandRegistry;
}

namespace vantrel::platform {
class Opener;
}

namespace vantrel::ai {

struct Ai;

inline constexpr char kUnknownModel[] = "unknown model";
inline constexpr char kBadProjectId[] = "a project ID has only lowercase letters, digits and dashes";

// The name as text, or an object whose only member is the name, with null
// (defined beside the settings' own reading of it).
std::expected<CloudProvider, std::string> read_cloud_provider(const Json& value);

// Where the provider's API keys are made.
std::string_view keys_page(CloudProvider provider);

std::expected<RawJson, std::string> cloud_status(Ai& ai);
std::expected<void, std::string> cloud_set_key(CloudProvider provider, std::string_view key);
std::expected<void, std::string> cloud_set_settings(Ai& ai, CloudProvider provider,
                                                    const std::optional<std::string>& model, bool keep_identifiers);
std::expected<void, std::string> cloud_open_keys_page(platform::Opener& opener, CloudProvider provider);
void cloud_cancel_sign_in(Ai& ai);
std::expected<void, std::string> cloud_sign_out(CloudProvider provider);
std::expected<void, std::string> cloud_set_google_project(Ai& ai, std::string_view project);

// The eight commands and the reader of their "provider" argument.
void bind_cloud_commands(commands::CommandRegistry& registry);

}  // namespace vantrel::ai
