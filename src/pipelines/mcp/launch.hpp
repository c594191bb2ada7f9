// What the user reviews before a server runs: the exact command line, its
// risks and the run hash an approval binds to; the checks of launch details;
// and the reading of pasted server settings.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/mcp/config.hpp"

namespace vantrel::mcp_client {

inline constexpr char kNotAnAddress[] = "“{}” isn't an address.";
inline constexpr char kNeedsHttps[] = "A remote MCP server needs https (http only on this computer).";
inline constexpr char kNotAWebAddress[] = "“{}” isn't a web address.";
inline constexpr char kNoUserInAddress[] = "Don't put a name or password in the address; add a token instead.";
inline constexpr char kBadCommand[] = "The command is empty or too long.";
inline constexpr char kBadArguments[] = "Too many arguments, or one is too long.";
inline constexpr char kBadEnvName[] = "“{}” isn't an environment variable name.";
inline constexpr char kEnvValueTooLong[] = "{}'s value is too long.";

inline constexpr char kPasteTooLong[] = "That's too long to be a server's settings.";
inline constexpr char kPasteNotJson[] = "That isn't JSON Vantrel can read. Paste the whole block, starting with {.";
inline constexpr char kPasteNotServers[] = "mcpServers should be an object of servers.";
inline constexpr char kPasteNoServer[] = "Vantrel didn't find a server in it (no mcpServers, command or url).";
inline constexpr char kPasteTooMany[] = "That's more than 20 servers at once.";
inline constexpr char kPasteNoCommand[] = "{}: there's no command or url.";
inline constexpr char kPasteArgsNotList[] = "{}: args should be a list.";
inline constexpr char kPasteArgsNotText[] = "{}: args should be text.";
inline constexpr std::size_t kMaxPasteBytes = 65'536;
inline constexpr std::size_t kMaxPastedServers = 20;

// Quoted for a POSIX shell; plain words stay as they are.
std::string shell_quote(std::string_view text);
// The one-line command line (secret values as "•••"), or a remote address.
std::string transport_preview(const Transport& transport);
// Plain-language notes on risky launch details, in rule order; none for a remote server.
std::vector<std::string> command_risks(const Transport& transport);
// 64 lower-case hex digits of a 32-byte digest.
std::string hex_lower(std::string_view digest);
// 16 lower-case hex characters: the start of SHA-256 of the launch details.
std::string transport_run_hash(const Transport& transport);

// The address to store (as the URL parser writes it), or the sentence why not.
std::expected<std::string, std::string> check_remote_url(std::string_view text);
// Nothing, or the first sentence of what is wrong; a remote transport passes.
std::expected<void, std::string> check_local_command(const Transport& transport);
// Either check by the transport's kind; a remote address becomes the form to store.
std::expected<void, std::string> check_launch_details(Transport& transport);

// A name the user typed or pasted: trimmed, controls dropped, 60 characters at most.
std::string clean_server_name(std::string_view text);

// One server a paste yields: what pipelines_mcp_add takes.
struct ServerDraft {
  std::string name;
  Transport transport;
  std::optional<std::string> token;
};

// The whole paste command: every server in the text, or the sentence of the
// first thing wrong. Nothing is stored.
std::expected<std::vector<ServerDraft>, std::string> parse_pasted_servers(std::string_view text);
// True when some value is not an object holding "command" or "url".
bool has_non_server_entry(const Json& map);
void append_server_draft_json(std::string& out, const ServerDraft& draft);

}  // namespace vantrel::mcp_client
