/*
 * Talks to Slack, Telegram, Discord and Jira, and finds the stored credentials such calls need.
 * The request functions share one path: build an HttpRequest with common limits, send it once,
 * then sort the outcome into a value or a typed failure. A failure with status 0 means no HTTP
 * answer came at all, and waits are handed back in milliseconds. The credential lookups check the
 * account record, where they take one, before the keychain, and keep an unreachable keychain apart
 * from a missing item. The functions hold no state between calls.
 */
#include "pipelines/auth/service_clients.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/codec.hpp"
#include "base/text.hpp"
#include "platform/keychain.hpp"
#include "version.hpp"

namespace vantrel {
namespace {

namespace service_client_detail {

// The default for every request built by call(); telegram_api_request overrides it with its
// caller's timeout.
constexpr std::chrono::seconds kCallLimit{30};
// Service answers here are small JSON documents.
constexpr std::size_t kMaxAnswerBytes = 4 << 20;

// The pointer leads into value and is good only while that document lives unchanged. Non-objects
// give nullptr, so a null body from a failed parse can be probed without a check first. A member
// holding JSON null is still found.
const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// A member of another type counts as absent, since get<std::string>() would throw on it.
std::optional<std::string> text_member(const Json& value, std::string_view name) {
  const Json* found = member(value, name);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Names are compared exactly, so the lower-case names passed in this file must match how
// HttpHeaders holds them. The first match decides: if its value isn't visible text the result is
// empty, and later headers of that name aren't tried.
std::optional<std::string> visible_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, value] : headers) {
    if (n == name) return is_visible_header_text(value) ? std::optional<std::string>(value) : std::nullopt;
  }
  return std::nullopt;
}

// Caps instead of wrapping: 30 gives 30000, but a count whose product wouldn't fit in 64 bits
// gives the largest value. A wrapped product could turn a huge wait into a tiny one.
std::optional<std::uint64_t> seconds_to_ms(std::uint64_t seconds) {
  if (seconds > std::numeric_limits<std::uint64_t>::max() / 1000) return std::numeric_limits<std::uint64_t>::max();
  return seconds * 1000;
}

// A whole number of seconds as a header gives it, trimmed, "+" allowed.
std::optional<std::uint64_t> retry_after_ms(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view text = *header;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Text that isn't a plain number gives no wait rather than a wait of 0, so a caller can tell
  // "not stated" from "at once".
  auto seconds = parse_unsigned(text);
  if (!seconds) return std::nullopt;
  return seconds_to_ms(*seconds);
}

// Gives every service request the same time and size limits; requests should start here so that
// neither is forgotten.
HttpRequest call(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = kCallLimit;
  r.max_body_bytes = kMaxAnswerBytes;
  return r;
}

// The true sets the keyring flag, which tells callers the credential may still exist.
AccountFailure keyring_failure() { return AccountFailure{kSignInKeyringUnavailable, true}; }

}  // namespace service_client_detail
}  // namespace

// Slack reports most errors inside the body, often under HTTP 200, so success rests on the body's
// "ok" and not on the status. A failure's status can therefore be 200. The method name is appended
// directly, so api_base must bring its own closing slash.
std::expected<SlackReply, ServiceFailure> slack_api_request(const HttpClient& http, std::string_view api_base,
                                                            std::string_view method, std::string_view token,
                                                            const std::vector<std::pair<std::string, std::string>>& form) {
  using namespace service_client_detail;
  auto r = call("POST", std::string(api_base) + std::string(method));
  r.headers = {{"Authorization", fmt::format("Bearer {}", token)},
               {"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = write_form_urlencoded(form);
  auto answer = http.send(r);
  if (!answer) return std::unexpected(ServiceFailure{service_failure_sentence("Slack", answer.error()), 0, {}});
  std::vector<std::string> scopes;
  if (auto header = visible_header(answer->headers, "x-oauth-scopes")) scopes = comma_list(*header);
  const auto wait = retry_after_ms(visible_header(answer->headers, "retry-after"));
  const auto status = static_cast<std::uint16_t>(answer->status);
  // Tested before the body is parsed, so a rate limit is recognised whatever the body holds. The
  // message takes the form of Slack's error codes, letting callers match it like the others.
  if (status == 429) return std::unexpected(ServiceFailure{"ratelimited", 429, wait});
  // A body that isn't JSON becomes null, has neither "ok" nor "error", and so ends at the plain
  // HTTP status sentence below.
  Json body = parse_json(answer->body).value_or(Json());
  if (const Json* ok = member(body, "ok"); ok && ok->is_boolean() && ok->get<bool>()) {
    return SlackReply{std::move(body), std::move(scopes)};
  }
  if (auto error = text_member(body, "error")) return std::unexpected(ServiceFailure{*error, status, wait});
  return std::unexpected(ServiceFailure{fmt::format("Slack answered HTTP {}", status), status, wait});
}

// Returns just the "result" part of a successful answer. The token is part of the address here
// rather than a header, so the address mustn't reach logs or messages.
std::expected<Json, ServiceFailure> telegram_api_request(const HttpClient& http, std::chrono::milliseconds timeout,
                                                         std::string_view api_base, std::string_view token,
                                                         std::string_view method, const Json& body) {
  using namespace service_client_detail;
  std::string address(api_base);
  // Downloads put "file/" before the bot part. With token T, "file/photos/a.jpg" becomes
  // "file/botT/photos/a.jpg", substr(5) having removed the prefix, while "getMe" becomes
  // "botT/getMe".
  if (method.starts_with("file/")) {
    address += fmt::format("file/bot{}/{}", token, method.substr(5));
  } else {
    address += fmt::format("bot{}/{}", token, method);
  }
  auto r = call("POST", std::move(address));
  r.timeout = timeout;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = write_json(body);
  auto answer = http.send(r);
  // The client's sentences name the host only, never the path holding the token.
  if (!answer) return std::unexpected(ServiceFailure{service_failure_sentence("Telegram", answer.error()), 0, {}});
  const auto status = static_cast<std::uint16_t>(answer->status);
  Json parsed = parse_json(answer->body).value_or(Json());
  if (!parsed.is_object()) parsed = Json::object();
  if (const Json* ok = member(parsed, "ok"); ok && ok->is_boolean() && ok->get<bool>()) {
    const Json* result = member(parsed, "result");
    // A success without a "result" gives JSON null, not a failure.
    return result ? *result : Json();
  }
  // Telegram puts its wait in the body, under parameters.retry_after in seconds: 5 there becomes
  // 5000. Without a usable number the wait stays empty.
  std::optional<std::uint64_t> wait;
  if (const Json* parameters = member(parsed, "parameters")) {
    if (const Json* retry = member(*parameters, "retry_after")) {
      if (auto seconds = json_u64(*retry)) wait = seconds_to_ms(*seconds);
    }
  }
  return std::unexpected(
      ServiceFailure{telegram_error_text(status, text_member(parsed, "description").value_or("")), status, wait});
}

// Handles only the case of no answer itself; an answer of any status goes to discord_error, which
// sorts success from failure. The path is joined to api_base unchanged, so the slash between them
// must come from one of the two.
DiscordAnswer check_discord_bot(const HttpClient& http, std::string_view api_base, std::string_view token,
                                std::string_view path) {
  using namespace service_client_detail;
  auto r = call("GET", std::string(api_base) + std::string(path));
  r.headers = {{"Authorization", fmt::format("Bot {}", token)}};
  auto answer = http.send(r);
  if (!answer) {
    return std::unexpected(
        DiscordFailure{service_failure_sentence("Discord", answer.error()), std::nullopt, Json(), 0});
  }
  return discord_error(*answer);
}

// Gives back an answer of any status as a JiraReply; the error string is only for requests that
// got no answer. Callers must look at the status themselves, as read_jira_myself does.
std::expected<JiraReply, std::string> jira_request(const HttpClient& http, std::string_view address,
                                                   const std::optional<std::string>& gateway,
                                                   const std::optional<std::string>& authorization) {
  using namespace service_client_detail;
  std::string target(address);
  if (gateway && address.starts_with("https://")) {
    std::string_view base = *gateway;
    while (base.ends_with('/')) base.remove_suffix(1);
    target = fmt::format("{}/{}", base, address.substr(8));
  }
  auto r = call("GET", std::move(target));
  r.headers = {{"Accept", "application/json"}, {"User-Agent", kUserAgent}};
  if (authorization) r.headers.emplace_back("Authorization", *authorization);
  auto answer = http.send(r);
  if (!answer) return std::unexpected(service_failure_sentence("Jira", answer.error()));
  return JiraReply{visible_header(answer->headers, "x-seraph-loginreason"), static_cast<std::uint16_t>(answer->status),
                   parse_json(answer->body).value_or(Json())};
}

// site_base must end in a slash, as jira_site_base makes it, because the path is added without
// one. email_and_token is the "email:token" pair that Basic authorization encodes whole. A request
// without an answer is reported as status 0.
std::expected<Profile, CheckFailure> jira_myself(const HttpClient& http, std::string_view site_base,
                                                 std::string_view email_and_token,
                                                 const std::optional<std::string>& gateway) {
  using namespace service_client_detail;
  auto reply = jira_request(http, std::string(site_base) + "rest/api/3/myself", gateway,
                            "Basic " + base64_encode(email_and_token));
  if (!reply) return std::unexpected(CheckFailure{0, reply.error()});
  return read_jira_myself(*reply);
}

std::expected<Profile, CheckFailure> read_jira_myself(const JiraReply& reply_in) {
  using namespace service_client_detail;
  const JiraReply* reply = &reply_in;
  const Json& body = reply->body;
  // Treats an empty string like a missing one, so an empty account id can't pass as an identity
  // and empty names don't land in the profile.
  auto nonempty = [&](std::string_view name) -> std::optional<std::string> {
    auto text = text_member(body, name);
    if (!text || text->empty()) return std::nullopt;
    return text;
  };
  if (reply->status == 200) {
    auto id = nonempty("accountId");
    if (!id) return std::unexpected(CheckFailure{200, "Jira didn't say who this is."});
    Profile profile{*id, nonempty("emailAddress"), nonempty("displayName"), std::nullopt};
    if (const Json* avatars = member(body, "avatarUrls")) profile.picture = text_member(*avatars, "48x48");
    return profile;
  }
  // Comes before the general failure so the user reads which scopes are needed. The status is set
  // to 403 whatever Jira answered, giving callers one value for this case.
  if (is_scope_mismatch(body)) return std::unexpected(CheckFailure{403, kJiraScopeSentence});
  std::string detail;
  const Json* messages = member(body, "errorMessages");
  // The first entry of errorMessages wins, and "message" is tried only when that isn't usable. A
  // 404 with the text "Gone" ends as "Jira didn't say who this is (HTTP 404): Gone."; with
  // neither, the colon is left out too.
  if (messages && messages->is_array() && !messages->empty() && (*messages)[0].is_string()) {
    detail = ": " + (*messages)[0].get<std::string>();
  } else if (auto message = text_member(body, "message")) {
    detail = ": " + *message;
  }
  return std::unexpected(
      CheckFailure{reply->status, fmt::format("Jira didn't say who this is (HTTP {}){}.", reply->status, detail)});
}

// Tests run from the account record to the keychain, so a wrong provider or an account waiting for
// new tokens is reported without reading any secret.
std::expected<std::pair<Account, SlackCredential>, AccountFailure> slack_credential_for(const AccountService& service,
                                                                                       std::string_view account_id) {
  auto account = account_by_id(service, account_id);
  if (!account) return std::unexpected(AccountFailure{account.error()});
  if (account->provider != "slack") return std::unexpected(AccountFailure{"That isn't a Slack account."});
  if (account->needs_relogin) {
    return std::unexpected(AccountFailure{
        fmt::format("{} needs new tokens (Pipelines → Accounts).", account->display_name), false, true});
  }
  const SecretLookup item = service.secrets().lookup(account_item_name(account_id));
  // Must stay apart from the missing case below: with the keychain unreachable, nothing is known
  // about whether the tokens exist.
  if (item.state == SecretState::unavailable) return std::unexpected(service_client_detail::keyring_failure());
  std::optional<SlackCredential> credential;
  if (item.state == SecretState::found) {
    // A credential that parses but has another client_id counts as missing, so only tokens stored
    // under the app-tokens marker are handed out.
    if (auto parsed = parse_slack_credential(item.value); parsed && parsed->core.client_id == kSlackAppTokens) {
      credential = std::move(*parsed);
    }
  }
  if (!credential) return std::unexpected(AccountFailure{"Its Slack tokens are missing from the keyring."});
  return std::pair{std::move(*account), std::move(*credential)};
}

// Follows the same order as slack_credential_for but accepts an account of any provider, so a
// caller that needs a certain one checks the returned Account.
std::expected<std::pair<Account, BotCredential>, AccountFailure> bot_credential_for(const AccountService& service,
                                                                                   std::string_view account_id) {
  auto account = account_by_id(service, account_id);
  if (!account) return std::unexpected(AccountFailure{account.error()});
  if (account->needs_relogin) {
    return std::unexpected(AccountFailure{
        fmt::format("{} needs a new token (Pipelines → Accounts).", account->display_name), false, true});
  }
  auto stored = read_bot_credential(service.secrets(), account_id);
  if (!stored) return std::unexpected(service_client_detail::keyring_failure());
  // The outer layer, tested above, is the keychain; the inner one is the item. An item with an
  // empty access token is treated like no item, so callers always receive a non-empty token.
  if (!*stored || (*stored)->core.access_token.empty()) {
    return std::unexpected(AccountFailure{"Its token is missing from the keyring."});
  }
  return std::pair{std::move(*account), std::move(**stored)};
}

// Takes only the secret store, so unlike the two lookups above it can't see whether the account
// waits for a new sign-in. An unreadable item and one without a host both end in the request to
// paste again, since no address can be built without the host.
std::expected<JiraCredential, AccountFailure> jira_credential_for(const SecretStore& secrets,
                                                                 std::string_view account_id) {
  const SecretLookup item = secrets.lookup(account_item_name(account_id));
  if (item.state == SecretState::unavailable) return std::unexpected(service_client_detail::keyring_failure());
  if (item.state == SecretState::found) {
    if (auto parsed = parse_jira_credential(item.value); parsed && !parsed->host.empty()) return std::move(*parsed);
  }
  return std::unexpected(AccountFailure{"Its Jira site is missing from the keyring. Paste the token again."});
}

// Both forms end in a slash so that a path such as "rest/api/3/myself" can be added directly. The
// gateway form uses only cloud_id and the other only host, so the field for the chosen form must
// be filled.
std::string jira_site_base(const JiraSite& site) {
  if (site.gateway) return fmt::format("https://api.atlassian.com/ex/jira/{}/", site.cloud_id);
  return fmt::format("https://{}/", site.host);
}

// Decides whether an address belongs to this site, accepting its own host and its gateway path
// whichever of them site.gateway selects. Anything but https, or with a user name, password or
// explicit port, is refused before the host is compared.
bool is_jira_site_url(const JiraSite& site, const Url& address) {
  if (address.scheme() != "https" || !address.username().empty() || !address.password().empty() ||
      address.port().has_value() || !address.has_host()) {
    return false;
  }
  // The whole host name must be equal; a longer name that merely contains or ends with the site's
  // host doesn't match.
  if (address.hostname() == site.host) return true;
  // The gateway host is shared by many sites, so the path has to name this one. The slash after
  // the id keeps cloud id "c1" from matching "/ex/jira/c10/", and an empty id is refused because
  // it identifies no site.
  return address.hostname() == "api.atlassian.com" && !site.cloud_id.empty() &&
         address.pathname().starts_with(fmt::format("/ex/jira/{}/", site.cloud_id));
}

// Replaces the data of every part with that name and keeps their other fields and the order. The
// input is left untouched, and without a match the result is a plain copy.
std::vector<nodes::MultipartPart> copy_parts_replacing(const std::vector<nodes::MultipartPart>& parts,
                                                       std::string_view name, std::string_view data) {
  std::vector<nodes::MultipartPart> out = parts;
  for (auto& part : out) {
    if (part.name == name) part.data = std::string(data);
  }
  return out;
}

// Lets an optional sentence be added after another without a stray space when it is absent. Only a
// missing value stays missing: an empty string becomes a single space.
std::optional<std::string> with_leading_space(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return " " + *text;
}

}  // namespace vantrel
