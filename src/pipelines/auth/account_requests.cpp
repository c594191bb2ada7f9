/*
 * Sends a pipeline's HTTP request with a stored account's credential and turns the answer into a
 * response or an error whose sentence the user can read. send_account_request picks the road:
 * Azure container registries, AWS signing, or the general road, where attempt gets a token, builds
 * and sends the request, and classify judges the answer. On that road a refused credential comes
 * back as Resend, and one refused_retry flag, shared by the tries, allows a single renewal. Each
 * road checks the address before it asks for a credential. account_request_task runs it all as a
 * task of the service and passes the result to the sender.
 */
#include "pipelines/auth/account_requests.hpp"

#include <fmt/format.h>

#include <chrono>
#include <algorithm>
#include <limits>
#include <variant>

#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "net/http_client.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/service_errors.hpp"
#include "pipelines/auth/aws_sso.hpp"
#include "pipelines/auth/service_clients.hpp"
#include "pipelines/auth/token_checks.hpp"
#include "pipelines/auth/token_refresh.hpp"
#include "pipelines/nodes/telegram/telegram_files.hpp"
#include "pipelines/nodes/telegram/telegram_hub.hpp"
#include "version.hpp"

namespace vantrel {
namespace {

namespace road_detail {

using nodes::HttpError;

constexpr std::chrono::seconds kRequestLimit{120};
constexpr std::chrono::seconds kDownloadLimit{300};
// Nine minutes, counted from the now_ms of the request that logged in, not from the moment the
// login was answered.
constexpr std::uint64_t kDockerHubTokenLifeMs = 540'000;
// The AWS road takes no wait from the answer, so a throttled call gets this fixed 30 s.
constexpr std::uint64_t kAwsThrottleWaitMs = 30'000;

// The answer headers a node gets to see. classify reads the rate-limit resets from this filtered
// list too, so dropping a name here also loses the wait worked out from it. retry-after and
// x-seraph-loginreason aren't listed, which is why attempt reads them from the raw headers.
const std::vector<std::string> kAnswerHeaders = {
    "etag", "x-rate-limit-reset", "location", "last-modified", "x-poll-interval",
    "link", "x-ratelimit-remaining", "x-ratelimit-reset", "x-oauth-scopes"};

// A status of 0 is what callers leave when they have no HTTP status to give, as for a bad address
// or a failed send.
HttpError failure(std::string message, std::uint16_t status = 0) {
  HttpError error;
  error.message = std::move(message);
  error.status = status;
  return error;
}

HttpError account_failure(AccountFailure failed) {
  HttpError error = failure(std::move(failed.message));
  // A keyring that can't answer, or an account that waits for the user to
  // sign in again, is this computer's refusal: trying again at once can't
  // help, and nothing was sent.
  error.refused_locally = failed.keyring || failed.sign_in_needed;
  // Set for every failure that passes through here, because callers use it only before this try's
  // request has gone out.
  error.unsent = true;
  return error;
}

// The node's address for a sentence: no user part, query or fragment.
std::string shown_address(std::string_view address) {
  // Only scheme, host and path are put back together, so a password before the host or a key in
  // the query can't end up in an error sentence.
  if (auto url = Url::parse(address); url && url->has_host()) {
    std::string out = url->scheme() + "://" + url->host() + url->pathname();
    return out;
  }
  std::string_view cut = address.substr(0, address.find_first_of("?#"));
  if (auto at = cut.find('@'); at != std::string_view::npos) {
    const auto scheme_end = cut.find("://");
    if (scheme_end != std::string_view::npos && at > scheme_end) {
      return std::string(cut.substr(0, scheme_end + 3)) + std::string(cut.substr(at + 1));
    }
  }
  return std::string(cut);
}

// Accepts the characters HTTP allows in a method. A space or line break would change the request
// line, and an empty method is refused as well.
bool is_method_token(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Takes off the blanks that may stand around a header value, so that the number parsers get bare
// digits: " 30 " becomes "30".
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool same_name(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Nodes may write header names in any letter case, so case is ignored here. The first match wins,
// and a missing header gives nullopt.
std::optional<std::string> request_header(const nodes::TextPairs& headers, std::string_view name) {
  for (const auto& [n, value] : headers) {
    if (same_name(n, name)) return value;
  }
  return std::nullopt;
}

// Compares names exactly, unlike request_header, so callers pass them in lower case. The first
// match decides: if its value isn't visible text the result is nullopt, even when the same name
// follows again.
std::optional<std::string> answer_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, value] : headers) {
    if (n == name) return is_visible_header_text(value) ? std::optional<std::string>(value) : std::nullopt;
  }
  return std::nullopt;
}

// Gives null where any step of the path is missing, instead of throwing. The result points into
// the given value, so that JSON must not be moved while the pointer is still in use.
const Json* at(const Json& value, const char* pointer) {
  const Json::json_pointer where(pointer);
  if (!value.contains(where)) return nullptr;
  return &value.at(where);
}

// A quote would end the quoted name early and a line break would start a new header line inside
// the part, so each of them becomes an underscore: a"b turns into a_b.
std::string quoted_part_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '"' || c == '\r' || c == '\n') c = '_';
  }
  return out;
}

// content_type is empty for raw bytes and for no body at all. The node then has to name the type
// itself if the service wants one.
struct EncodedBody {
  std::string bytes;
  std::optional<std::string> content_type;
};

EncodedBody encode_body(const nodes::RequestBody& body) {
  if (const auto* json = std::get_if<nodes::JsonBody>(&body)) return {write_json(json->value), "application/json"};
  if (const auto* bytes = std::get_if<nodes::BytesBody>(&body)) return {bytes->bytes, std::nullopt};
  if (const auto* form = std::get_if<nodes::FormBody>(&body)) {
    return {write_form_urlencoded(form->pairs), "application/x-www-form-urlencoded"};
  }
  if (const auto* multipart = std::get_if<nodes::MultipartBody>(&body)) {
    // new_id supplies the text of the boundary and is called again if a draw happens to occur in a
    // part.
    auto encoded = encode_multipart(multipart->parts, new_id);
    return {std::move(encoded.bytes), std::move(encoded.content_type)};
  }
  // Reached when the request has no body.
  return {};
}

// Each suffix starts with a dot, so only whole labels match: "a.1drv.com" passes, while
// "a1drv.com" and the bare "1drv.com" don't.
bool is_onedrive_host(std::string_view host) {
  for (std::string_view suffix : {".sharepoint.com", ".1drv.com", ".onedrive.com", ".livefilestore.com", ".1drv.ms"}) {
    if (host.ends_with(suffix)) return true;
  }
  return false;
}

// Stops at the largest value instead of wrapping: 18446744073709551 s still fits, one second more
// gives the maximum. The result is never empty; it is optional only in type.
std::optional<std::uint64_t> seconds_in_ms(std::uint64_t seconds) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

// Everything the classification of one answer reads.
struct Answer {
  std::uint16_t status = 0;
  HttpHeaders headers;  // the pairs the node receives
  std::string body;
  Json json;
  // Kept apart from headers because the node doesn't receive these two; they only shape the error.
  std::optional<std::string> retry_after;
  std::optional<std::string> login_reason;
};

// The outcome that asks the caller for another attempt. classify sets refused_retry just before it
// returns this, which makes the next attempt ask for a renewed credential.
struct Resend {};
using Verdict = std::variant<nodes::HttpResponse, HttpError, Resend>;

bool is_bot_marker(std::string_view marker) { return is_bot_kind(marker); }

// The numbered steps run in order and the first that fits returns, so their order is part of the
// logic. A refused credential, for one, must reach the resend before the bot and general
// sentences. answer is taken by value so that its body and JSON can be moved into the result.
// refused_retry belongs to the caller and lasts over several calls.
Verdict classify(const AccountService& service, const Account& account, const ProviderSpec& spec,
                 const nodes::HttpRequest& request, Answer answer, bool& refused_retry, std::uint64_t now_ms) {
  const std::string& marker = account.client_id;
  const std::string first_base = spec.api_bases.empty() ? "" : spec.api_bases.front();
  // Only addresses under Slack's first base are held to the "ok" rule; other Slack addresses are
  // judged by their status.
  const bool slack_api = spec.id == "slack" && !first_base.empty() && request.url.starts_with(first_base);
  const bool ok_status = answer.status >= 200 && answer.status <= 299;
  // Strict on purpose of the callers' checks: a missing name, the number 1 or the string "true"
  // all count as not true, and so does an answer that isn't a JSON object.
  auto json_true = [&](const char* name) {
    const Json* found = answer.json.is_object() && answer.json.contains(name) ? &answer.json[name] : nullptr;
    return found && found->is_boolean() && found->get<bool>();
  };

  // 1. Slack says "not ok" inside a 200.
  if (slack_api && ok_status && !json_true("ok")) {
    std::string code = "unknown_error";
    if (const Json* error = at(answer.json, "/error"); error && error->is_string()) code = error->get<std::string>();
    // A request made as the user isn't resent: attempt would overwrite the renewed token with the
    // stored user_token anyway.
    if (is_slack_auth_error(code) && !refused_retry && !request.as_user) {
      refused_retry = true;
      return Resend{};
    }
    HttpError error = failure(slack_error_text(code, answer.json, account, request.as_user), slack_error_status(code));
    // Moved only now, because the sentence above still reads the JSON.
    error.body = std::move(answer.json);
    return error;
  }
  // 2. Success. A file Telegram sends is its bytes, not an answer with "ok";
  // it keeps them even when they happen to read as JSON.
  const bool telegram = marker == kTelegramBot && spec.id == "telegram";
  // The size check comes first because substr throws when it starts beyond the end. What follows
  // the base decides: "file/photos/a.jpg" is a file, "getFile" is not.
  const bool file = telegram && request.url.size() > first_base.size() &&
                    std::string_view(request.url).substr(first_base.size()).starts_with("file/");
  // A Telegram method needs "ok": true besides a 2xx status. Without it the answer passes on to
  // the bot step, which reports it with the status it had.
  if (ok_status && !(telegram && !file && !json_true("ok"))) {
    nodes::HttpResponse response;
    response.headers = std::move(answer.headers);
    // A capped request is a download: its bytes are kept even when they read as JSON.
    const bool download = file || request.max_answer_bytes.has_value() || request.answer_as_text;
    // An answer that parsed as JSON goes to the node as json alone; one that didn't, or any
    // download, goes as text. An empty body leaves text unset.
    if ((answer.json.is_null() || download) && !answer.body.empty()) response.text = std::move(answer.body);
    response.json = std::move(answer.json);
    response.status = answer.status;
    return response;
  }
  // 3. Refused credentials.
  bool refusal = answer.status == 401;
  if (marker == kDiscordWebhook) {
    if (const Json* code = at(answer.json, "/code"); code && json_integer(code) == 10015) refusal = true;
  }
  if (spec.id == "whatsapp" || spec.id == "instagram") {
    if (const Json* code = at(answer.json, "/error/code"); code && json_integer(code) == 190) refusal = true;
  }
  // 4. Jira never resends a 401.
  if (spec.id == "jira" && answer.status == 401) {
    // Must come before the credential is given up below: here the sign-in works and only lacks a
    // right, so the account keeps it and the node gets a 403.
    if (is_scope_mismatch(answer.json)) {
      HttpError error = failure(kJiraScopeSentence, 403);
      error.body = std::move(answer.json);
      return error;
    }
    const std::string sentence = jira_auth_error_text(answer.login_reason);
    forget_refused_credential(service, account, sentence, now_ms);
    HttpError error = failure(sentence, 401);
    error.body = std::move(answer.json);
    return error;
  }
  // 5. One resend with a renewed credential.
  if (refusal && !refused_retry) {
    // Set before the resend so that the next attempt renews the token and skips the cached Docker
    // Hub login. If the renewed credential is refused as well, this step is passed over and the
    // refusal gets its sentence below.
    refused_retry = true;
    return Resend{};
  }
  // 6. Bots.
  if (is_bot_marker(marker) || telegram) {
    HttpError error = failure("", answer.status);
    if (spec.id == "telegram") {
      std::string description;
      if (const Json* d = at(answer.json, "/description"); d && d->is_string()) description = d->get<std::string>();
      error.message = telegram_error_text(answer.status, description);
      if (const Json* retry = at(answer.json, "/parameters/retry_after")) {
        // Telegram gives the wait in whole seconds inside the body: 35 becomes a wait of 35000 ms.
        if (auto seconds = json_u64(*retry)) error.wait = seconds_in_ms(*seconds);
      }
    } else {
      std::int64_t code = 0;
      // A missing or negative code is passed on as 0.
      if (auto c = json_integer(at(answer.json, "/code")); c && *c >= 0) code = *c;
      std::string message;
      if (const Json* m = at(answer.json, "/message"); m && m->is_string()) message = m->get<std::string>();
      error.message = discord_error_text(answer.status, code, message);
      // Discord may give the wait in the body or in the header, so both are handed over.
      error.wait = discord_retry_after_ms(answer.json, answer.retry_after);
    }
    error.body = std::move(answer.json);
    return error;
  }
  // 7. Everything else.
  std::uint16_t status = answer.status;
  // A moment in milliseconds since 1970, not a length of time. It becomes a length against now_ms
  // further down, and is only filled when there is no retry-after.
  std::optional<std::uint64_t> reset_ms;
  bool meta_limited = false;
  if (spec.id == "x" && status == 429 && !answer.retry_after) {
    if (auto reset = parse_unsigned(header_value(answer.headers, "x-rate-limit-reset"))) reset_ms = seconds_in_ms(*reset);
  }
  // GitHub reports a spent rate limit as a 403. A retry-after or a remaining count of "0" tells it
  // apart from a missing permission, and it is then treated as a 429. Any other 403 stays one and
  // goes on to the permission check.
  if ((spec.id == "github" || spec.id == "ghcr") && status == 403) {
    if (answer.retry_after) {
      status = 429;
    } else if (header_value(answer.headers, "x-ratelimit-remaining") == "0") {
      status = 429;
      if (auto reset = parse_unsigned(header_value(answer.headers, "x-ratelimit-reset"))) reset_ms = seconds_in_ms(*reset);
    }
  }
  if (spec.id == "whatsapp" || spec.id == "instagram") {
    // Here the code in the body outranks the status, so a limit reported as a 400 still leaves as
    // a 429 and gets the wait below.
    if (auto code = json_integer(at(answer.json, "/error/code")); code && is_meta_rate_limit_code(*code)) {
      status = 429;
      meta_limited = true;
    }
  }
  std::string sentence;
  if (slack_api) {
    sentence = status == 429 ? "Slack asked Vantrel to slow down" : fmt::format("{} answered HTTP {}", spec.name, status);
  } else {
    // The service's own message is preferred; the general sentence with the status is used when
    // none can be found in the JSON or the body.
    sentence = service_error_message(answer.json, answer.body)
                   .value_or(fmt::format("{} answered HTTP {}", spec.name, status));
  }
  // Tests the adjusted status, so a GitHub rate limit that was turned into a 429 above isn't
  // mistaken for a missing permission.
  if (status == 403) {
    bool missing_permission = false;
    if (const Json* reason = at(answer.json, "/error/details/0/reason");
        reason && reason->is_string() && reason->get<std::string>() == "ACCESS_TOKEN_SCOPE_INSUFFICIENT") {
      missing_permission = true;
    }
    // Asana is judged by its sentence: the word "scope" anywhere in it, in any letter case,
    // counts.
    if (spec.id == "asana" && ascii_lower(sentence).find("scope") != std::string::npos) missing_permission = true;
    if (spec.id == "microsoft") {
      if (const Json* code = at(answer.json, "/error/code"); code && code->is_string()) {
        const auto& text = code->get_ref<const std::string&>();
        missing_permission = missing_permission || text == "AccessDenied" || text == "ErrorAccessDenied" ||
                             text == "Authorization_RequestDenied";
      }
    }
    if (missing_permission) {
      sentence = fmt::format("{} hasn't allowed this. Click \"Allow in {}\" on the pipeline.", account.email, spec.name);
    }
    // Placed after the general permission sentence so that it replaces it. It needs the user's own
    // Google client, since only then does the user have the project in which to switch the API on.
    if (spec.id == "google" && account.own_client && is_gmail_api_disabled(answer.json, request.url)) {
      sentence = "Turn on the Gmail API in your Google project, then try again.";
    }
  }
  std::optional<std::uint64_t> wait;
  // Sources of the wait, in order: the retry-after header, then a reset moment, then a flat minute
  // for Meta's limits. If none applies, wait stays empty.
  if (auto seconds = parse_unsigned(answer.retry_after ? std::optional<std::string_view>(trim(*answer.retry_after))
                                                       : std::nullopt)) {
    wait = seconds_in_ms(*seconds);
  } else if (reset_ms) {
    // With a reset at 1700000005 s and now_ms at 1700000000000, the wait is 5000 ms. A moment
    // already past would wrap in unsigned arithmetic, so it counts as 0, and the floor of 1000 ms
    // then keeps the next try from following at once.
    wait = std::max<std::uint64_t>(*reset_ms > now_ms ? *reset_ms - now_ms : 0, 1000);
  } else if (meta_limited) {
    wait = 60'000;
  }
  if (spec.id == "x" && status == 402) {
    sentence =
        "Your X developer account is out of credits, so X refused this. Add credits at console.x.com (Billing), then "
        "run it again.";
  }
  // The details are added only when the sentence doesn't hold them already, so the same text isn't
  // shown twice.
  if (const Json* details = at(answer.json, "/error/error_data/details"); details && details->is_string()) {
    const auto& text = details->get_ref<const std::string&>();
    if (sentence.find(text) == std::string::npos) sentence += ": " + text;
  }
  if (answer.retry_after) sentence += fmt::format(" (retry after {} s)", *answer.retry_after);
  HttpError error = failure(std::move(sentence), status);
  error.wait = wait;
  // The JSON is moved last, as the pointers and references above all look into it.
  error.body = std::move(answer.json);
  return error;
}

// One try of the request with the credential of now; a refusal answers Resend.
Verdict attempt(const AccountService& service, const Account& account, const ProviderSpec& spec,
                const nodes::HttpRequest& request, bool& refused_retry, std::uint64_t now_ms) {
  const std::string& marker = account.client_id;
  const std::string base = spec.api_bases.empty() ? "" : spec.api_bases.front();

  // Token.
  std::string token;
  std::optional<std::string> scope;
  // The first matching prefix wins, so where one prefix begins another, the longer must stand
  // first in the list.
  for (const auto& [prefix, resource] : spec.resource_scopes) {
    if (request.url.starts_with(prefix)) {
      scope = resource;
      break;
    }
  }
  if (scope) {
    auto directory = request_header(request.headers, "x-vantrel-tenant");
    // The last argument is true on the resend, which asks for a new token instead of the one just
    // refused.
    auto got = azure_access_token(service, account.id, *scope, directory, now_ms, refused_retry);
    if (!got) {
      // Not built by account_failure, because the status that came with the token error is to be
      // kept.
      HttpError error = failure(got.error().message, got.error().status);
      error.refused_locally = got.error().keyring || got.error().sign_in_needed;
      return error;
    }
    token = std::move(*got);
  } else {
    // For bots and personal tokens this is the token as the account holds it. The steps below put
    // it into the address or the header, or trade it for another.
    auto got = refresh_non_aws_account(service, account.id, now_ms, refused_retry);
    if (!got) return account_failure(std::move(got.error()));
    token = std::move(*got);
  }

  // Docker Hub's API isn't called with the personal token itself: the token is traded for a login
  // token, which is cached under the account's id and replaces it here.
  if (spec.id == "dockerhub" && marker == kPersonalAccessToken) {
    const std::string key = account.id + "|dockerhub";
    // On the resend the cached login token is the one that was refused, so it is skipped and a new
    // login is made.
    std::optional<std::string> cached = refused_retry ? std::nullopt : service.cached_token(key, now_ms);
    if (cached) {
      token = std::move(*cached);
    } else {
      auto login = docker_hub_login(service.http(), spec, token);
      if (!login) {
        // Only a 401 speaks against the stored token. Any other failure is reported as it is and
        // leaves the account alone.
        if (login.error().status != 401) return failure(login.error().message, login.error().status);
        // The forced refresh only decides which sentence is shown. Whether it succeeds or not, the
        // result is a 401 and the request isn't sent.
        auto again = refresh_account(service, account.id, now_ms, true);
        return failure(again ? std::string("Docker Hub refused the account's token.") : again.error().message, 401);
      }
      service.cache_token(key, *login, now_ms + kDockerHubTokenLifeMs);
      token = std::move(*login);
    }
  }
  if (request.as_user && spec.id == "slack") {
    auto slack = slack_credential_for(service, account.id);
    if (!slack) return account_failure(std::move(slack.error()));
    token = slack->second.user_token;
  }
  if (!is_method_token(request.method)) return failure(kHttpMalformedRequest);

  // Where the credential goes into the address.
  std::string address = request.url;
  std::optional<std::string> jira_site;
  std::optional<BotCredential> bot;
  bool telegram_poll = false;
  bool telegram_file = false;
  bool telegram_upload = false;
  // Loads the bot's credential at most once, and only for requests that need it. It returns the
  // error if loading fails; after an empty result bot is set and may be read.
  auto need_bot = [&]() -> std::optional<HttpError> {
    if (bot) return std::nullopt;
    auto found = bot_credential_for(service, account.id);
    if (!found) return account_failure(std::move(found.error()));
    bot = std::move(found->second);
    return std::nullopt;
  };
  if (marker == kDiscordWebhook) {
    if (auto failed = need_bot()) return *failed;
    // Nodes write "@self" where the webhook's secret address belongs. Base +
    // "webhooks/@self?wait=true" becomes webhook_url + "?wait=true"; anything else is refused, as
    // a webhook account has no other credential to use.
    const std::string prefix = base + "webhooks/@self";
    if (base.empty() || !address.starts_with(prefix)) return failure("A webhook can only post messages.");
    address = bot->webhook_url + address.substr(prefix.size());
  } else if (marker == kTelegramBot) {
    // The smaller of the two sizes keeps substr from throwing when the address is shorter than the
    // base.
    std::string_view rest = std::string_view(address).substr(std::min(base.size(), address.size()));
    // The long poll gets a limit just above its 25 s; a file is read up to
    // what Telegram lets bots download.
    telegram_poll = rest == "getUpdates";
    telegram_file = rest.starts_with("file/");
    telegram_upload = rest == "sendPhoto" || rest == "sendDocument";
    // Telegram takes the token in the path. "getUpdates" becomes "bot<token>/getUpdates", and
    // "file/photos/a.jpg" becomes "file/bot<token>/photos/a.jpg": the 5 skips "file/", which is
    // put back before the token.
    address = rest.starts_with("file/") ? fmt::format("{}file/bot{}/{}", base, token, rest.substr(5))
                                        : fmt::format("{}bot{}/{}", base, token, rest);
  } else if (marker == kPersonalAccessToken && spec.id == "whatsapp") {
    // The stored token carries the phone before its first colon. With "123:abc", the path
    // "/@phone/messages" becomes "/123/messages".
    const auto colon = token.find(':');
    const std::string phone = colon == std::string::npos ? "" : token.substr(0, colon);
    // The search goes on behind the text just put in, which is the phone and its two slashes, so
    // inserted text is never searched and the loop ends.
    for (auto at = address.find("/@phone/"); at != std::string::npos; at = address.find("/@phone/", at + phone.size() + 2)) {
      address.replace(at, 8, "/" + phone + "/");
    }
  } else if (marker == kPersonalAccessToken && spec.id == "jira") {
    // Built from the address the node wrote, which holds the placeholder and not the real site.
    const std::string refused = fmt::format("{} isn't a Jira API address.", shown_address(request.url));
    auto site = jira_credential_for(service.secrets(), account.id);
    if (!site) return account_failure(std::move(site.error()));
    constexpr std::string_view placeholder = kJiraPlaceholderBase;
    if (!address.starts_with(placeholder)) return failure(refused);
    const std::string rest = address.substr(placeholder.size());
    // Only the path is checked for the forms below, so "search?jql=a..b" passes while "rest/../x"
    // is refused.
    const std::string path = rest.substr(0, rest.find_first_of("?#"));
    const std::string lower = ascii_lower(path);
    // Each of these could lead the joined address to another path or host than the one it seems to
    // name. The lowered copy catches encoded dots and slashes in both spellings, "%2e" and "%2E".
    const bool bad_path = path.starts_with('/') || path.find("..") != std::string::npos ||
                          path.find("//") != std::string::npos || path.find('\\') != std::string::npos ||
                          path.find('@') != std::string::npos || lower.find("%2e") != std::string::npos ||
                          lower.find("%2f") != std::string::npos;
    if (bad_path || rest.find('#') != std::string::npos) return failure(refused);
    const JiraSite jira{site->host, site->cloud_id, site->gateway};
    address = jira_site_base(jira) + rest;
    auto parsed = Url::parse(address);
    // A second check on the finished address, after parsing: whatever the path did, the result
    // must still belong to this account's site before the token is added.
    if (!parsed || !is_jira_site_url(jira, *parsed)) return failure(refused);
    // Handed to the node as an answer header. It names the site's own host, also when the request
    // goes through the gateway.
    jira_site = "https://" + site->host;
  }
  // The message leaves the address out, because by now it can hold a bot token or a webhook's
  // secret.
  if (auto parsed = Url::parse(address); !parsed || !parsed->has_host()) return failure("bad address");

  // Query pairs after any already there.
  if (!request.query.empty()) {
    const auto hash = address.find('#');
    std::string fragment = hash == std::string::npos ? "" : address.substr(hash);
    if (hash != std::string::npos) address.resize(hash);
    address += address.find('?') == std::string::npos ? "?" : "&";
    address += write_form_urlencoded(request.query);
    address += fragment;
  }

  HttpRequest out;
  out.method = request.method;
  out.reads_only = request.reads_only;
  out.url = std::move(address);
  // Files of tens of megabytes get the time a slow line needs for them.
  const bool capped = request.max_answer_bytes.has_value();
  out.timeout = telegram_poll                               ? std::chrono::milliseconds(kTelegramPollLimit)
                : telegram_file || telegram_upload || capped ? std::chrono::milliseconds(kDownloadLimit)
                                                             : std::chrono::milliseconds(kRequestLimit);
  // A node's own cap can lower the limit but never raise it above kMaxAccountAnswerBytes. Telegram
  // files have a limit of their own, which comes first.
  out.max_body_bytes = telegram_file ? nodes::kTelegramDownloadLimit
                       : capped      ? std::min(*request.max_answer_bytes, kMaxAccountAnswerBytes)
                                     : kMaxAccountAnswerBytes;
  for (const auto& header : spec.headers) out.headers.push_back(header);
  bool names_content_type = false;
  for (const auto& [name, value] : request.headers) {
    // The tenant header is meant for the token step and not for the service. An authorization
    // header from the node is dropped so that only the account's credential is sent.
    if (same_name(name, "x-vantrel-tenant") || same_name(name, "authorization")) continue;
    names_content_type = names_content_type || same_name(name, "content-type");
    out.headers.emplace_back(name, value);
  }
  // Telegram bots and webhooks get no header, since their secret is already in the address.
  if (marker == kDiscordBot) {
    out.headers.emplace_back("Authorization", "Bot " + token);
  } else if (marker == kPersonalAccessToken) {
    out.headers.emplace_back("Authorization", authorization_value(spec.id, token));
  } else if (marker != kTelegramBot && marker != kDiscordWebhook) {
    out.headers.emplace_back("Authorization", "Bearer " + token);
  }

  // "me" and "owner" stand for the bot's linked chat and its owner. The body
  // is copied only to fill one in: an upload's bytes are not held twice.
  std::optional<nodes::RequestBody> filled;
  const nodes::RequestBody& body = request.body;
  if (marker == kTelegramBot || marker == kDiscordBot) {
    const bool is_telegram = marker == kTelegramBot;
    const char* field = is_telegram ? "chat_id" : "recipient_id";
    const char* stand_in = is_telegram ? "me" : "owner";
    // True only for an exact match of the whole value, so an ordinary chat id or a text that
    // merely contains "me" is left as it is.
    auto names_stand_in = [&]() {
      if (const auto* json = std::get_if<nodes::JsonBody>(&body)) {
        const Json* value = json->value.is_object() && json->value.contains(field) ? &json->value[field] : nullptr;
        return value && value->is_string() && value->get<std::string>() == stand_in;
      }
      if (const auto* multipart = std::get_if<nodes::MultipartBody>(&body)) {
        for (const auto& part : multipart->parts) {
          if (part.name == field && part.data == stand_in) return true;
        }
      }
      return false;
    };
    if (names_stand_in()) {
      if (auto failed = need_bot()) {
        // The node's input can't be filled in, so this is reported as a bad request and not with
        // the status 0 of a local failure.
        failed->status = 400;
        return *failed;
      }
      const std::string& value = is_telegram ? bot->me_chat : bot->owner_id;
      if (value.empty()) {
        return failure(is_telegram ? "Link your phone first: Pipelines → Accounts → Telegram → Link my phone."
                                   : "Discord didn't say who owns this bot. Click Check on its card in Pipelines → "
                                     "Accounts.",
                       400);
      }
      filled = request.body;
      if (auto* json = std::get_if<nodes::JsonBody>(&*filled)) {
        // Telegram's linked chat is sent as a number when it reads as an integer: "12345" goes out
        // as 12345. Any other text, and every Discord id, stays a string.
        Json number;
        if (is_telegram) {
          if (auto parsed = parse_json(value); parsed && parsed->is_number_integer()) number = std::move(*parsed);
        }
        json->value[field] = number.is_null() ? Json(value) : number;
      } else if (auto* multipart = std::get_if<nodes::MultipartBody>(&*filled)) {
        multipart->parts = copy_parts_replacing(multipart->parts, field, value);
      }
    }
  }
  EncodedBody encoded = encode_body(filled ? *filled : body);
  if (encoded.content_type) {
    // Multipart always gets the type made here, because only that names the boundary used in the
    // body. For the other kinds a content type given by the node wins.
    const bool forced = std::holds_alternative<nodes::MultipartBody>(body);
    if (forced || !names_content_type) out.headers.emplace_back("Content-Type", *encoded.content_type);
  }
  out.body = std::move(encoded.bytes);

  auto sent = service.http().send(out);
  if (!sent) {
    HttpError error = failure(service_failure_sentence(spec.name, sent.error()));
    // The service answered, but more than a step can hold: another try gives the same.
    error.may_have_acted = sent.error().kind == HttpFailureKind::too_large;
    error.too_large = sent.error().kind == HttpFailureKind::too_large;
    if (telegram_file && sent.error().kind == HttpFailureKind::too_large) {
      return failure(nodes::kTelegramDownloadTooLarge, 413);
    }
    return error;
  }
  HttpResponse got = std::move(*sent);

  // The redirect is followed by hand with a fresh request, so neither the Authorization header nor
  // the node's headers reach the download host. Only https addresses on the listed hosts are
  // followed; with any other target the redirect itself goes on to classify.
  if (account.provider == "microsoft" && request.method == "GET" &&
      (got.status == 302 || got.status == 303 || got.status == 307)) {
    if (auto location = answer_header(got.headers, "location")) {
      auto target = Url::parse(*location);
      if (target && target->scheme() == "https" && is_onedrive_host(target->hostname())) {
        HttpRequest download;
        download.url = target->href();
        download.timeout = kDownloadLimit;
        download.max_body_bytes = kMaxDownloadBytes;
        auto fetched = service.http().send(download);
        if (!fetched) {
          HttpError error = failure("Couldn't download from OneDrive: " + fetched.error().message);
          error.may_have_acted = fetched.error().kind == HttpFailureKind::too_large;
          return error;
        }
        // From here on the download's status, headers and body stand in for those of the redirect.
        got = std::move(*fetched);
      }
    }
  }

  Answer answer;
  answer.status = static_cast<std::uint16_t>(got.status);
  answer.retry_after = answer_header(got.headers, "retry-after");
  answer.login_reason = answer_header(got.headers, "x-seraph-loginreason");
  answer.headers = text_headers(got.headers, kAnswerHeaders);
  if (jira_site) answer.headers.emplace_back("x-vantrel-jira-site", *jira_site);
  // A downloaded file's bytes stay bytes: read as JSON, a large .json file
  // would become a tree many times its size.
  const bool file_bytes = (capped || telegram_file || request.answer_as_text) && got.status >= 200 && got.status <= 299;
  // A failed download is parsed all the same, since classify takes the error's code and sentence
  // from the JSON.
  if (!file_bytes) answer.json = parse_json(got.body).value_or(Json());
  answer.body = std::move(got.body);
  return classify(service, account, spec, request, std::move(answer), refused_retry, now_ms);
}

// Expired short-lived keys: the role keys are fetched again and the request
// signed once more.
bool is_expired_keys(const AwsError& error) {
  return error.code == "ExpiredToken" || error.code == "RequestExpired" || error.code == "ExpiredTokenException" ||
         error.message.find("security token included in the request is expired") != std::string::npos;
}

// The IAM action a refused request asked for, as far as the request tells.
std::optional<std::string> aws_action(const nodes::HttpRequest& request, std::string_view path) {
  // The action is what follows the last dot: "Service_1.ListThings" gives "ListThings". A target
  // without a dot is used whole.
  if (auto target = request_header(request.headers, "x-amz-target")) {
    const auto dot = target->rfind('.');
    return dot == std::string::npos ? *target : target->substr(dot + 1);
  }
  if (const auto* form = std::get_if<nodes::FormBody>(&request.body)) {
    // The form is written out and searched pair by pair: "Version=1&Action=ListUsers" gives
    // "ListUsers". Only a pair that starts with "Action=" counts, not one whose name merely ends
    // so.
    const std::string body = aws_query_string(form->pairs);
    for (std::string_view rest = body;;) {
      const auto amp = rest.find('&');
      if (const std::string_view piece = rest.substr(0, amp); piece.starts_with("Action=")) {
        return std::string(piece.substr(7));
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  // Other calls name no action in the request, so this path is the one case where the name comes
  // from the address.
  if (path.find("/functions") != std::string_view::npos) return std::string("ListFunctions");
  return std::nullopt;
}

// One service's refusal isn't always the key's: a region the account hasn't
// switched on refuses every key, and a signature can be refused on the way.
// AWS shows a secret key only once, so it is given up only when STS refuses
// it too.
bool sts_refuses_key(const AccountService& service, const AwsKeys& keys, std::uint64_t now_ms) {
  auto identity = aws_caller_identity(service.http(), keys, now_ms);
  // True only when STS itself answers with an auth error. If STS can't be reached, or the clock is
  // at fault, the key isn't counted as refused.
  return !identity && !is_aws_clock_skew(identity.error()) && is_aws_auth_error(identity.error().code);
}

// Turns an AWS error into the node's error, and may delete the account's stored keys on the way.
// The branches run from the causes that don't speak against the key to the one that does, so
// moving the key branch up would risk dropping good keys.
HttpError aws_failure(const AccountService& service, const Account& account, const nodes::HttpRequest& request,
                      const AwsEndpoint& endpoint, const AwsKeys& keys, const AwsError& error, std::uint64_t now_ms) {
  std::string sentence;
  std::uint16_t status = error.status;
  if (is_aws_clock_skew(error)) {
    // Checked before any refusal: a wrong clock must never cost the user a
    // key that AWS shows only once.
    sentence = error.message + kAwsClockHint;
  } else if (is_aws_access_denied(error)) {
    // Gives "s3:ListBuckets" when the request tells its action, or just the prefix when it
    // doesn't.
    std::string action = endpoint.action_prefix;
    if (auto named = aws_action(request, endpoint.path)) action += ":" + *named;
    const std::string principal =
        account.client_id == kAwsSsoKind ? "the role Vantrel signed in with" : "the IAM user " + account.display_name;
    sentence = fmt::format(
        "AWS didn't allow {} for {}. Add it to its policy (Pipelines → Accounts → AWS shows the read-only policy "
        "Vantrel needs).",
        action, principal);
    status = 403;
  } else if (is_aws_auth_error(error.code) && account.client_id == kAwsKeysKind &&
             sts_refuses_key(service, keys, now_ms)) {
    // Reached only for accounts with stored keys: the cheap checks stand first, so STS is asked
    // just when the code already points to the key. The result of the deletion is ignored, so the
    // account is marked for a new sign-in even if the keyring fails.
    sentence = kAwsKeyRefused;
    (void)service.secrets().set(account_item_name(account.id), std::nullopt);
    mark_needs_sign_in(service, account, sentence, now_ms);
  } else if (error.code == "SignatureDoesNotMatch" || error.message.find("Signature expired") != std::string::npos) {
    sentence = error.message + kAwsClockHint;
  } else {
    sentence = error.message;
  }
  HttpError out = failure(std::move(sentence), status);
  if (is_aws_throttling_error(error)) out.wait = kAwsThrottleWaitMs;
  // The node gets only the error code as its body, which is enough to branch on.
  out.body = Json{{"code", error.code}};
  return out;
}

HttpAnswer aws_request(const AccountService& service, const Account& account, const nodes::HttpRequest& request,
                       std::uint64_t now_ms) {
  if (!service.providers()("aws")) return std::unexpected(failure("Unknown provider aws."));
  const auto endpoint = aws_endpoint(request.url);
  if (!endpoint) {
    return std::unexpected(failure(fmt::format("{} isn't an AWS address Vantrel reads.", shown_address(request.url))));
  }
  // Built once and reused by both tries; only the keys used for signing change between them.
  AwsRequest signable;
  signable.method = request.method;
  signable.headers = aws_signable_headers(request.headers);
  signable.time_ms = now_ms;
  // The compared name is in lower case, so this relies on aws_signable_headers giving its names
  // that way.
  const bool names_content_type = std::any_of(signable.headers.begin(), signable.headers.end(),
                                              [](const auto& header) { return header.first == "content-type"; });
  std::optional<std::string> content_type;
  if (const auto* json = std::get_if<nodes::JsonBody>(&request.body)) {
    signable.body = write_json(json->value);
    content_type = "application/json";
  } else if (const auto* bytes = std::get_if<nodes::BytesBody>(&request.body)) {
    // Raw bytes set no content type; the node's own header is used if there is one.
    signable.body = bytes->bytes;
  } else if (const auto* form = std::get_if<nodes::FormBody>(&request.body)) {
    // Forms and queries go through aws_query_string and not the general form writer, so that the
    // text sent is the text that gets signed.
    signable.body = aws_query_string(form->pairs);
    content_type = "application/x-www-form-urlencoded; charset=utf-8";
  } else if (std::holds_alternative<nodes::MultipartBody>(request.body)) {
    return std::unexpected(failure("AWS calls don't send files."));
  }
  if (content_type && !names_content_type) signable.headers.emplace_back("content-type", *content_type);
  signable.query = aws_query_string(request.query);

  bool resigned = false;
  while (true) {
    // The flag tells the key lookup that the last keys were refused as expired.
    auto keys = aws_keys_for_account(service, account, resigned, false, now_ms);
    if (!keys) {
      HttpError error = failure(keys.error().message, keys.error().status);
      // The keys of an account marked as needing a new sign-in are refused
      // before anything is asked.
      error.refused_locally = keys.error().message == kSignInKeyringUnavailable || account.needs_relogin;
      return std::unexpected(std::move(error));
    }
    auto answer = aws_exchange(service.http(), signable, *keys, *endpoint);
    if (answer) {
      nodes::HttpResponse response;
      // Only the parsed body and the status are passed on; AWS answers carry no headers or text to
      // the node.
      response.json = std::move(answer->body);
      response.status = answer->status;
      return response;
    }
    // Only role keys from a single sign-on can be fetched again. They get one more try, and a
    // second expiry is reported like any other error.
    if (!resigned && account.client_id == kAwsSsoKind && is_expired_keys(answer.error())) {
      resigned = true;
      // Must happen before the loop goes round, or the lookup could find the expired keys again.
      service.forget_role_keys(account.id);
      continue;
    }
    return std::unexpected(aws_failure(service, account, request, *endpoint, *keys, answer.error(), now_ms));
  }
}

}  // namespace road_detail
}  // namespace

// Accepts two to four parts joined by dashes, where the first has letters only and later ones may
// have digits: "europe-west1" passes, "europe" and "1europe-west" don't. As this text comes from a
// host name, no dot or slash may get through.
bool is_gcp_region(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  std::size_t parts = 0;
  // The bound includes text.size() so that a trailing dash is seen: in "us-" the last round starts
  // at 3, finds an empty part and refuses it.
  for (std::size_t start = 0; start <= text.size();) {
    const auto dash = text.find('-', start);
    const std::string_view part = text.substr(start, dash == std::string_view::npos ? text.npos : dash - start);
    if (part.empty()) return false;
    for (char c : part) {
      const bool letter = c >= 'a' && c <= 'z';
      if (!letter && !(parts > 0 && c >= '0' && c <= '9')) return false;
    }
    ++parts;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return parts >= 2 && parts <= 4;
}

// Lets through the one kind of Google address that isn't under the provider's bases. Since the
// account's token is sent there, host and path are checked piece by piece, and the region must
// fill the whole host before the suffix.
bool is_cloud_run_revision_url(std::string_view address) {
  constexpr std::string_view scheme = "https://";
  constexpr std::string_view suffix = "-run.googleapis.com";
  constexpr std::string_view prefix = "apis/serving.knative.dev/v1/namespaces/";
  if (!address.starts_with(scheme)) return false;
  const std::string_view rest = address.substr(scheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view host = rest.substr(0, slash);
  if (!host.ends_with(suffix) || !is_gcp_region(host.substr(0, host.size() - suffix.size()))) return false;
  std::string_view path = rest.substr(slash + 1);
  if (!path.starts_with(prefix)) return false;
  path.remove_prefix(prefix.size());
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const auto next = path.find('/', start);
    pieces.push_back(path.substr(start, next == std::string_view::npos ? path.npos : next - start));
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  // Exactly project, "revisions" and name. A further slash gives a fourth piece and is refused; a
  // query is refused too, as "?" isn't allowed in the name below.
  if (pieces.size() != 3 || pieces[1] != "revisions") return false;
  const std::string_view project = pieces[0];
  const std::string_view revision = pieces[2];
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (project.empty() || project.size() > 120 || !lower_or_digit(project.front()) ||
      project.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : project) {
    // The "%" and the capital "A" let an encoded colon through, so "example.com%3Amy-app" is a
    // valid project.
    if (!lower_or_digit(c) && c != '-' && c != '.' && c != '%' && c != 'A') return false;
  }
  if (revision.empty() || revision.size() > 63) return false;
  for (char c : revision) {
    if (!lower_or_digit(c) && c != '-') return false;
  }
  return true;
}

// Every part between slashes must start with a lower-case letter or digit: "team/app_1" passes,
// "/app", "team//app" and "team/.app" don't. A colon never passes, which matters because
// acr_request puts the name between the colons of a token scope.
bool is_image_repository(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (std::size_t start = 0;;) {
    const auto slash = text.find('/', start);
    const std::string_view part = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
    if (part.empty() || !lower_or_digit(part.front())) return false;
    for (char c : part) {
      if (!lower_or_digit(c) && c != '.' && c != '_' && c != '-') return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Reads only the first entry of the list. {"errors":[{"code":"DENIED","message":"no"}]} gives "no
// (DENIED)", and with just one of the two present that one stands alone.
std::optional<std::string> registry_error_text(const Json& body) {
  const Json* errors = body.is_object() && body.contains("errors") ? &body["errors"] : nullptr;
  if (!errors || !errors->is_array() || errors->empty()) return std::nullopt;
  const Json& first = (*errors)[0];
  if (!first.is_object()) return std::nullopt;
  std::string message;
  std::string code;
  if (first.contains("message") && first["message"].is_string()) message = first["message"].get<std::string>();
  if (first.contains("code") && first["code"].is_string()) code = first["code"].get<std::string>();
  if (code.empty()) return message;
  if (message.empty()) return code;
  return fmt::format("{} ({})", message, code);
}

// Malformed sequences are kept as they are: "a%2Fb" gives "a/b", while "%zz" and a cut-off "%2" at
// the end stay. Decoded bytes can form broken text, so the result is made valid UTF-8 at the end.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      // Two characters read as a hexadecimal number, "+" allowed first.
      const int high = text[i + 1] == '+' ? 0 : hex(text[i + 1]);
      const int low = hex(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return to_valid_utf8(out);
}

HttpAnswer acr_request(const AccountService& service, const Account& account, std::string_view registry_view,
                       const nodes::HttpRequest& request, std::uint64_t now_ms) {
  using namespace road_detail;
  constexpr std::chrono::seconds kRegistryExchangeLimit{30};
  constexpr std::chrono::seconds kRegistryReadLimit{60};
  constexpr std::uint64_t kRegistryTokenLifeMs = 300'000;
  const std::string registry(registry_view);
  const auto spec = service.providers()("microsoft");
  if (!spec) return std::unexpected(failure("Unknown provider microsoft."));
  const std::string scheme = spec->base_override.value_or("https://");

  const std::string path = request.url.substr(std::string_view("https://").size() + registry.size());
  // What follows "/acr/v1/" decides the scope. For "team%2Fapp/_tags?n=5" the name ends at "/_",
  // decodes to "team/app" and gives "repository:team/app:metadata_read".
  const std::string_view after = std::string_view(path).substr(std::string_view("/acr/v1/").size());
  std::string scope;
  if (after.substr(0, after.find('?')) == "_catalog") {
    scope = "registry:catalog:*";
  } else {
    const auto underscore = after.find("/_");
    if (underscore == std::string_view::npos) return std::unexpected(failure("Not an Azure Container Registry address.", 400));
    const std::string name = percent_decode(after.substr(0, underscore));
    if (!is_image_repository(name)) return std::unexpected(failure(fmt::format("“{}” isn't a repository name.", name), 400));
    scope = fmt::format("repository:{}:metadata_read", name);
  }
  const auto directory = request_header(request.headers, "x-vantrel-tenant");
  // The refresh token is shared by every read of this registry, while each scope has an access
  // token of its own.
  const std::string refresh_key = fmt::format("{}|acr|{}", account.id, registry);
  const std::string access_key = refresh_key + "|" + scope;

  auto post_form = [&](std::string_view endpoint, const UrlPairs& form) {
    HttpRequest r;
    r.method = "POST";
    r.url = scheme + registry + std::string(endpoint);
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    r.body = write_form_urlencoded(form);
    r.timeout = kRegistryExchangeLimit;
    r.max_body_bytes = kMaxAccountAnswerBytes;
    return service.http().send(r);
  };
  auto unreachable = [&](const HttpFailure& error) {
    return std::unexpected(failure(service_failure_sentence(registry, error)));
  };

  // Set after a first 401. The next round then skips the cached access token, forgets the refresh
  // token and asks for a new Microsoft token.
  bool retry = false;
  while (true) {
    std::optional<std::string> access = retry ? std::nullopt : service.cached_token(access_key, now_ms);
    if (!access) {
      if (retry) service.forget_cached_tokens(refresh_key);
      std::optional<std::string> refresh = service.cached_token(refresh_key, now_ms);
      if (!refresh) {
        std::vector<std::string> reasons;
        // The exchange may accept a token for one of these audiences and not the other, so they
        // are tried in turn. A refusal is noted and the next one tried.
        for (const char* ad_scope : {"https://management.azure.com/.default", "https://containerregistry.azure.net/.default"}) {
          auto ad = azure_access_token(service, account.id, ad_scope, directory, now_ms, retry);
          if (!ad) {
            // A keyring that can't answer would fail for the second audience too, so the search
            // ends here.
            if (ad.error().keyring) {
              HttpError error = failure(ad.error().message);
              error.refused_locally = true;
              return std::unexpected(std::move(error));
            }
            reasons.push_back(ad.error().message);
            continue;
          }
          UrlPairs form{{"grant_type", "access_token"}, {"service", registry}, {"access_token", *ad}};
          if (directory) form.emplace_back("tenant", *directory);
          auto exchanged = post_form("/oauth2/exchange", form);
          if (!exchanged) return unreachable(exchanged.error());
          const Json body = parse_json(exchanged->body).value_or(Json());
          if (exchanged->status >= 200 && exchanged->status <= 299 && body.is_object() &&
              body.contains("refresh_token") && body["refresh_token"].is_string()) {
            refresh = body["refresh_token"].get<std::string>();
            break;
          }
          // At this step a 403 means the same as a 401: the sign-in wasn't accepted.
          const auto status = static_cast<std::uint16_t>(
              exchanged->status == 401 || exchanged->status == 403 ? 401 : exchanged->status);
          std::string reason =
              registry_error_text(body).value_or(fmt::format("{} answered HTTP {}", registry, exchanged->status));
          // Any other status, such as a 503, says nothing about the audience, so it is reported at
          // once.
          if (status != 401) return std::unexpected(failure(std::move(reason), status));
          reasons.push_back(std::move(reason));
        }
        if (!refresh) {
          std::string joined;
          for (const auto& reason : reasons) joined += (joined.empty() ? "" : "; ") + reason;
          return std::unexpected(failure(
              fmt::format("{} didn't accept {}'s Microsoft sign-in ({}). Check that the account can open the registry "
                          "in the Azure portal.",
                          registry, account.email, joined),
              401));
        }
        // Cached until the token's own expiry, or for five minutes when none can be read from it.
        service.cache_token(refresh_key, *refresh, jwt_expiry_ms(*refresh).value_or(now_ms + kRegistryTokenLifeMs));
      }
      auto issued = post_form("/oauth2/token", {{"grant_type", "refresh_token"},
                                                {"service", registry},
                                                {"scope", scope},
                                                {"refresh_token", *refresh}});
      if (!issued) return unreachable(issued.error());
      const Json body = parse_json(issued->body).value_or(Json());
      if (issued->status >= 200 && issued->status <= 299 && body.is_object() && body.contains("access_token") &&
          body["access_token"].is_string()) {
        access = body["access_token"].get<std::string>();
        service.cache_token(access_key, *access, jwt_expiry_ms(*access).value_or(now_ms + kRegistryTokenLifeMs));
      } else {
        // The refresh token may be what was refused, so the next request starts with a new
        // exchange.
        service.forget_cached_tokens(refresh_key);
        std::string sentence = fmt::format("{} didn't give Vantrel a read token", registry);
        if (auto detail = registry_error_text(body)) sentence += ": " + *detail;
        // A 2xx answer without a token must not look like a success, so everything below 401
        // becomes 400: 200 gives 400, while 403 stays 403.
        return std::unexpected(failure(std::move(sentence), issued->status < 401 ? 400 : issued->status));
      }
    }

    std::string address = scheme + registry + path;
    if (!request.query.empty()) {
      address += address.find('?') == std::string::npos ? "?" : "&";
      address += write_form_urlencoded(request.query);
    }
    if (auto parsed = Url::parse(address); !parsed || !parsed->has_host()) return std::unexpected(failure("bad address"));
    if (request.method != "GET" || !std::holds_alternative<std::monostate>(request.body)) {
      return std::unexpected(failure("Vantrel only reads from container registries."));
    }
    HttpRequest read;
    read.url = std::move(address);
    read.timeout = kRegistryReadLimit;
    read.max_body_bytes = kMaxAccountAnswerBytes;
    read.headers = {{"authorization", "Bearer " + *access}, {"user-agent", kUserAgent}};
    for (const auto& [name, value] : request.headers) {
      // Accept is the only header taken over from the node, as it chooses the format of the
      // answer.
      if (same_name(name, "accept")) read.headers.emplace_back(name, value);
    }
    auto got = service.http().send(read);
    if (!got) return unreachable(got.error());
    const auto status = static_cast<std::uint16_t>(got->status);
    Json json = parse_json(got->body).value_or(Json());
    if (status >= 200 && status <= 299) {
      nodes::HttpResponse response;
      response.headers = text_headers(got->headers, kAnswerHeaders);
      if (json.is_null() && !got->body.empty()) response.text = std::move(got->body);
      response.json = std::move(json);
      response.status = status;
      return response;
    }
    // One more round with new tokens; a second 401 falls through to the sentence about roles.
    if (status == 401 && !retry) {
      retry = true;
      continue;
    }
    const auto detail = registry_error_text(json);
    const std::string in_brackets = detail ? " (" + *detail + ")" : "";
    std::string sentence;
    if (status == 401 || status == 403) {
      sentence = fmt::format(
          "{} didn't let {} read it{}. In the Azure portal, give the account the AcrPull role on the registry "
          "(Container Registry Repository Reader on registries with repository permissions).",
          registry, account.email, in_brackets);
    } else if (status == 404) {
      sentence = fmt::format("{} has no such repository or tag{}.", registry, in_brackets);
    } else {
      sentence = detail.value_or(fmt::format("{} answered HTTP {}", registry, status));
    }
    HttpError error = failure(std::move(sentence), status);
    if (auto retry_after = answer_header(got->headers, "retry-after")) {
      if (auto seconds = parse_unsigned(std::optional<std::string_view>(trim(*retry_after)))) {
        error.wait = seconds_in_ms(*seconds);
      }
    }
    error.body = std::move(json);
    return std::unexpected(std::move(error));
  }
}

std::optional<std::string> acr_api_host(std::string_view address) {
  constexpr std::string_view scheme = "https://";
  if (!address.starts_with(scheme)) return std::nullopt;
  const std::string_view rest = address.substr(scheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  constexpr std::string_view suffix = ".azurecr.io";
  if (!host.ends_with(suffix)) return std::nullopt;
  const std::string_view name = host.substr(0, host.size() - suffix.size());
  if (name.size() < 5 || name.size() > 50) return std::nullopt;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  const std::string_view path = rest.substr(slash);
  // ".." could lead out of /acr/v1/, and behind a "#" the rest wouldn't be sent at all.
  if (path.size() < 8 || !path.starts_with("/acr/v1/") || path.find("..") != std::string_view::npos ||
      path.find('#') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(host);
}

// Draws until the boundary occurs in no part's data, since a match there would end the part early.
// draw must give a new text on each call, or a collision would repeat forever.
std::string multipart_boundary(const std::vector<nodes::MultipartPart>& parts,
                               const std::function<std::string()>& draw) {
  auto collides = [&](const std::string& candidate) {
    for (const auto& part : parts) {
      if (part.data.find(candidate) != std::string::npos) return true;
    }
    return false;
  };
  std::string boundary;
  do {
    boundary = "vantrel-" + draw();
  } while (collides(boundary));
  return boundary;
}

MultipartEncoding encode_multipart(const std::vector<nodes::MultipartPart>& parts,
                                   const std::function<std::string()>& draw) {
  using road_detail::quoted_part_text;
  const std::string boundary = multipart_boundary(parts, draw);
  std::string out;
  for (const auto& part : parts) {
    out += "--" + boundary + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + quoted_part_text(part.name) + "\"";
    if (part.file_name) out += "; filename=\"" + quoted_part_text(*part.file_name) + "\"";
    out += "\r\n";
    if (part.content_type) out += "Content-Type: " + *part.content_type + "\r\n";
    out += "\r\n";
    // The data goes in as it is, without any encoding; the boundary check is what makes that
    // possible.
    out += part.data;
    out += "\r\n";
  }
  // The two dashes after the boundary mark the end of the whole body.
  out += "--" + boundary + "--\r\n";
  return {std::move(out), "multipart/form-data; boundary=" + boundary};
}

HttpAnswer send_account_request(const nodes::HttpRequest& request, const AccountService& service,
                                std::string_view account_id, std::uint64_t now_ms) {
  using namespace road_detail;
  auto account = account_by_id(service, account_id);
  if (!account) return std::unexpected(failure(account.error()));
  if (account->provider == "microsoft") {
    // Registries and AWS leave here because their hosts aren't covered by the base check below;
    // each was or will be checked by its own address rules.
    if (auto registry = acr_api_host(request.url)) return acr_request(service, *account, *registry, request, now_ms);
  }
  if (account->provider == "aws") return aws_request(service, *account, request, now_ms);
  const auto spec = service.providers()(account->provider);
  if (!spec) return std::unexpected(failure(fmt::format("Unknown provider {}.", account->provider)));
  bool on_api = false;
  // The gate that keeps the account's token from going to an address outside its provider's bases.
  // It runs before the first attempt, so a refused address costs no token request.
  for (const auto& base : spec->api_bases) on_api = on_api || request.url.starts_with(base);
  on_api = on_api || (spec->id == "google" && request.method == "GET" && is_cloud_run_revision_url(request.url));
  if (!on_api) {
    return std::unexpected(
        failure(fmt::format("{} isn't a {} API address.", shown_address(request.url), spec->name)));
  }
  // Lives outside the loop so that it survives the resend. classify returns Resend only while it
  // is false and sets it first, so there are at most two attempts.
  bool refused_retry = false;
  while (true) {
    Verdict verdict = attempt(service, *account, *spec, request, refused_retry, now_ms);
    if (auto* response = std::get_if<nodes::HttpResponse>(&verdict)) return std::move(*response);
    if (auto* error = std::get_if<HttpError>(&verdict)) return std::unexpected(std::move(*error));
    // A resend: the account is read again, as the renewal may have changed it.
    auto again = account_by_id(service, account_id);
    if (!again) return std::unexpected(failure(again.error()));
    account = std::move(again);
  }
}

void account_request_task(std::shared_ptr<AccountService> service, std::string account_id,
                          nodes::HttpRequest request, AnswerSender<HttpAnswer> answer) {
  // Held by a shared pointer so that the task can be copied even if the sender itself can't.
  auto shared_answer = std::make_shared<AnswerSender<HttpAnswer>>(std::move(answer));
  // Taken before service is moved into the task, as the pointer is empty afterwards. The task then
  // keeps the service alive until the answer is sent.
  auto& tasks = service->tasks();
  tasks.spawn([service = std::move(service), account_id = std::move(account_id), request = std::move(request),
               shared_answer]() mutable {
    const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which would turn into a huge number when
    // made unsigned, so it is raised to 0. The time is read once, when the task runs, and serves
    // the whole request.
    const auto now_ms = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(since_1970).count());
    shared_answer->send(send_account_request(request, *service, account_id, static_cast<std::uint64_t>(now_ms)));
  });
}

RequestSender account_request_sender(std::shared_ptr<AccountService> service) {
  // The returned function holds the service and gives each task its own copy of the pointer, so it
  // can be called any number of times.
  return [service = std::move(service)](std::string account, nodes::HttpRequest request,
                                        AnswerSender<HttpAnswer> answer) {
    account_request_task(service, std::move(account), std::move(request), std::move(answer));
  };
}

}  // namespace vantrel
