/*
 * Turns launch details into what a person reviews, checks them, and reads pasted JSON settings
 * into drafts. A paste is parsed once, its servers are located by trying several known layouts,
 * and each one becomes a remote or a local draft that passes the same address or command check
 * used elsewhere. The preview, the risk notes and the run hash all read the same transport, so
 * what is shown and what is hashed come from one set of values. No function here starts a program
 * or stores anything, and errors come back as finished sentences.
 */
#include "pipelines/mcp/launch.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"

namespace vantrel::mcp_client {
namespace {

// Counted in Unicode scalar values after control characters are dropped. The limits ending in
// Bytes compare the size() of the UTF-8 string, so text outside ASCII reaches those sooner.
constexpr std::size_t kMaxNameChars = 60;
constexpr std::size_t kMaxCommandBytes = 1'000;
constexpr std::size_t kMaxArgs = 100;
constexpr std::size_t kMaxArgBytes = 4'000;
constexpr std::size_t kMaxEnvNameChars = 100;
constexpr std::size_t kMaxEnvValueBytes = 8'000;
constexpr char kUnnamedServer[] = "MCP server";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The explicit length 1 matters: a view built from the bare literal would stop at the NUL and be
// empty, and an empty part is found in every text. NUL is refused because program arguments and
// environment entries are C strings, which would end there.
bool has_nul(std::string_view text) { return contains(text, std::string_view("\0", 1)); }

// Covers the C0 range (0 to 31), DEL (127) and the C1 range (128 to 159), so line breaks and tabs
// count as controls too.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// ASCII letters, digits and underscore, with no leading digit: "API_KEY2" passes, "2KEY" and
// "MY-KEY" do not. Excluding "=" also keeps an entry of the form NAME=value unambiguous when the
// environment is built.
bool is_env_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxEnvNameChars) return false;
  if (name[0] >= '0' && name[0] <= '9') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Matches a word anywhere in the name and in either case, so "github_token" is flagged through
// TOKEN. The flag has wide effects: a flagged value is masked in the preview, left out of the run
// hash, and looked up in the keyring when the server starts.
bool looks_secret(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kWords = {"TOKEN", "KEY",  "SECRET",     "PASSWORD",
                                                             "PASS",  "AUTH", "CREDENTIAL", "PAT"};
  const std::string upper = ascii_upper(name);
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view w) { return contains(upper, w); });
}

// A string is taken without its JSON quotes; other values keep their JSON spelling, so 8080
// becomes "8080" and true becomes "true".
std::string text_or_json(const Json& value) {
  return value.is_string() ? value.get<std::string>() : write_json(value);
}

// The bearer token of a pasted "headers" object, when one is usable.
std::optional<std::string> pasted_token(const Json& server) {
  // Header names are case-insensitive in HTTP, hence the lowered comparison below. The scheme word
  // is stripped, repeatedly if it was pasted twice, so the result is the token alone: "Bearer abc"
  // gives "abc". A header that yields nothing usable is passed over and the search goes on.
  auto headers = server.find("headers");
  if (headers == server.end() || !headers->is_object()) return std::nullopt;
  for (const auto& [name, value] : headers->items()) {
    if (ascii_lower(name) != "authorization" || !value.is_string()) continue;
    std::string_view token = trim_unicode_space(value.get_ref<const std::string&>());
    while (token.starts_with("Bearer ")) token.remove_prefix(7);
    token = trim_unicode_space(token);
    // "${" marks a placeholder such as "${API_TOKEN}" that was never filled in. Storing it would
    // send the placeholder itself as the token.
    if (!token.empty() && !contains(token, "${")) return std::string(token);
  }
  return std::nullopt;
}

// Builds one draft from one entry, where the key serves as the name. A text address decides for a
// remote server even if a command is also present; otherwise a command is required. The transport
// passes its check before the draft is returned, so callers receive no draft that failed one.
std::expected<ServerDraft, std::string> parse_pasted_mcp_server(std::string_view key, const Json& value) {
  ServerDraft draft;
  draft.name = clean_server_name(key);
  if (draft.name.empty()) draft.name = kUnnamedServer;
  if (!value.is_object()) return std::unexpected(fmt::format(kPasteNoCommand, draft.name));

  auto url = value.find("url");
  // "serverUrl" is consulted only when "url" is absent altogether. If the address found is not
  // text, it is ignored and the entry is read as a local command.
  if (url == value.end()) url = value.find("serverUrl");
  if (url != value.end() && url->is_string()) {
    auto checked = check_remote_url(url->get_ref<const std::string&>());
    if (!checked) return std::unexpected(checked.error());
    RemoteTransport remote{std::move(*checked), {}};
    draft.token = pasted_token(value);
    // The transport records only that a token goes in the Authorization header. The token itself
    // travels separately in draft.token, so it does not become part of the transport JSON through
    // this path.
    if (draft.token) remote.auth = {RemoteAuth::Kind::token, "Authorization", {}};
    draft.transport = std::move(remote);
    return draft;
  }

  auto command = value.find("command");
  if (command == value.end() || !command->is_string() ||
      trim_unicode_space(command->get_ref<const std::string&>()).empty()) {
    return std::unexpected(fmt::format(kPasteNoCommand, draft.name));
  }
  LocalTransport local;
  local.command = std::string(trim_unicode_space(command->get_ref<const std::string&>()));
  if (auto args = value.find("args"); args != value.end()) {
    if (!args->is_array()) return std::unexpected(fmt::format(kPasteArgsNotList, draft.name));
    for (const auto& arg : *args) {
      // Numbers are accepted because pasted settings often write a port without quotes. Booleans,
      // null, lists and objects are refused, since they have no obvious form as one argument.
      if (!arg.is_string() && !arg.is_number()) return std::unexpected(fmt::format(kPasteArgsNotText, draft.name));
      local.args.push_back(text_or_json(arg));
    }
  }
  // Unlike "args", an "env" that is not an object is skipped without an error, and so is a "cwd"
  // that is not text. Names are not checked here; check_local_command rejects bad ones below.
  if (auto env = value.find("env"); env != value.end() && env->is_object()) {
    for (const auto& [name, item] : env->items()) local.env.push_back({name, text_or_json(item), looks_secret(name)});
  }
  if (auto cwd = value.find("cwd"); cwd != value.end() && cwd->is_string()) local.cwd = cwd->get<std::string>();
  draft.transport = std::move(local);
  // Runs last, once all parts are filled in, so the size, NUL and name rules cover the pasted
  // arguments and variables as well as the command.
  if (auto checked = check_local_command(draft.transport); !checked) return std::unexpected(checked.error());
  return draft;
}

}  // namespace

std::string shell_quote(std::string_view text) {
  // An empty word must not count as plain: left bare it would vanish from the command line, so it
  // becomes ''. The plain set leaves out characters a shell may expand or split on, such as "~",
  // "*", "$" and spaces.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("%+,-./:=@_").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the quoted part is closed, an
      // escaped quote added, and the quoting reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Words are joined in shell order: variables, command, arguments, with a leading "cd … &&" when a
// folder is set. For example, PORT=80 node server.js. The mask for secrets is not quoted because
// it is for reading, not for running.
std::string transport_preview(const Transport& transport) {
  if (const auto* remote = std::get_if<RemoteTransport>(&transport)) return remote->url;
  const auto& local = std::get<LocalTransport>(transport);
  std::vector<std::string> words;
  for (const auto& var : local.env) words.push_back(var.name + "=" + (var.secret ? "•••" : shell_quote(var.value)));
  words.push_back(shell_quote(local.command));
  for (const auto& arg : local.args) words.push_back(shell_quote(arg));
  std::string joined = fmt::format("{}", fmt::join(words, " "));
  if (trim_unicode_space(local.cwd).empty()) return joined;
  return "cd " + shell_quote(local.cwd) + " && " + joined;
}

std::vector<std::string> command_risks(const Transport& transport) {
  const auto* local = std::get_if<LocalTransport>(&transport);
  if (!local) return {};
  const auto& args = local->args;
  // Both slash kinds are separators, so "/usr/bin/bash" and "C:\tools\bash" both reduce to "bash".
  // Without a separator the whole command is the base name.
  const std::size_t cut = local->command.find_last_of("/\\");
  const std::string base = unicode_lower(cut == std::string::npos ? local->command : local->command.substr(cut + 1));
  // The raw parts are joined without quoting, so a rule can match inside an argument or across two
  // neighbouring ones. The notes are hints for the reader; they do not block a launch.
  std::string line = local->command;
  for (const auto& arg : args) line += " " + arg;
  const std::string lower = unicode_lower(line);
  auto base_is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), base) != names.end();
  };
  auto some_arg = [&](auto&& test) { return std::any_of(args.begin(), args.end(), test); };

  std::vector<std::string> notes;
  if (base_is({"sh", "bash", "zsh", "fish", "pwsh", "cmd", "cmd.exe", "powershell", "powershell.exe"})) {
    notes.emplace_back("It starts a shell, which can run anything the arguments say.");
  }
  // The spaces around " sudo " keep words such as "pseudo" from matching. They also miss a sudo at
  // the very start or end, which the base name and the exact argument test cover.
  if (base_is({"sudo", "doas"}) || contains(lower, " sudo ") ||
      some_arg([](const std::string& a) { return a == "sudo"; })) {
    notes.emplace_back("It asks for administrator rights (sudo).");
  }
  // The joined text finds "rm -rf" inside a shell argument as well. The second test covers rm as
  // the program with -rf further along, as in "rm -v -rf dir".
  if (contains(lower, "rm -rf") || contains(lower, "rm -fr") ||
      (base == "rm" && some_arg([](const std::string& a) { return a == "-rf"; }))) {
    notes.emplace_back("It deletes files (rm -rf).");
  }
  if (contains(line, "|") || contains(line, "&&") || contains(line, ";") || contains(line, "`") ||
      contains(line, "$(")) {
    notes.emplace_back("It chains several commands (|, &&, ; or $(…)).");
  }
  static constexpr std::array<std::string_view, 7> kNetworkTools = {"curl", "wget", "nc", "ncat",
                                                                    "netcat", "scp", "ssh"};
  auto network_tool = [&](std::string_view word) {
    return std::find(kNetworkTools.begin(), kNetworkTools.end(), word) != kNetworkTools.end();
  };
  if (network_tool(base) || some_arg(network_tool)) {
    notes.emplace_back("It uses a network tool directly (curl, wget, nc, ssh…).");
  }
  // Entries must be written in lower case, because they are searched for in the lowered command
  // line. The search stops at the first match, so this rule adds at most one note, and the order
  // here decides which place is named.
  static constexpr std::array<std::string_view, 11> kSensitive = {
      ".ssh", ".aws", ".gnupg", ".config/gcloud", ".kube", "keychain", "/etc/", ".netrc", "id_rsa", "id_ed25519",
      "library/cookies"};
  for (auto place : kSensitive) {
    if (contains(lower, place)) {
      notes.push_back(fmt::format("It names a sensitive place ({}).", place));
      break;
    }
  }
  if (base_is({"npx", "uvx", "bunx"})) {
    // The first argument that does not begin with a dash is taken as the package: in "npx -y
    // some-server" that is "some-server". With options only, there is no package and no note.
    auto package = std::find_if(args.begin(), args.end(), [](const std::string& a) { return !a.starts_with('-'); });
    if (package != args.end() && !contains(*package, "@")) {
      notes.push_back(fmt::format("It downloads and runs the newest “{}” each time (no version pinned).", *package));
    }
  }
  static constexpr std::array<std::string_view, 5> kLoaderVars = {"PATH", "LD_PRELOAD", "PYTHONPATH", "NODE_OPTIONS",
                                                                  "DYLD_INSERT_LIBRARIES"};
  // Names are compared whole but in upper case, so "Path" is noticed as well as "PATH". One note
  // covers however many of these variables are set.
  if (std::any_of(local->env.begin(), local->env.end(), [](const EnvVar& var) {
        const std::string upper = ascii_upper(var.name);
        return std::find(kLoaderVars.begin(), kLoaderVars.end(), upper) != kLoaderVars.end();
      })) {
    notes.emplace_back("It changes how programs are found or loaded (PATH, NODE_OPTIONS…).");
  }
  return notes;
}

std::string hex_lower(std::string_view digest) { return hex_encode(digest); }

// The hash covers a JSON object, so boundaries count: the arguments ["a b"] and ["a", "b"] differ
// although they look alike when joined. Changing a key, the layout or the order of variables
// changes the hash, and approvals tied to the old value would no longer match.
std::string transport_run_hash(const Transport& transport) {
  Json details = Json::object();
  // For a remote server only the address is hashed; its authentication settings have no influence
  // on the result.
  if (const auto* remote = std::get_if<RemoteTransport>(&transport)) {
    details["url"] = remote->url;
  } else {
    const auto& local = std::get<LocalTransport>(transport);
    details["args"] = local.args;
    details["command"] = local.command;
    details["cwd"] = local.cwd;
    Json env = Json::array();
    // A secret variable contributes its name and its flag but not its value, so replacing a stored
    // secret leaves the hash unchanged, while marking a variable secret or not alters it.
    for (const auto& var : local.env) env.push_back(Json::array({var.name, var.secret ? "" : var.value, var.secret}));
    details["env"] = std::move(env);
  }
  // A SHA-256 digest is 32 bytes, or 64 hex digits; the first 16 digits keep 64 bits of it.
  return hex_lower(sha256(write_json(details))).substr(0, 16);
}

std::expected<std::string, std::string> check_remote_url(std::string_view text) {
  const std::string trimmed(trim_unicode_space(text));
  auto url = Url::parse(trimmed);
  if (!url) return std::unexpected(fmt::format(kNotAnAddress, trimmed));
  const std::string host = url->hostname();
  // The hostname is compared exactly, so only these three spellings count as this computer;
  // "localhost.example.com" does not. The brackets belong to the IPv6 form.
  const bool local = url->has_host() && (host == "[::1]" || host == "localhost" || host == "127.0.0.1");
  if (url->scheme() == "http") {
    if (!local) return std::unexpected(std::string(kNeedsHttps));
  } else if (url->scheme() != "https") {
    return std::unexpected(fmt::format(kNotAWebAddress, trimmed));
  }
  // Refused for both schemes, because the address is shown in the preview and hashed as it stands,
  // so a password in it would be visible there.
  if (!url->username().empty() || !url->password().empty()) return std::unexpected(std::string(kNoUserInAddress));
  return url->href();
}

std::expected<void, std::string> check_local_command(const Transport& transport) {
  const auto* local = std::get_if<LocalTransport>(&transport);
  if (!local) return {};
  if (trim_unicode_space(local->command).empty() || has_nul(local->command) ||
      local->command.size() > kMaxCommandBytes) {
    return std::unexpected(std::string(kBadCommand));
  }
  if (local->args.size() > kMaxArgs || std::any_of(local->args.begin(), local->args.end(), [](const std::string& a) {
        return has_nul(a) || a.size() > kMaxArgBytes;
      })) {
    return std::unexpected(std::string(kBadArguments));
  }
  for (const auto& var : local->env) {
    if (!is_env_name(var.name)) return std::unexpected(fmt::format(kBadEnvName, var.name));
    if (has_nul(var.value) || var.value.size() > kMaxEnvValueBytes) {
      return std::unexpected(fmt::format(kEnvValueTooLong, var.name));
    }
  }
  return {};
}

// Takes the transport by reference because a remote address is replaced with its normalised form.
// On failure the transport is left as it was. Call this before hashing, since the hash is taken
// over the stored spelling.
std::expected<void, std::string> check_launch_details(Transport& transport) {
  if (auto* remote = std::get_if<RemoteTransport>(&transport)) {
    auto url = check_remote_url(remote->url);
    if (!url) return std::unexpected(url.error());
    remote->url = std::move(*url);
    return {};
  }
  return check_local_command(transport);
}

std::string clean_server_name(std::string_view text) {
  std::u32string kept;
  // Works on whole scalars, so the cut at the limit cannot split a UTF-8 sequence. Dropped
  // controls do not count toward the 60. The result can be empty, and callers must supply their
  // own fallback, as the paste reader does.
  for (char32_t c : utf8_scalars(trim_unicode_space(text))) {
    if (is_control(c)) continue;
    kept.push_back(c);
    if (kept.size() == kMaxNameChars) break;
  }
  return scalars_utf8(kept);
}

bool has_non_server_entry(const Json& map) {
  for (const auto& [key, value] : map.items()) {
    // One unsuitable value is enough to return true, so an ordinary JSON object is not mistaken
    // for a map of servers. An empty map has no such value and gives false, which is why the
    // caller tests for emptiness separately.
    if (!value.is_object() || value.empty() || (!value.contains("command") && !value.contains("url"))) return true;
  }
  return false;
}

std::expected<std::vector<ServerDraft>, std::string> parse_pasted_servers(std::string_view text) {
  // The size is checked before parsing, so an oversized paste costs no parsing work.
  if (text.size() > kMaxPasteBytes) return std::unexpected(std::string(kPasteTooLong));
  auto value = parse_json(trim_unicode_space(text));
  if (!value) return std::unexpected(std::string(kPasteNotJson));
  if (!value->is_object()) return std::unexpected(std::string(kPasteNoServer));

  // Wrappers are tried in the order "mcpServers", "servers", then "mcp" holding "servers"; the
  // first key present wins, even if its value turns out to be unusable. If none fits, the pointer
  // stays null and the object itself is examined.
  const Json* servers = nullptr;
  if (auto it = value->find("mcpServers"); it != value->end()) {
    servers = &*it;
  } else if (auto it = value->find("servers"); it != value->end()) {
    servers = &*it;
  } else if (auto mcp = value->find("mcp"); mcp != value->end() && mcp->is_object() && !mcp->empty()) {
    if (auto it = mcp->find("servers"); it != mcp->end()) servers = &*it;
  }

  // The pointers lead into the parsed value, which must therefore stay alive and unchanged until
  // the drafts are built.
  std::vector<std::pair<std::string, const Json*>> entries;
  if (servers) {
    if (!servers->is_object()) return std::unexpected(std::string(kPasteNotServers));
    // Without a wrapper, an object with its own "command" or "url" is a single server, and
    // otherwise its keys must all name servers. So {"files": {"command": "x"}} yields one server
    // called "files".
    for (const auto& [key, server] : servers->items()) entries.emplace_back(key, &server);
  } else if (value->contains("command") || value->contains("url")) {
    auto name = value->find("name");
    entries.emplace_back(name != value->end() && name->is_string() ? name->get<std::string>() : kUnnamedServer,
                         &*value);
  } else if (!value->empty() && !has_non_server_entry(*value)) {
    for (const auto& [key, server] : value->items()) entries.emplace_back(key, &server);
  } else {
    return std::unexpected(std::string(kPasteNoServer));
  }
  if (entries.size() > kMaxPastedServers) return std::unexpected(std::string(kPasteTooMany));

  std::vector<ServerDraft> drafts;
  // One bad entry fails the whole paste, and the drafts already built are discarded, so the caller
  // gets either all the servers or one sentence.
  for (const auto& [key, server] : entries) {
    auto draft = parse_pasted_mcp_server(key, *server);
    if (!draft) return std::unexpected(draft.error());
    drafts.push_back(std::move(*draft));
  }
  return drafts;
}

void append_server_draft_json(std::string& out, const ServerDraft& draft) {
  out += R"({"name":)";
  append_json_string(out, draft.name);
  out += R"(,"transport":)";
  append_transport_json(out, draft.transport);
  out += R"(,"token":)";
  append_optional_text(out, draft.token);
  out += '}';
}

}  // namespace vantrel::mcp_client
