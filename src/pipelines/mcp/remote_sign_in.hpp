// Signing in to a remote MCP server that wants OAuth: its protected-resource
// and sign-in server settings found and checked, Vantrel registered as a
// public client when no client ID was given, the browser sign-in with PKCE
// and a resource indicator, and the outcome kept in the keyring.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/url.hpp"
#include "net/http_client.hpp"
#include "net/oauth_redirect.hpp"
#include "platform/opener.hpp"

namespace vantrel::commands {
class CommandRegistry;
}

namespace vantrel::mcp_client {

struct McpManager;
using SignInFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr char kMcpSignInProtocol[] = "2026-07-28";
inline constexpr std::chrono::seconds kMcpSignInLimit{20};
inline constexpr std::size_t kMaxMetadataBytes = 262'144;
// A longer WWW-Authenticate value is no challenge.
inline constexpr std::size_t kMaxChallengeBytes = 8192;

using ChallengeParams = std::map<std::string, std::string, std::less<>>;

bool is_loopback_host(std::string_view host);
std::expected<Url, std::string> check_sign_in_url(std::string_view text, bool allow_loopback);
ChallengeParams parse_bearer_challenge(std::string_view value);
std::string canonical_resource(std::string_view text);
// Whether the metadata's resource covers the sign-in's: same origin, and equal
// or a prefix that ends at a "/".
bool resource_covers(std::string_view metadata_resource, std::string_view sign_in_resource);
std::vector<std::string> well_known_urls(const Url& address, std::string_view suffix);
// `limit` bounds the whole request, a trickling answer's too; tests shorten it.
std::expected<Json, std::string> fetch_metadata_json(const HttpClient& http, std::string_view address,
                                                     std::chrono::milliseconds limit = kMcpSignInLimit);

std::expected<void, std::string> sign_in_to_mcp_server(McpManager& manager, platform::Opener& opener,
                                                       std::string_view id, const std::optional<std::string>& client_id,
                                                       std::uint64_t now_ms);

void bind_mcp_sign_in_command(commands::CommandRegistry& registry);

}  // namespace vantrel::mcp_client
