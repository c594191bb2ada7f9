// The page's commands over outside MCP servers: list, add, approve, remove,
// disconnect, paste, preview, set a secret, read the log and cancel a
// sign-in. Each change announces pipelines_mcp.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pipelines/mcp/manager.hpp"

namespace vantrel::commands {
class CommandRegistry;
}

namespace vantrel::mcp_client {

inline constexpr char kNeedsName[] = "Give the server a name.";
inline constexpr char kBadToken[] = "That token has line breaks or is too long.";
inline constexpr char kStaleRunHash[] = "The server's settings changed since you looked. Check them again.";
inline constexpr char kServerVanished[] = "The server vanished.";
inline constexpr char kNotASecret[] = "{} isn't a secret of this server.";
inline constexpr char kBadSecretValue[] = "That value has line breaks or is too long.";

// Secrets go to the keychain first; when anything after that fails, the
// items written are removed again.
std::expected<McpServerSummary, std::string> add_mcp_server(McpManager& manager, std::string_view name,
                                                            Transport transport,
                                                            const std::optional<std::string>& token);
std::expected<void, std::string> approve_mcp_server(McpManager& manager, std::string_view id,
                                                    std::string_view run_hash);
std::expected<void, std::string> remove_mcp_server(McpManager& manager, std::string_view id);
std::expected<void, std::string> set_mcp_secret(McpManager& manager, std::string_view id, std::string_view name,
                                                std::string_view value);

void bind_mcp_commands(commands::CommandRegistry& registry);

}  // namespace vantrel::mcp_client
