// The Model Context Protocol's fixed vocabulary: revisions, limits, error
// codes and the reserved metadata keys.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace vantrel::mcp {

// Revisions spoken, oldest first. The last is the one without initialize and
// without sessions; the others open with initialize.
inline constexpr std::array<std::string_view, 5> kProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                      "2025-11-25", "2026-07-28"};
inline constexpr std::string_view kModernVersion = "2026-07-28";
// Offered in initialize, and answered to an initialize asking for a revision
// that isn't one of the initialize era's.
inline constexpr std::string_view kLatestInitializeVersion = "2025-11-25";

bool is_initialize_version(std::string_view version);

// One message, as a line or an event, is at most this large; nesting deeper
// than this is refused before anything is built from it.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxMessageDepth = 256;

// JSON-RPC and MCP error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kUnsupportedVersion = -32022;

// Keys of the per-request envelope and of the server's identity in results.
inline constexpr char kMetaProtocolVersion[] = "io.modelcontextprotocol/protocolVersion";
inline constexpr char kMetaClientInfo[] = "io.modelcontextprotocol/clientInfo";
inline constexpr char kMetaClientCapabilities[] = "io.modelcontextprotocol/clientCapabilities";
inline constexpr char kMetaServerInfo[] = "io.modelcontextprotocol/serverInfo";

}  // namespace vantrel::mcp
