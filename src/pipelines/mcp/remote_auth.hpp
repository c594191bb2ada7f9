// How requests to a remote MCP server are authenticated: not at all, with a
// pasted token in the header the user named, or with an OAuth sign-in that
// is renewed shortly before it runs out.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/mcp/config.hpp"

namespace vantrel::mcp_client {

struct McpManager;

inline constexpr char kTokenMissing[] = "{}'s token isn't in the keyring. Paste it again.";
inline constexpr char kNotAHeaderName[] = "“{}” isn't a header name.";
inline constexpr char kTokenNotForHeader[] = "The token can't go in a header.";
inline constexpr char kSignInWanted[] = "{} wants you to sign in. Open Accounts → MCP servers.";
inline constexpr char kSignInEnded[] = "{}'s sign-in ended. Sign in again in Accounts.";
inline constexpr char kSignInEndedStatus[] = "{}'s sign-in ended.";
inline constexpr char kRefreshFailed[] = "Couldn't refresh {}'s sign-in: {}";
// A token is renewed when it runs out within this margin.
inline constexpr std::uint64_t kExpiryMarginMs = 60'000;

// A failure to connect: the sentence, and whether trying later can help.
struct ConnectFailure {
  std::string message;
  bool retryable = false;
  friend bool operator==(const ConnectFailure&, const ConnectFailure&) = default;
};

// The OAuth sign-in of a remote server as its keyring item keeps it.
struct Stored {
  std::string issuer;
  std::string token_endpoint;
  std::string client_id;
  std::string resource;
  OAuthCredential credential;
  friend bool operator==(const Stored&, const Stored&) = default;
};

std::expected<Stored, std::string> read_stored_sign_in(std::string_view text);
// Compact JSON: issuer, tokenEndpoint, clientId, resource, credential.
std::expected<std::string, std::string> stored_sign_in_json(const Stored& stored);

// The text unchanged, or a refusal when a byte is a control other than tab.
std::expected<std::string, std::string> header_value_from_text(std::string_view text);
bool is_authorization_header(std::string_view name);
// A token as RFC 9110 defines a field name.
bool is_header_name(std::string_view name);
std::expected<std::string, ConnectFailure> read_mcp_token(const std::optional<std::string>& token,
                                                          const McpServerConfig& config);
std::expected<std::string, ConnectFailure> token_header_value(const std::expected<std::string, std::string>& value);

struct RemoteAuthResult {
  std::optional<std::string> bearer;
  HttpHeaders extra_headers;
};
std::expected<RemoteAuthResult, ConnectFailure> prepare_remote_auth(McpManager& manager, const McpServerConfig& config,
                                                                    const RemoteTransport& transport);

}  // namespace vantrel::mcp_client
