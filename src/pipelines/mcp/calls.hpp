// The registry over time: one live connection per server, reused until it
// ends, and one tool call on it with its time limit.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "mcp/client.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/mcp/manager.hpp"
#include "pipelines/mcp/remote_auth.hpp"

namespace vantrel::mcp_client {

inline constexpr char kEndedStartingAgain[] = "The connection ended; starting again.";
inline constexpr char kConnectionEnded[] = "The connection ended.";
inline constexpr char kClosedAtOnce[] = "The connection closed at once.";
inline constexpr char kToolTooSlow[] = "{} didn't finish within {} seconds.";
inline constexpr char kToolFailed[] = "{} failed: {}";
inline constexpr char kToolInBackground[] = "{} runs as a background task, which Vantrel doesn't support yet.";
inline constexpr char kToolWantsInput[] = "{} asked for more input during the call, which Vantrel can't give yet.";

inline constexpr char kCallPoolName[] = "mcp-call";
inline constexpr std::size_t kCallThreads = 8;

// The host's MCP slot: stored tool descriptions, and calls on a small pool.
McpClientsService mcp_clients_service(std::shared_ptr<McpManager> manager);

// The live client of the server, connecting when there is none.
std::expected<std::shared_ptr<mcp::McpClient>, ConnectFailure> connection_for(McpManager& manager,
                                                                              std::string_view id);
// The tool's answer: content, structuredContent, isError, _meta and
// resultType as far as present.
McpCallAnswer call_mcp_tool(McpManager& manager, std::string_view id, std::string_view tool, Json arguments);
// Takes the server's entry out when `used` has ended.
void drop_ended_connection(McpManager& manager, std::string_view id, const std::shared_ptr<mcp::McpClient>& used);

}  // namespace vantrel::mcp_client
