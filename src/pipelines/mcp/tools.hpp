// Reading a server's tools over a live connection and keeping the list with
// the server, each tool with a short hash of what decides how it is called.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/mcp/config.hpp"

namespace vantrel::sql {
class Database;
}

namespace vantrel::mcp_client {

struct McpManager;

inline constexpr char kCouldNotListTools[] = "The server couldn't list its tools: {}";
inline constexpr char kToolsLine[] = "{} tools.";
inline constexpr std::size_t kMaxKeptTools = 200;
inline constexpr std::size_t kMaxToolNameBytes = 128;
inline constexpr std::size_t kMaxToolTitleChars = 120;
inline constexpr std::size_t kMaxToolDescriptionChars = 1000;

// One listed tool as stored; none without a usable name.
std::optional<ToolInfo> tool_info_from_tool(const Json& tool);
// 16 hex: SHA-256 of [name, description as given, inputSchema, outputSchema].
std::string tool_hash(const Json& name, const Json& description, const Json& input_schema, const Json& output_schema);
std::string write_tool_list_json(const std::vector<ToolInfo>& tools);
// Rows changed, or the database's error.
std::expected<std::int64_t, std::string> save_server_tools(sql::Database& db, std::string_view id,
                                                           std::string_view tools_json, std::uint64_t now_ms);
// The server's tools read afresh and stored; a failed listing keeps the stored list.
std::expected<std::vector<ToolInfo>, std::string> list_server_tools(McpManager& manager, std::string_view id,
                                                                    std::uint64_t now_ms);

}  // namespace vantrel::mcp_client
