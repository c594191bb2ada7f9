/*
 * Finds out whose pasted token it is and turns the service's answer into a Profile.
 * check_pasted_token picks the route: a login for Docker Hub, a GraphQL query for Linear, and a
 * GET of the provider's check address for the rest. Those last two hand the parsed answer to
 * profile_for_provider, which reads known field names and leaves unlisted providers to
 * fetch_profile, which goes by the answer's shape. Failures carry a status that callers act on:
 * 401 means the service refused the token, so other problems must not be reported as 401.
 */
#include "pipelines/auth/token_checks.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "pipelines/accounts/service_errors.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "version.hpp"

namespace vantrel {
namespace {
namespace check_detail {

constexpr char kNoPastedTokens[] = "this service takes no pasted tokens";
constexpr char kLinearViewerQuery[] =
    "query { viewer { id name email avatarUrl organization { name urlKey } } }";

// Walks down object members one name at a time and answers null as soon as a step is missing or
// isn't an object. It can't step into arrays; use a JSON pointer for that. A member holding JSON
// null is still found, so callers test the type too. The result points into `value`, which must
// outlive it.
const Json* at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* here = &value;
  for (std::string_view name : path) {
    if (!here->is_object()) return nullptr;
    auto it = here->find(name);
    if (it == here->end()) return nullptr;
    here = &*it;
  }
  return here;
}

// A member that is a string with at least one character.
std::optional<std::string> nonempty(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* found = at(value, path);
  if (!found || !found->is_string() || found->get_ref<const std::string&>().empty()) return std::nullopt;
  return found->get<std::string>();
}

// Earlier names win, and an empty string counts as absent: a GitHub answer with name "" and login
// "ann" gives "ann".
std::optional<std::string> first_nonempty(const Json& value, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (auto found = nonempty(value, {name})) return found;
  }
  return std::nullopt;
}

// The answer starts with ": " so it can be put straight after a sentence, and is empty when there
// is nothing to add. Unlike `at`, the pointer can pass through arrays, as in /errors/0/message.
// The contains test comes first because Json's own at() throws on a missing path.
std::string pointer_detail(const Json& body, const char* pointer) {
  const Json::json_pointer where(pointer);
  if (body.contains(where) && body.at(where).is_string()) return ": " + body.at(where).get<std::string>();
  return "";
}

HttpRequest request(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = kTokenCheckLimit;
  return r;
}

void add_headers(HttpRequest& r, const NamedTexts& headers) {
  for (const auto& header : headers) r.headers.push_back(header);
}

CheckFailure failure(std::uint16_t status, std::string message) { return CheckFailure{status, std::move(message)}; }

std::uint16_t status_of(const HttpResponse& answer) { return static_cast<std::uint16_t>(answer.status); }

bool succeeded(const HttpResponse& answer) { return answer.status >= 200 && answer.status <= 299; }

// GraphQL can report an error inside a 200 answer, so the status alone doesn't settle it: the
// first error's code is read as well, and success also needs a viewer with a string id.
std::expected<Profile, CheckFailure> linear_check(const HttpClient& http, const ProviderSpec& spec,
                                                  std::string_view key) {
  auto r = request("POST", spec.token_sign_in->check_url);
  r.headers.emplace_back("Authorization", authorization_value(spec.id, key));
  add_headers(r, spec.headers);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = write_json(OrderedJson{{"query", kLinearViewerQuery}});
  auto answer = http.send(r);
  if (!answer) return std::unexpected(failure(0, "couldn't reach Linear: " + answer.error().message));
  // A body that isn't JSON becomes null, so each lookup below misses and the HTTP status decides
  // which failure is reported.
  const Json body = parse_json(answer->body).value_or(Json());
  const Json* code = body.contains(Json::json_pointer("/errors/0/extensions/code"))
                         ? &body.at(Json::json_pointer("/errors/0/extensions/code"))
                         : nullptr;
  // Both forms of refusal leave as 401, whatever status Linear sent, so that a caller has one
  // number to test for a dead key.
  if (answer->status == 401 || (code && code->is_string() && code->get_ref<const std::string&>() == "AUTHENTICATION_ERROR")) {
    return std::unexpected(failure(401, "Linear refused the key"));
  }
  const Json* viewer = at(body, {"data", "viewer"});
  if (succeeded(*answer) && viewer && at(*viewer, {"id"}) && at(*viewer, {"id"})->is_string()) {
    return profile_for_provider("linear", *viewer);
  }
  // This also catches a 2xx answer without a usable viewer, so the failure can carry status 200. A
  // caller can't take a 2xx status here as success.
  return std::unexpected(failure(status_of(*answer), fmt::format("Linear didn't say whose key that is (HTTP {}){}",
                                                                 answer->status,
                                                                 pointer_detail(body, "/errors/0/message"))));
}

// Fills the check address, sends the token and reads the profile. A two-part token such as
// "12345:abc" puts its part before the colon into the address wherever {key} stands;
// authorization_value still gets the whole text.
std::expected<Profile, CheckFailure> general_check(const HttpClient& http, const ProviderSpec& spec,
                                                   std::string_view token) {
  const TokenSignIn& sign_in = *spec.token_sign_in;
  std::string address = sign_in.check_url;
  const auto colon = token.find(':');
  if (colon != std::string_view::npos && address.find("{key}") != std::string::npos) {
    const std::string_view prefix = token.substr(0, colon);
    // is_all_digits accepts empty text, so emptiness is tested separately. Digits alone can go
    // into the address without escaping.
    if (prefix.empty() || !is_all_digits(prefix)) return std::unexpected(failure(0, "a Phone number ID is all digits"));
    // The 5 is the length of "{key}". Each search resumes after the text just put in, so replaced
    // text is not scanned again.
    for (auto at = address.find("{key}"); at != std::string::npos; at = address.find("{key}", at + prefix.size())) {
      address.replace(at, 5, prefix);
    }
  }
  if (!nodes::parse_url(address)) return std::unexpected(failure(0, kHttpInvalidUrl));
  // The first pair gets '?' unless the address already has one, and later pairs get '&': "/me"
  // with a=1 and b=2 becomes "/me?a=1&b=2".
  for (const auto& [name, value] : sign_in.check_query) {
    address += address.find('?') == std::string::npos ? '?' : '&';
    address += form_urlencode(name) + "=" + form_urlencode(value);
  }
  auto r = request("GET", address);
  r.headers.emplace_back("Authorization", authorization_value(spec.id, token));
  add_headers(r, spec.headers);
  auto answer = http.send(r);
  if (!answer) return std::unexpected(failure(0, "couldn't reach the service: " + answer.error().message));
  if (succeeded(*answer)) {
    // GitHub lists a classic token's scopes in an answer header. The name is compared exactly, in
    // lower case, and the first match ends the search. A value with unprintable text leaves
    // `scopes` unset, which packages_scope_problem treats like a missing header.
    if (spec.id == "ghcr") {
      std::optional<std::string> scopes;
      for (const auto& [name, value] : answer->headers) {
        if (name == "x-oauth-scopes") {
          if (is_visible_header_text(value)) scopes = value;
          break;
        }
      }
      // The token works but has the wrong scopes, so this is 400 although GitHub answered with
      // success. As 401 it would make a later account check throw the token away.
      if (auto problem = packages_scope_problem(scopes)) return std::unexpected(failure(400, std::move(*problem)));
    }
    auto body = parse_json(answer->body);
    if (!body) return std::unexpected(failure(status_of(*answer), body.error()));
    return profile_for_provider(spec.id, *body);
  }
  const Json body = parse_json(answer->body).value_or(Json());
  const Json* code = at(body, {"error", "code"});
  // An error.code of 190 in the body counts as a refused token whatever the HTTP status was. With
  // HTTP 400 and code 190, both the failure's status and its sentence say 401.
  const bool refused_token = code && json_i64(*code) == 190;
  const std::uint16_t status = refused_token ? 401 : status_of(*answer);
  return std::unexpected(failure(status, fmt::format("the profile request failed (HTTP {}){}", status,
                                                     pointer_detail(body, "/error/message"))));
}

}  // namespace check_detail
}  // namespace

// The provider must have a token sign-in entry; linear_check and general_check read it without
// testing again.
std::expected<Profile, CheckFailure> check_pasted_token(const HttpClient& http, const ProviderSpec& spec,
                                                        std::string_view pasted) {
  if (!spec.token_sign_in) return std::unexpected(check_detail::failure(0, check_detail::kNoPastedTokens));
  if (spec.id == "dockerhub") {
    const auto colon = pasted.find(':');
    // Lower case makes "Ann" and "ann" the same account id. Without a colon the name is empty
    // here, and docker_hub_login then refuses the text before sending anything.
    const std::string user = ascii_lower(colon == std::string_view::npos ? std::string_view() : pasted.substr(0, colon));
    auto login = docker_hub_login(http, spec, pasted);
    if (!login) return std::unexpected(std::move(login.error()));
    // The login serves only as proof here and its token is dropped. The user name fills all three
    // text fields, and there is no picture.
    return Profile{user, user, user, std::nullopt};
  }
  if (spec.id == "linear") return check_detail::linear_check(http, spec, pasted);
  return check_detail::general_check(http, spec, pasted);
}

// Splits at the first colon, so the token may hold colons itself: "ann:a:b" sends the name "ann"
// and the secret "a:b". The name goes out as typed, not in lower case.
std::expected<std::string, CheckFailure> docker_hub_login(const HttpClient& http, const ProviderSpec& spec,
                                                          std::string_view user_and_token) {
  using check_detail::failure;
  if (!spec.token_sign_in) return std::unexpected(failure(0, check_detail::kNoPastedTokens));
  const auto colon = user_and_token.find(':');
  if (colon == std::string_view::npos) return std::unexpected(failure(0, "the Docker username is missing"));
  auto r = check_detail::request("POST", spec.token_sign_in->check_url);
  // This sets the whole header list, so the provider's own headers are not sent with the login.
  r.headers = {{"User-Agent", kUserAgent}, {"Content-Type", "application/json"}};
  r.body = write_json(OrderedJson{{"identifier", user_and_token.substr(0, colon)},
                                  {"secret", user_and_token.substr(colon + 1)}});
  auto answer = http.send(r);
  if (!answer) return std::unexpected(failure(0, "couldn't reach Docker Hub: " + answer.error().message));
  const Json body = parse_json(answer->body).value_or(Json());
  // A success without a usable access_token is not accepted: it falls through to the last failure,
  // which carries the 2xx status.
  if (check_detail::succeeded(*answer)) {
    if (auto token = check_detail::nonempty(body, {"access_token"})) return std::move(*token);
  }
  // A 403 is reported as 401 too, so both count as a refusal for callers.
  if (answer->status == 401 || answer->status == 403) {
    return std::unexpected(failure(401, "Docker Hub refused the username and token"));
  }
  std::string detail;
  if (const Json* message = check_detail::at(body, {"message"}); message && message->is_string()) {
    detail = ": " + message->get<std::string>();
  } else if (const Json* more = check_detail::at(body, {"detail"}); more && more->is_string()) {
    detail = ": " + more->get<std::string>();
  }
  return std::unexpected(failure(check_detail::status_of(*answer),
                                 fmt::format("Docker Hub didn't give a sign-in token (HTTP {}){}", answer->status, detail)));
}

// A missing header and an empty one differ: missing means a fine-grained token, empty means a
// classic token that can't read packages. "read:packages" alone passes, while "read:packages,repo"
// is refused with "repo" named in the sentence.
std::optional<std::string> packages_scope_problem(const std::optional<std::string>& scopes_header) {
  constexpr std::string_view kReadPackages = "read:packages";
  if (!scopes_header) {
    return "That's a fine-grained token, and GitHub's packages API only takes classic tokens. Make a classic token "
           "with only read:packages.";
  }
  std::vector<std::string> scopes = comma_list(*scopes_header);
  if (std::find(scopes.begin(), scopes.end(), kReadPackages) == scopes.end()) {
    return "That token can't read packages. Make a classic token with read:packages ticked.";
  }
  // Erases every copy, so a scope listed twice doesn't show up among the extra ones.
  std::erase(scopes, kReadPackages);
  if (scopes.empty()) return std::nullopt;
  std::string others;
  for (const auto& scope : scopes) others += (others.empty() ? "" : ", ") + scope;
  return fmt::format(
      "That token can do more than read packages ({}). Make a classic token with only read:packages, so Vantrel "
      "can't change anything.",
      others);
}

std::string json_id_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (auto n = json_u64(value)) return std::to_string(*n);
  return "";
}

// True for empty text, so a caller that needs at least one digit must test for that itself. Only
// ASCII digits count.
bool is_all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Trello gives the avatar's address without a file name, and the picture of this size lies beneath
// it.
std::string trello_avatar_url(std::string_view avatar) { return std::string(avatar) + "/170.png"; }

// Each branch maps one service's field names. `email` is the label for the account rather than
// strictly an address: it may be a login, a handle, a phone number or a workspace name. A missing
// id gives an empty string and other missing fields stay unset, with no error; an answer that
// isn't an object gives an empty Profile.
Profile profile_for_provider(std::string_view provider, const Json& answer) {
  using check_detail::at;
  using check_detail::first_nonempty;
  using check_detail::nonempty;
  if (!answer.is_object()) return {};
  auto id_of = [&](const Json& from, std::string_view name) {
    const Json* v = at(from, {name});
    return v ? json_id_text(*v) : std::string();
  };
  Profile p;
  if (provider == "github" || provider == "ghcr") {
    p.id = id_of(answer, "id");
    p.email = first_nonempty(answer, {"email", "login"});
    p.name = first_nonempty(answer, {"name", "login"});
    p.picture = nonempty(answer, {"avatar_url"});
  } else if (provider == "trello") {
    p.id = id_of(answer, "id");
    p.email = first_nonempty(answer, {"email", "username"});
    p.name = first_nonempty(answer, {"fullName", "username"});
    if (auto avatar = nonempty(answer, {"avatarUrl"})) p.picture = trello_avatar_url(*avatar);
  } else if (provider == "todoist") {
    p.id = id_of(answer, "id");
    p.email = nonempty(answer, {"email"});
    p.name = nonempty(answer, {"full_name"});
    p.picture = first_nonempty(answer, {"avatar_medium", "avatar_big"});
  } else if (provider == "whatsapp") {
    p.id = id_of(answer, "id");
    p.email = nonempty(answer, {"display_phone_number"});
    p.name = first_nonempty(answer, {"verified_name", "display_phone_number"});
  } else if (provider == "instagram") {
    // Accepts both {"data":[{...}]} and the bare object. If the first entry isn't an object, the
    // fields are read from the answer itself.
    const Json* first = answer.contains(Json::json_pointer("/data/0")) ? &answer.at(Json::json_pointer("/data/0"))
                                                                        : &answer;
    const Json& from = first->is_object() ? *first : answer;
    p.id = id_of(from, "user_id");
    // user_id is preferred, and id is used only when user_id is missing or can't be read as text
    // or a whole number.
    if (p.id.empty()) p.id = id_of(from, "id");
    std::optional<std::string> handle;
    if (auto username = nonempty(from, {"username"})) handle = "@" + *username;
    p.email = handle;
    p.name = nonempty(from, {"name"});
    if (!p.name) p.name = handle;
    p.picture = nonempty(from, {"profile_picture_url"});
  } else if (provider == "linear") {
    p.id = id_of(answer, "id");
    p.email = nonempty(answer, {"email"});
    if (auto name = nonempty(answer, {"name"})) {
      auto organization = nonempty(answer, {"organization", "name"});
      // The organization tells apart accounts of one person in several workspaces: "Ann (Acme)".
      p.name = organization ? fmt::format("{} ({})", *name, *organization) : *name;
    }
    p.picture = nonempty(answer, {"avatarUrl"});
  } else if (provider == "notion") {
    p.id = id_of(answer, "id");
    auto workspace = nonempty(answer, {"bot", "workspace_name"});
    p.email = nonempty(answer, {"bot", "owner", "user", "person", "email"});
    if (!p.email) p.email = workspace;
    auto name = nonempty(answer, {"name"});
    // With a workspace but no name this gives "Vantrel (Acme)"; without a workspace the name
    // stands alone or stays unset.
    p.name = workspace ? std::optional(fmt::format("{} ({})", name.value_or("Vantrel"), *workspace)) : name;
    p.picture = nonempty(answer, {"avatar_url"});
  } else {
    return fetch_profile(answer);
  }
  return p;
}

// Tries the shapes in a fixed order and the first match returns, even if some of its fields turn
// out empty. OpenID Connect comes last.
Profile fetch_profile(const Json& answer) {
  using check_detail::at;
  using check_detail::nonempty;
  Profile p;
  if (const Json* data = at(answer, {"data"}); data && data->is_object() && data->contains("username")) {
    p.id = nonempty(*data, {"id"}).value_or("");
    if (auto username = nonempty(*data, {"username"})) p.email = "@" + *username;
    p.name = nonempty(*data, {"name"});
    p.picture = nonempty(*data, {"profile_image_url"});
    return p;
  }
  if (const Json* username = at(answer, {"username"}); username && username->is_string()) {
    p.email = p.name = username->get<std::string>();
    // The mail account's id is preferred, and the core one is used only when mail has none.
    for (const char* capability : {"urn:ietf:params:jmap:mail", "urn:ietf:params:jmap:core"}) {
      if (const Json* id = at(answer, {"primaryAccounts", capability}); id && id->is_string()) {
        p.id = id->get<std::string>();
        break;
      }
    }
    return p;
  }
  if (const Json* data = at(answer, {"data"}); data && data->is_object() && data->contains("gid")) {
    // `gid` can't be null here because the contains test above found it. If it isn't a string, the
    // id stays empty.
    if (const Json* gid = at(*data, {"gid"}); gid->is_string()) p.id = gid->get<std::string>();
    p.email = nonempty(*data, {"email"});
    p.name = nonempty(*data, {"name"});
    p.picture = nonempty(*data, {"photo", "image_128x128"});
    if (!p.picture) p.picture = nonempty(*data, {"photo", "image_60x60"});
    return p;
  }
  // OpenID Connect user info: a wrong type anywhere spoils the whole answer.
  auto optional_text = [&](std::string_view name, std::optional<std::string>& field) {
    const Json* v = at(answer, {name});
    // An absent or null claim is fine and leaves the field unset. Only a value of another type
    // makes this answer false.
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    field = v->get<std::string>();
    return true;
  };
  const Json* sub = at(answer, {"sub"});
  // Filled apart from `p`, because the && chain may stop halfway: with a good name and a numeric
  // email, the name must not get through alone.
  Profile oidc;
  if (sub && sub->is_string() && optional_text("name", oidc.name) && optional_text("email", oidc.email) &&
      optional_text("picture", oidc.picture)) {
    oidc.id = sub->get<std::string>();
    p = std::move(oidc);
  }
  // Runs even when the claims above were rejected, so a profile can have an email and an empty id.
  // The '@' test keeps plain user names out.
  if (!p.email) {
    if (const Json* preferred = at(answer, {"preferred_username"});
        preferred && preferred->is_string() && preferred->get_ref<const std::string&>().find('@') != std::string::npos) {
      p.email = preferred->get<std::string>();
    }
  }
  return p;
}

}  // namespace vantrel
