// One new connection to one outside MCP server: approval first, then its
// program started or its remote address authenticated, then the handshake
// under a deadline. Progress goes to the server's log; problems become a
// sentence with whether trying again later can help.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "mcp/client.hpp"
#include "pipelines/mcp/manager.hpp"
#include "pipelines/mcp/remote_auth.hpp"

namespace vantrel::mcp_client {

inline constexpr char kClientName[] = "Vantrel";
inline constexpr char kClientVersion[] = "0.1.1";

inline constexpr char kNotApproved[] =
    "{} hasn't been approved yet (or its settings changed). Open Accounts → MCP servers and choose Run it.";
inline constexpr char kHandshakeTooSlow[] = "{} didn't answer within {} seconds.";
inline constexpr char kWantsSignInStatus[] = "{} wants you to sign in.";
inline constexpr char kWantsSignIn[] = "{} wants you to sign in. Open Accounts → MCP servers and choose Sign in.";
inline constexpr char kStoreShortcutProgram[] =
    "Couldn't connect to {}: “{}” is a Microsoft Store shortcut, not the program itself. Install it, or give its "
    "full path.";
inline constexpr char kCouldNotConnect[] = "Couldn't connect to {}: {}";
inline constexpr char kConnectingLine[] = "Connecting to {}";
inline constexpr char kCouldNotConnectLine[] = "Couldn't connect: {}";
inline constexpr char kConnectedLine[] = "Connected";

// "<name> (MCP <version>)" from the server's opening answer; none without a name.
std::optional<std::string> describe_mcp_server(const Json& opening);
// A refusal with HTTP 401, or a text saying "unauthorized" in any case.
bool handshake_wants_sign_in(const mcp::McpFailure& failure);

std::expected<McpConnection, ConnectFailure> connect_mcp_server(McpManager& manager, const McpServerConfig& config);

}  // namespace vantrel::mcp_client
