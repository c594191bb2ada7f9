/*
 * Signs the user in to a remote MCP server with OAuth in the browser and keeps the result.
 * sign_in_to_mcp_server drives it: probe the server, find and check its settings, bind a local
 * listener, get a client ID, open the browser, wait for the redirect, and trade the code for a
 * token. Addresses taken from the server's answers go through check_sign_in_url before use, and a
 * failing step returns its sentence to the caller at once. The manager is shared state: its
 * pending flag lets a new sign-in cancel the one still waiting, and its secrets and store change
 * only once a token has arrived.
 */
#include "pipelines/mcp/remote_sign_in.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/task_pool.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "commands/dispatcher.hpp"
#include "pipelines/auth/oauth_sign_in.hpp"
#include "pipelines/auth/token_refresh.hpp"
#include "pipelines/kinds/answer_channel.hpp"
#include "pipelines/mcp/manager.hpp"
#include "pipelines/mcp/remote_auth.hpp"
#include "pipelines/pipelines.hpp"
#include "platform/app.hpp"

namespace vantrel::mcp_client {
namespace {
namespace remote_sign_in_detail {

using Outcome = std::expected<void, std::string>;

constexpr char kOnlyRemote[] = "Only remote servers sign in; a local one gets its keys from its settings.";
// Which of this and kNeverAsked the user sees depends on Discovery::challenged: a 401 from the
// server gives this one, another status the next.
constexpr char kAskedButNowhere[] = "The server asked for a sign-in but didn't say where. Add a token instead.";
constexpr char kNeverAsked[] = "This server didn't ask for a sign-in. If it needs a key, add it as a token instead.";
constexpr char kOtherResource[] = "The server's sign-in settings are for a different address; Vantrel won't use them.";
constexpr char kNoSignInServer[] = "The server didn't name its sign-in server.";
constexpr char kNoPkce[] = "The sign-in server doesn't support PKCE (S256), which MCP requires.";
constexpr char kNeedsClientId[] =
    "This server needs a client ID Vantrel doesn't have. Paste one from its documentation.";
constexpr char kOtherIssuer[] = "The sign-in answer came from a different server; Vantrel ignored it.";
constexpr char kNoIssuer[] = "The sign-in answer didn't say which server sent it; Vantrel ignored it.";
constexpr char kOtherState[] = "The sign-in answer didn't match this sign-in; try again.";
// Used both in the redirect address given to the sign-in server and by the catcher that waits for
// it, so the two can't drift apart.
constexpr char kCallbackPath[] = "/callback";

// The result is a view into the argument, which has to outlive it. A path of "/" becomes empty,
// which is how callers tell an address without a path.
std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// Gives null both for a missing member and for a value that isn't an object, so callers can pass
// whatever a server sent. The pointer reaches into `object` and is good only while that lives
// unchanged.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(std::string(name));
  return found == object.end() ? nullptr : &*found;
}

// A missing member and one of another type both read as empty text. For an endpoint that is
// enough, because check_sign_in_url refuses empty text.
std::string text_member(const Json& object, std::string_view name) {
  const Json* found = member(object, name);
  return found && found->is_string() ? found->get<std::string>() : std::string();
}

bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// A loopback server is asked directly: a proxy on another machine would take "localhost" to mean
// itself.
HttpClient sign_in_client(bool loopback) {
  if (!loopback) return http_client(true);
  HttpClientOptions direct;
  direct.no_proxy = true;
  direct.no_user_agent = true;
  return http_client(false, direct);
}

std::string discovery_body() {
  OrderedJson meta = OrderedJson::object();
  meta["io.modelcontextprotocol/clientCapabilities"] = OrderedJson::object();
  OrderedJson info = OrderedJson::object();
  info["name"] = "Vantrel";
  info["version"] = "0.1.1";
  meta["io.modelcontextprotocol/clientInfo"] = std::move(info);
  // discover sends the same constant in its MCP-Protocol-Version header, so body and header name
  // one version.
  meta["io.modelcontextprotocol/protocolVersion"] = kMcpSignInProtocol;
  OrderedJson params = OrderedJson::object();
  params["_meta"] = std::move(meta);
  OrderedJson body = OrderedJson::object();
  body["id"] = 1;
  body["jsonrpc"] = "2.0";
  body["method"] = "server/discover";
  body["params"] = std::move(params);
  return body.dump();
}

// `challenged` can be true while `challenge` is empty: a 401 without a usable WWW-Authenticate
// value. find_server_settings then tries the well-known addresses but still words its failure as a
// server that asked.
struct Discovery {
  bool challenged = false;
  ChallengeParams challenge;
};

// The answer's body is never read: only its status and challenge count.
std::expected<Discovery, std::string> discover(const HttpClient& http, const std::string& url) {
  HttpRequest post;
  post.method = "POST";
  post.url = url;
  post.headers = {{"Accept", "application/json, text/event-stream"},
                  {"MCP-Protocol-Version", kMcpSignInProtocol},
                  {"Mcp-Method", "server/discover"},
                  {"Content-Type", "application/json"}};
  post.body = discovery_body();
  post.timeout = kMcpSignInLimit;
  post.max_body_bytes = 0;
  post.keep_first = true;
  auto answer = http.send(post);
  if (!answer) return std::unexpected("couldn't reach the server: " + answer.error().message);
  Discovery out;
  // An answer other than 401 isn't a failure. The sign-in goes on from the well-known addresses,
  // since a server may publish settings without refusing this request.
  if (answer->status != 401) return out;
  out.challenged = true;
  for (const auto& [name, value] : answer->headers) {
    if (name != "www-authenticate") continue;
    // An oversized value or one with bytes outside printable ASCII and tab is passed over, leaving
    // the parameters empty. The loop ends at the first such header either way, so a second one is
    // not consulted.
    if (value.size() <= kMaxChallengeBytes && visible_ascii(value)) out.challenge = parse_bearer_challenge(value);
    break;
  }
  return out;
}

// The first candidate that reads, or none with the last failure's text.
std::expected<std::pair<std::string, Json>, std::string> first_metadata(const HttpClient& http,
                                                                       const std::vector<std::string>& candidates) {
  std::string last;
  for (const auto& candidate : candidates) {
    auto read = fetch_metadata_json(http, candidate);
    if (read) return std::pair{candidate, std::move(*read)};
    last = read.error();
  }
  return std::unexpected(last);
}

// What later steps need from the two metadata documents. `issuer` stays as the protected resource
// wrote it, `metadata` is kept for registration and the redirect check, and `scope` is empty when
// there is nothing but space to ask for.
struct ServerSettings {
  std::string issuer;
  Json metadata;
  Url authorize;
  std::string token_endpoint;
  std::optional<std::string> scope;
};

// Works in two hops: the protected-resource document names the sign-in server, whose own document
// then gives the endpoints. `loopback` says whether the MCP server itself is on this computer, and
// it decides for each address found here whether a local one is acceptable.
std::expected<ServerSettings, std::string> find_server_settings(const HttpClient& http, const std::string& url,
                                                                const std::string& resource, bool loopback,
                                                                const Discovery& discovery) {
  std::vector<std::string> candidates;
  // An address named in the challenge is the sole candidate. Without one, the well-known addresses
  // are tried, the one carrying the server's path first.
  if (const auto found = discovery.challenge.find("resource_metadata"); found != discovery.challenge.end()) {
    auto checked = check_sign_in_url(found->second, loopback);
    if (!checked) return std::unexpected(checked.error());
    candidates.push_back(checked->href());
  } else {
    auto checked = check_sign_in_url(url, loopback);
    if (!checked) return std::unexpected(checked.error());
    candidates = well_known_urls(*checked, "oauth-protected-resource");
  }
  auto protected_resource = first_metadata(http, candidates);
  if (!protected_resource) return std::unexpected(discovery.challenged ? kAskedButNowhere : kNeverAsked);
  const Json& prm = protected_resource->second;
  if (const Json* named = member(prm, "resource"); named && named->is_string()) {
    // Settings for another origin or path would lead to a token meant for some other service, so
    // the sign-in stops here.
    if (!resource_covers(named->get<std::string>(), resource)) return std::unexpected(kOtherResource);
  }
  const Json* servers = member(prm, "authorization_servers");
  if (!servers || !servers->is_array() || servers->empty() || !(*servers)[0].is_string()) {
    return std::unexpected(kNoSignInServer);
  }
  ServerSettings out;
  // The first listed server is used; further entries are not tried.
  out.issuer = (*servers)[0].get<std::string>();
  auto issuer = check_sign_in_url(out.issuer, loopback);
  if (!issuer) return std::unexpected(issuer.error());

  // An issuer with a path has its metadata under that path alone; the root's
  // belongs to another issuer and would refuse the sign-in.
  const bool issuer_has_path = !without_trailing_slashes(issuer->pathname()).empty();
  std::vector<std::string> as_candidates;
  for (const char* suffix : {"oauth-authorization-server", "openid-configuration"}) {
    auto urls = well_known_urls(*issuer, suffix);
    // For an issuer path of "/t", well_known_urls gives two addresses and the root one is dropped.
    // With the line after the loop, the candidates are
    // "/.well-known/oauth-authorization-server/t", "/.well-known/openid-configuration/t" and
    // "/t/.well-known/openid-configuration". Without a path there is only the root address, which
    // has to stay.
    if (issuer_has_path) urls.pop_back();
    for (auto& c : urls) as_candidates.push_back(std::move(c));
  }
  as_candidates.push_back(std::string(without_trailing_slashes(out.issuer)) + "/.well-known/openid-configuration");
  std::string last;
  bool found = false;
  for (const auto& candidate : as_candidates) {
    auto read = fetch_metadata_json(http, candidate);
    if (!read) {
      last = read.error();
      continue;
    }
    const Json* named = member(*read, "issuer");
    // The first document that reads decides. One with a missing or different issuer ends the
    // sign-in rather than moving on, because it would let one server speak for another. Slashes at
    // the end don't count as a difference.
    if (!named || !named->is_string() ||
        without_trailing_slashes(named->get_ref<const std::string&>()) != without_trailing_slashes(out.issuer)) {
      return std::unexpected(fmt::format("{} names a different issuer; Vantrel won't use it.", candidate));
    }
    out.metadata = std::move(*read);
    found = true;
    break;
  }
  if (!found) return std::unexpected(fmt::format("Vantrel couldn't read the sign-in server's settings ({}).", last));

  auto authorize = check_sign_in_url(text_member(out.metadata, "authorization_endpoint"), loopback);
  if (!authorize) return std::unexpected(authorize.error());
  out.authorize = std::move(*authorize);
  auto token = check_sign_in_url(text_member(out.metadata, "token_endpoint"), loopback);
  if (!token) return std::unexpected(token.error());
  out.token_endpoint = token->href();
  const Json* methods = member(out.metadata, "code_challenge_methods_supported");
  // A missing list counts as no support, so the sign-in never goes ahead without a promise of
  // S256.
  const bool s256 = methods && methods->is_array() &&
                    std::any_of(methods->begin(), methods->end(), [](const Json& m) { return m == "S256"; });
  if (!s256) return std::unexpected(kNoPkce);

  std::string scope;
  // A scope in the challenge wins over the supported list, even when it is blank; then no scope is
  // sent at all. Otherwise the list is joined with spaces: ["read", 5, "write"] becomes "read
  // write", as entries that aren't text are skipped.
  if (const auto asked = discovery.challenge.find("scope"); discovery.challenged && asked != discovery.challenge.end()) {
    scope = asked->second;
  } else if (const Json* supported = member(prm, "scopes_supported"); supported && supported->is_array()) {
    for (const auto& s : *supported) {
      if (!s.is_string()) continue;
      if (!scope.empty()) scope += ' ';
      scope += s.get<std::string>();
    }
  }
  if (!trim_unicode_space(scope).empty()) out.scope = std::move(scope);
  return out;
}

// Needs the final redirect address, port included, so the listener has to be bound before this is
// called. Without a registration endpoint the user is asked to paste a client ID.
std::expected<std::string, std::string> register_client(const HttpClient& http, const Json& metadata,
                                                        const std::string& redirect, bool loopback) {
  const Json* endpoint = member(metadata, "registration_endpoint");
  if (!endpoint || !endpoint->is_string()) return std::unexpected(kNeedsClientId);
  auto checked = check_sign_in_url(endpoint->get<std::string>(), loopback);
  if (!checked) return std::unexpected(checked.error());
  OrderedJson body = OrderedJson::object();
  body["application_type"] = "native";
  body["client_name"] = "Vantrel";
  body["grant_types"] = OrderedJson::array({"authorization_code", "refresh_token"});
  body["redirect_uris"] = OrderedJson::array({redirect});
  body["response_types"] = OrderedJson::array({"code"});
  // Vantrel registers as a public client: it gets no secret, and the PKCE verifier proves instead
  // that the code is redeemed by whoever asked for it.
  body["token_endpoint_auth_method"] = "none";
  HttpRequest post;
  post.method = "POST";
  post.url = checked->href();
  post.headers = {{"Content-Type", "application/json"}};
  post.body = body.dump();
  post.timeout = kMcpSignInLimit;
  post.max_body_bytes = kMaxMetadataBytes;
  auto answer = http.send(post);
  if (!answer) return std::unexpected("couldn't register Vantrel with the sign-in server: " + answer.error().message);
  // A body that isn't JSON becomes null, in which member finds nothing, so it ends in the same
  // refusal as a bad status or a missing client ID.
  const Json read = parse_json(answer->body).value_or(Json());
  const Json* id = member(read, "client_id");
  if (answer->status >= 200 && answer->status <= 299 && id && id->is_string()) return id->get<std::string>();
  return std::unexpected(fmt::format(
      "The sign-in server didn't register Vantrel (HTTP {}). Paste a client ID from the server's documentation "
      "instead.",
      answer->status));
}

// Makes the new sign-in the pending one and raises the flag of the one before it. Both happen
// under one lock, so two sign-ins starting together can't both remain pending.
SignInFlag register_flag(McpManager& manager) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto pending = manager.pending_sign_in.lock();
  // With a poisoned lock the flag is still returned, so the sign-in can run, but it isn't recorded
  // and a later one can't cancel it.
  if (pending.poisoned()) return flag;
  if (*pending) (*pending)->store(true);
  *pending = flag;
  return flag;
}

// The browser's redirect, caught on a thread that may wait; the sockets close when it ends.
std::expected<oauth::RedirectQuery, std::string> wait_for_sign_in_redirect(oauth::LoopbackListener listener,
                                                                           std::string state, SignInFlag cancel,
                                                                           Clock& clock) {
  // Static, so the pool is made on the first sign-in and shared by later ones. The listener moves
  // into a shared pointer so that it can live as long as the waiting thread needs it.
  static BlockingPool waits("mcp-sign-in", 4);
  return spawn_redirect_catcher(waits, std::make_shared<oauth::LoopbackListener>(std::move(listener)), kCallbackPath,
                                std::move(state), std::move(cancel), clock);
}

// Guards against an answer from a different sign-in server or for a different attempt. An `iss`
// that is present is compared even if the metadata never announced it; a missing one is refused
// only when the metadata promises it with a literal true.
Outcome check_redirect(const oauth::RedirectQuery& query, const Json& metadata, std::string_view state) {
  const auto iss = query.find("iss");
  if (iss != query.end()) {
    // Compared exactly with the issuer in the sign-in server's own metadata, not with
    // ServerSettings::issuer, which may differ from it by a slash at the end.
    if (iss->second != text_member(metadata, "issuer")) return std::unexpected(kOtherIssuer);
  } else if (const Json* says = member(metadata, "authorization_response_iss_parameter_supported");
             says && *says == Json(true)) {
    return std::unexpected(kNoIssuer);
  }
  const auto given = query.find("state");
  if (given == query.end() || given->second != state) return std::unexpected(kOtherState);
  return {};
}

}  // namespace remote_sign_in_detail
}  // namespace

bool is_loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

// Plain http passes only for a loopback host with `allow_loopback`; https passes for other hosts,
// and for loopback ones under the same condition. So a remote server can't steer requests to this
// computer, while a local test server can do without a certificate.
std::expected<Url, std::string> check_sign_in_url(std::string_view text, bool allow_loopback) {
  auto url = Url::parse(text);
  if (!url) return std::unexpected(fmt::format("\u201c{}\u201d isn't an address.", text));
  const bool loopback = url->has_host() && is_loopback_host(url->hostname());
  const bool safe = (url->scheme() == "http" && allow_loopback && loopback) ||
                    (url->scheme() == "https" && (!loopback || allow_loopback));
  if (!safe) {
    return std::unexpected(
        fmt::format("The server pointed Vantrel at \u201c{}\u201d, which isn't a safe https address.", text));
  }
  return std::move(*url);
}

// Reads name=value pairs until the text ends or a piece has no "=", and keeps what it had by then.
// From `Bearer scope="a b", Error=x` it gets scope "a b" and error "x": names are lowercased,
// values are not. A repeated name keeps its last value.
ChallengeParams parse_bearer_challenge(std::string_view value) {
  ChallengeParams out;
  std::string_view rest = trim_unicode_space(value);
  if (rest.starts_with("Bearer") || rest.starts_with("bearer")) rest.remove_prefix(6);
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t i = 0;
  for (;;) {
    while (i < rest.size() && (is_space(rest[i]) || rest[i] == ',')) ++i;
    if (i >= rest.size()) return out;
    const std::size_t name_start = i;
    while (i < rest.size() && rest[i] != '=' && rest[i] != ',') ++i;
    const std::string name = ascii_lower(trim_unicode_space(rest.substr(name_start, i - name_start)));
    if (i >= rest.size() || rest[i] != '=' || name.empty()) return out;
    ++i;
    std::string raw;
    if (i < rest.size() && rest[i] == '"') {
      ++i;
      while (i < rest.size() && rest[i] != '"') {
        // A backslash is dropped and the character after it taken as it is, so an escaped quote
        // doesn't end the value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        raw += rest[i++];
      }
      if (i < rest.size()) ++i;
    } else {
      // An unquoted value runs to the next comma, inner spaces included; the outer ones are
      // trimmed below.
      const std::size_t start = i;
      while (i < rest.size() && rest[i] != ',') ++i;
      raw = std::string(rest.substr(start, i - start));
    }
    out.insert_or_assign(name, std::string(trim_unicode_space(raw)));
  }
}

// Gives one spelling to addresses that differ only in a fragment or in slashes at the end: a path
// of "/mcp/#top" becomes "/mcp". Text that doesn't parse gets the same trimming. The result is
// what the sign-in sends as `resource` and stores.
std::string canonical_resource(std::string_view text) {
  const auto url = Url::parse(text);
  std::string written = url ? url->href() : std::string(text);
  if (const auto hash = written.find('#'); hash != std::string::npos) written.resize(hash);
  while (written.ends_with('/')) written.pop_back();
  return written;
}

// `sign_in_resource` is compared as given, so pass it through canonical_resource first. The added
// "/" keeps the match on whole path segments: "/api" covers "/api/mcp" but not "/apis".
bool resource_covers(std::string_view metadata_resource, std::string_view sign_in_resource) {
  const std::string named = canonical_resource(metadata_resource);
  const auto named_url = Url::parse(named);
  const auto own_url = Url::parse(sign_in_resource);
  if (!named_url || !own_url || named_url->origin() != own_url->origin()) return false;
  return sign_in_resource == named || sign_in_resource.starts_with(named + "/");
}

// The well-known part goes between host and path: "/mcp" gives
// "/.well-known/oauth-protected-resource/mcp" first, then the same without "/mcp". The root
// address is always last, which find_server_settings relies on when it drops it.
std::vector<std::string> well_known_urls(const Url& address, std::string_view suffix) {
  std::string origin = address.scheme() + "://" + address.hostname();
  if (address.port()) origin += ":" + std::to_string(*address.port());
  const std::string path(remote_sign_in_detail::without_trailing_slashes(address.pathname()));
  const std::string root = origin + "/.well-known/" + std::string(suffix);
  if (path.empty()) return {root};
  return {root + path, root};
}

// Its errors are fragments without a final stop, because find_server_settings puts the last one in
// brackets inside its own sentence.
std::expected<Json, std::string> fetch_metadata_json(const HttpClient& http, std::string_view address,
                                                     std::chrono::milliseconds limit) {
  HttpRequest get;
  get.url = std::string(address);
  get.headers = {{"Accept", "application/json"}};
  get.timeout = limit;
  get.max_body_bytes = kMaxMetadataBytes;
  auto answer = http.send(get);
  if (!answer) {
    if (answer.error().kind == HttpFailureKind::too_large) {
      return std::unexpected(fmt::format("{} is too big to be metadata", address));
    }
    return std::unexpected(fmt::format("couldn't reach {}: {}", address, answer.error().message));
  }
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(fmt::format("{} answered HTTP {}", address, answer->status));
  }
  auto parsed = parse_json(answer->body);
  if (!parsed) return std::unexpected(fmt::format("{} isn't JSON", address));
  return std::move(*parsed);
}

// Blocks until the browser's answer arrives or the wait ends, so call it where waiting is allowed.
// `now_ms` is read by the caller before that wait and serves both the credential and the saved
// config.
std::expected<void, std::string> sign_in_to_mcp_server(McpManager& manager, platform::Opener& opener,
                                                       std::string_view id, const std::optional<std::string>& client_id,
                                                       std::uint64_t now_ms) {
  using namespace remote_sign_in_detail;
  auto config = find_mcp_server(manager, id);
  if (!config) return std::unexpected(config.error());
  // Points into `config`, so setting `remote->auth` further down changes the config that is saved.
  auto* remote = std::get_if<RemoteTransport>(&config->transport);
  if (remote == nullptr) return std::unexpected(kOnlyRemote);
  auto server = check_sign_in_url(remote->url, true);
  if (!server) return std::unexpected(server.error());
  // A server elsewhere can never send the sign-in to this computer.
  const bool loopback = is_loopback_host(server->hostname());
  const HttpClient http = sign_in_client(loopback);

  auto discovery = discover(http, remote->url);
  if (!discovery) return std::unexpected(discovery.error());
  const std::string resource = canonical_resource(remote->url);
  auto settings = find_server_settings(http, remote->url, resource, loopback, *discovery);
  if (!settings) return std::unexpected(settings.error());

  // Bound before registration and before the browser opens, because the redirect address has to
  // contain the real port and the listener must be there when the answer comes.
  auto bound = oauth::bind_loopback_listener(0, false);
  if (!bound) return std::unexpected("can't listen for the sign-in: " + bound.error());
  const std::string redirect = fmt::format("http://127.0.0.1:{}{}", bound->port, kCallbackPath);

  std::string client;
  if (client_id && !trim_unicode_space(*client_id).empty()) {
    client = std::string(trim_unicode_space(*client_id));
  } else {
    auto registered = register_client(http, settings->metadata, redirect, loopback);
    if (!registered) return std::unexpected(registered.error());
    client = std::move(*registered);
  }
  // The browser request carries only the verifier's S256 challenge. The verifier itself goes to
  // the token endpoint, so a code caught on the way is useless without it.
  auto verifier = oauth::random_token_text(32);
  if (!verifier) return std::unexpected(verifier.error());
  auto state = oauth::random_token_text(16);
  if (!state) return std::unexpected(state.error());
  UrlPairs pairs = {{"response_type", "code"},
                    {"client_id", client},
                    {"redirect_uri", redirect},
                    {"code_challenge", oauth::pkce_challenge(*verifier)},
                    {"code_challenge_method", "S256"},
                    {"state", *state},
                    {"resource", resource}};
  if (settings->scope) pairs.emplace_back("scope", *settings->scope);

  // Registered only now, so that an attempt failing earlier leaves another sign-in's wait alone.
  const SignInFlag cancel = register_flag(manager);
  if (auto opened = opener.open_url(with_query_pairs(settings->authorize, pairs)); !opened) {
    return std::unexpected(opened.error());
  }
  auto query = wait_for_sign_in_redirect(std::move(*bound), *state, cancel, *manager.clock);
  if (!query) return std::unexpected(query.error());
  // Comes before the code is read, so a code from the wrong server or attempt is never exchanged.
  if (auto checked = check_redirect(*query, settings->metadata, *state); !checked) {
    return std::unexpected(checked.error());
  }
  auto code = oauth::read_oauth_callback(*query, *state);
  if (!code) return std::unexpected(code.error());

  // The redirect address, client ID and resource must be the same strings the browser request
  // carried; a sign-in server compares them with the ones it tied to the code.
  auto token = request_token(http, settings->token_endpoint,
                             {{"grant_type", "authorization_code"},
                              {"code", *code},
                              {"redirect_uri", redirect},
                              {"client_id", client},
                              {"code_verifier", *verifier},
                              {"resource", resource}},
                             kMaxMetadataBytes);
  if (!token) return std::unexpected(token_error_text(token.error()));
  Stored stored{settings->issuer, settings->token_endpoint, client, resource,
                email_from_id_token(*token, client, std::nullopt, now_ms)};
  auto written = stored_sign_in_json(stored);
  if (!written) return std::unexpected(written.error());
  // The keyring is written before the config, so a failure here returns while the saved config
  // still has its old authentication.
  if (auto kept = manager.secrets.set(fmt::format("pipelines-mcp-{}-oauth", id), *written); !kept) {
    return std::unexpected(kept.error());
  }
  remote->auth = RemoteAuth{RemoteAuth::Kind::oauth, "", client};
  config->updated_at = static_cast<std::int64_t>(now_ms);
  if (auto saved = save_mcp_server(*manager.store, *config, now_ms); !saved) return std::unexpected(saved.error());
  // The old status and any connection made before this sign-in are cleared before the
  // announcement, so listeners find the new state.
  set_mcp_status(manager, id, std::nullopt);
  disconnect_mcp_server(manager, id);
  announce_mcp_changed(manager);
  return {};
}

void bind_mcp_sign_in_command(commands::CommandRegistry& registry) {
  registry.bind("pipelines_mcp_sign_in",
                {{commands::state_param<Pipelines>("state")}, [](commands::CommandInput& input) -> commands::Answer {
                   const std::uint64_t now = wall_ms();
                   const auto manager = input.state<Pipelines>(0).mcp;
                   platform::AppHandle* app = input.app();
                   // A missing manager and a missing app handle give the same answer, as neither
                   // leaves anything to sign in with.
                   if (!manager || app == nullptr) return std::unexpected(std::string(commands::kNotAvailableYet));
                   auto signed_in = sign_in_to_mcp_server(*manager, app->opener(), input.text(0),
                                                          input.optional_text(1), now);
                   if (!signed_in) return std::unexpected(signed_in.error());
                   return Json();
                 }});
}

}  // namespace vantrel::mcp_client
