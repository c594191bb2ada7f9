// The records of outside MCP servers: their settings, tools and sign-in
// state, the mcp_servers table that keeps them and the keychain items that
// keep their secrets. Settings never hold a secret value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace vantrel {
class PipelinesStore;
}

namespace vantrel::mcp_client {

inline constexpr char kMcpItemPrefix[] = "pipelines-mcp-";

struct EnvVar {
  std::string name;
  std::string value;  // empty in stored settings when `secret`
  bool secret = false;
  bool operator==(const EnvVar&) const = default;
};

struct RemoteAuth {
  enum class Kind { none, token, oauth };
  Kind kind = Kind::none;
  std::string header;     // token: the header that carries it
  std::string client_id;  // oauth: the client the user supplied, or empty
  bool operator==(const RemoteAuth&) const = default;
};

struct LocalTransport {
  std::string command;
  std::vector<std::string> args;
  std::string cwd;  // empty for none
  std::vector<EnvVar> env;
  bool operator==(const LocalTransport&) const = default;
};

struct RemoteTransport {
  std::string url;
  RemoteAuth auth;
  bool operator==(const RemoteTransport&) const = default;
};

using Transport = std::variant<LocalTransport, RemoteTransport>;

struct McpServerConfig {
  std::string id;
  std::string name;
  Transport transport;
  std::optional<std::string> approved;  // the run hash the user approved
  std::int64_t created_at = 0;          // ms since 1970
  std::int64_t updated_at = 0;
  bool operator==(const McpServerConfig&) const = default;
};

struct ToolInfo {
  std::string name;
  std::optional<std::string> title;
  std::string description;
  Json input_schema;
  Json output_schema;  // null when the server gave none
  std::optional<bool> read_only;
  std::optional<bool> destructive;
  std::string hash;
  bool operator==(const ToolInfo&) const = default;
};

struct LoadedMcpServer {
  McpServerConfig config;
  std::vector<ToolInfo> tools;
  std::int64_t tools_at = 0;  // 0 when the tools were never stored
};

// "pipelines-mcp-<id>-<suffix>"; the suffixes are "token", "oauth" and "env-<name>".
std::string mcp_secret_item(std::string_view id, std::string_view suffix);
std::string mcp_token_item(std::string_view id);

// Readers: unknown members are skipped; errors name the member at fault.
std::expected<Transport, std::string> read_transport(const Json& value);
std::expected<McpServerConfig, std::string> read_server_config(const Json& value);
std::expected<ToolInfo, std::string> read_tool_info(const Json& value);

// Compact JSON, members in declared order.
void append_transport_json(std::string& out, const Transport& transport);
void append_server_config_json(std::string& out, const McpServerConfig& config);
void append_tool_info_json(std::string& out, const ToolInfo& tool);
std::string server_config_json(const McpServerConfig& config);
// A text, or null.
void append_optional_text(std::string& out, const std::optional<std::string>& text);

// One stored row: the config read whole (trailing text or a bad member gives
// none, which hides the server), the tools as a list (one bad entry gives none).
std::optional<LoadedMcpServer> parse_mcp_server_row(std::string_view config, std::string_view tools,
                                                    std::int64_t tools_ms);

// Every stored server in insertion order, or "pipelines store poisoned",
// "Pipelines are unavailable." or the database's text. The store lock is
// released before any JSON is read.
std::expected<std::vector<LoadedMcpServer>, std::string> load_mcp_servers(PipelinesStore& store);

// Inserts the row, or on the same id replaces config and updated_ms only.
std::expected<void, std::string> save_mcp_server(PipelinesStore& store, const McpServerConfig& config,
                                                 std::uint64_t now_ms);
std::expected<void, std::string> delete_mcp_server_row(PipelinesStore& store, std::string_view id);

}  // namespace vantrel::mcp_client
