/*
 * Turns a stored AWS credential into keys that a request can be signed with. aws_keys_for_account
 * drives it: pasted keys come straight from the keyring item, while a sign-in account goes through
 * the role-key cache and then, under the refresh lock, through a token renewal if one is due and a
 * portal request for role keys. Accounts of one sign-in are tied by the session text in their
 * credentials, and each holds its own copy of the token, so renewing or ending a sign-in means
 * rewriting several keyring items. HTTP answers become JSON or an AwsError, whose status and code
 * decide whether the sign-in is over or the failure may pass.
 */
#include "pipelines/auth/aws_sso.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "net/http_client.hpp"
#include "pipelines/accounts/service_errors.hpp"
#include "pipelines/auth/token_refresh.hpp"
#include "platform/keychain.hpp"

namespace vantrel {
namespace {
namespace sso_detail {

// 4 MiB, set as the body limit of each request that aws_error_kind sends.
constexpr std::size_t kMaxSsoAnswerBytes = 4 << 20;
constexpr char kMissingAwsSignIn[] = "Its AWS sign-in is missing from the keyring.";

// Pairs a JSON name with the field it fills. Writer and reader walk the same tables, so a text
// field added to one of them is both stored and read back.
struct TextMember {
  const char* name;
  std::string AwsCredential::*field;
};
// Table order is the order in the stored text. The list is split in two because the numeric
// oidcClientExpiresAtMs is written between the halves.
constexpr TextMember kTextMembers[] = {
    {"accountId", &AwsCredential::account_id},
    {"accessKeyId", &AwsCredential::access_key_id},
    {"secretAccessKey", &AwsCredential::secret_access_key},
    {"startUrl", &AwsCredential::start_url},
    {"ssoRegion", &AwsCredential::sso_region},
    {"oidcClientId", &AwsCredential::oidc_client_id},
    {"oidcClientSecret", &AwsCredential::oidc_client_secret},
};
constexpr TextMember kLastTextMembers[] = {
    {"roleName", &AwsCredential::role_name},
    {"session", &AwsCredential::session},
};

// A missing member, a wrong type, an empty text and a value that isn't an object all give none, so
// callers can pass a null Json and test one condition.
std::optional<std::string> nonempty_text(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// With no code and status 0, such an error never matches is_sso_sign_in_ended: it is shown to the
// user but doesn't end a sign-in.
AwsError plain(std::string message) { return AwsError{"", std::move(message), 0}; }

}  // namespace sso_detail
}  // namespace

// Text fields are written even when empty, so a pasted key's item also has a startUrl and a
// roleName, both "".
std::string aws_credential_json(const AwsCredential& c) {
  using namespace sso_detail;
  OrderedJson object = OrderedJson::object();
  write_oauth_credential_fields(c.core, object);
  for (const auto& member : kTextMembers) object[member.name] = c.*member.field;
  object["oidcClientExpiresAtMs"] = c.oidc_client_expires_at_ms;
  for (const auto& member : kLastTextMembers) object[member.name] = c.*member.field;
  return write_json(object);
}

// Members that are absent keep their defaults, but one of the wrong type fails the whole text, and
// the error names it.
std::expected<AwsCredential, std::string> parse_aws_credential_text(std::string_view text) {
  using namespace sso_detail;
  // A repeated member is refused by the reader itself.
  auto object = parse_json(text);
  if (!object) return std::unexpected(object.error());
  if (!object->is_object()) return std::unexpected(std::string("the credential isn't an object"));
  AwsCredential c;
  auto read_text = [&](const TextMember& member) -> std::expected<void, std::string> {
    auto it = object->find(member.name);
    if (it == object->end()) return {};
    if (!it->is_string()) return std::unexpected(fmt::format("`{}` isn't a text", member.name));
    c.*member.field = it->get<std::string>();
    return {};
  };
  for (const auto& member : kTextMembers) {
    if (auto ok = read_text(member); !ok) return std::unexpected(ok.error());
  }
  for (const auto& member : kLastTextMembers) {
    if (auto ok = read_text(member); !ok) return std::unexpected(ok.error());
  }
  // An absent expiry stays 0, while one that is present but no whole number is refused rather than
  // read as 0.
  if (auto it = object->find("oidcClientExpiresAtMs"); it != object->end()) {
    auto ms = json_u64(*it);
    if (!ms) return std::unexpected(std::string("`oidcClientExpiresAtMs` isn't a whole number"));
    c.oidc_client_expires_at_ms = *ms;
  }
  auto core = read_oauth_members(*object);
  if (!core) return std::unexpected(core.error());
  c.core = std::move(*core);
  return c;
}

// Callers rely on the three outcomes: an error means the keyring couldn't answer and says nothing
// about the account, none means there is nothing usable, and a value is a credential of one of the
// two AWS kinds. aws_keys_for_account marks the account for a new sign-in on none, but not on an
// error.
StoredCredential<AwsCredential> parse_aws_credential(const SecretStore& secrets, std::string_view account_id) {
  SecretLookup item = secrets.lookup(account_item_name(account_id));
  if (item.state == SecretState::unavailable) return std::unexpected(KeychainUnavailable{item.error});
  if (item.state == SecretState::not_found) return std::optional<AwsCredential>();
  auto credential = parse_aws_credential_text(item.value);
  // For AWS items core.client_id holds the kind of credential; the OIDC client's own id is in
  // oidc_client_id.
  if (!credential || (credential->core.client_id != kAwsKeysKind && credential->core.client_id != kAwsSsoKind)) {
    return std::optional<AwsCredential>();
  }
  return std::optional<AwsCredential>(std::move(*credential));
}

// Writes this account's item first, then its siblings. The first failed write stops the loop and
// is returned, and the accounts written before it keep the new token.
std::expected<void, std::string> load_aws_credential(const AccountService& service, const AwsCredential& credential,
                                                     std::string_view account_id) {
  if (auto written = service.secrets().set(account_item_name(account_id), aws_credential_json(credential));
      !written) {
    return written;
  }
  for (auto& [other, shared] : aws_accounts(service, credential.session)) {
    if (other.id == account_id) continue;
    // Only the token, its refresh token and its expiry are shared. Account id, role and the other
    // fields are the sibling's own and must stay.
    shared.core.access_token = credential.core.access_token;
    shared.core.refresh_token = credential.core.refresh_token;
    shared.core.expires_at_ms = credential.core.expires_at_ms;
    if (auto written = service.secrets().set(account_item_name(other.id), aws_credential_json(shared)); !written) {
      return written;
    }
  }
  return {};
}

// Rows are filtered by provider and kind before the keyring is asked, which spares lookups for
// other accounts. A failed listing gives an empty list, and an account whose credential can't be
// read is left out.
std::vector<std::pair<Account, AwsCredential>> aws_accounts(const AccountService& service, std::string_view session) {
  std::vector<std::pair<Account, AwsCredential>> out;
  // An empty session means no shared sign-in. Without this check, credentials with an empty
  // session would all match one another.
  if (session.empty()) return out;
  auto accounts = list_accounts(service);
  if (!accounts) return out;
  for (auto& account : *accounts) {
    if (account.provider != "aws" || account.client_id != kAwsSsoKind) continue;
    auto credential = parse_aws_credential(service.secrets(), account.id);
    if (!credential || !*credential || (*credential)->session != session) continue;
    out.emplace_back(std::move(account), std::move(**credential));
  }
  return out;
}

// Clears the token but keeps role, portal, region and session in the item. The cached role keys
// are dropped even if the credential couldn't be read, since they would otherwise go on working
// until they expire.
void end_sso_sign_in(const AccountService& service, std::string_view account_id) {
  if (auto credential = parse_aws_credential(service.secrets(), account_id); credential && *credential) {
    AwsCredential ended = std::move(**credential);
    ended.core.access_token.clear();
    ended.core.refresh_token.reset();
    // Zero lies before any renewal margin, so the token counts as run out; with no refresh token,
    // refresh_sso_token then refuses without sending a request.
    ended.core.expires_at_ms = 0;
    (void)service.secrets().set(account_item_name(account_id), aws_credential_json(ended));
  }
  service.forget_role_keys(account_id);
}

// Siblings are cleared and stored first, and this account is marked last through
// mark_needs_sign_in. The session text survives end_sso_sign_in, so the accounts can still be
// found as a group afterwards.
std::string mark_sso_ended(const AccountService& service, const Account& account, std::string_view session,
                           std::uint64_t now_ms) {
  std::vector<Account> others;
  for (auto& [other, credential] : aws_accounts(service, session)) {
    if (other.id != account.id) others.push_back(std::move(other));
  }
  std::string sentence = kSsoSignInEnded;
  if (!others.empty()) {
    for (const auto& other : others) {
      end_sso_sign_in(service, other.id);
      Account marked = other;
      marked.needs_relogin = true;
      marked.status_message = kSsoSignInEnded;
      marked.updated_ms = now_ms;
      // Only this account's marking tells the page and raises the notice.
      (void)store_account(service, marked);
    }
    // Only this account's sentence counts the others: one sibling gives "1 other", three give "3
    // others". Each sibling carries the plain sentence.
    sentence = fmt::format(
        "Your AWS sign-in (IAM Identity Center) has ended for this role and {} other{}. Sign in again once for all "
        "of them.",
        others.size(), others.size() == 1 ? "" : "s");
  }
  end_sso_sign_in(service, account.id);
  mark_needs_sign_in(service, account, sentence, now_ms);
  return sentence;
}

// The region goes into the host name as it stands, and the path is appended directly, so it must
// begin with a slash.
std::string sso_portal_url(std::string_view region, std::string_view path) {
  return fmt::format("https://portal.sso.{}.amazonaws.com{}", region, path);
}

std::string sso_oidc_url(std::string_view region, std::string_view path) {
  return fmt::format("https://oidc.{}.amazonaws.com{}", region, path);
}

HttpRequest sso_oidc_post(std::string_view region, std::string_view path, const OrderedJson& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = sso_oidc_url(region, path);
  request.headers = {{"content-type", "application/json"}};
  request.body = write_json(body);
  return request;
}

// The request keeps the cancel pointer, so the flag must outlive the sending. Timeout and size
// limit are set later, by aws_error_kind.
HttpRequest sso_portal_get(std::string_view region, std::string_view path,
                           const std::vector<std::pair<std::string, std::string>>& query, std::string_view access_token,
                           const std::atomic<bool>* cancel) {
  HttpRequest request;
  request.url = url_with_query(sso_portal_url(region, path), query);
  request.headers = {{"x-amz-sso_bearer_token", std::string(access_token)}};
  request.cancel = cancel;
  return request;
}

// Returns the JSON body of a 2xx answer and an AwsError for everything else. It overwrites the
// request's timeout and body limit. A transport failure carries status 0, so it can't be mistaken
// for a refused sign-in.
std::expected<Json, AwsError> aws_error_kind(const HttpClient& http, HttpRequest request) {
  request.timeout = kTokenExchangeLimit;
  request.max_body_bytes = sso_detail::kMaxSsoAnswerBytes;
  auto answer = http.send(request);
  if (!answer) return std::unexpected(sso_detail::plain(service_failure_sentence("AWS", answer.error())));
  std::optional<std::string> error_type;
  for (const auto& [name, value] : answer->headers) {
    // The comparison is exact, so it relies on header names arriving in lower case. The search
    // ends at the first match, even if its value is dropped as unprintable.
    if (name == "x-amzn-errortype") {
      if (is_visible_header_text(value)) error_type = value;
      break;
    }
  }
  // A body that isn't JSON becomes null instead of an error, so an error page still yields its
  // status. A 2xx answer may therefore be null too, and callers check its shape.
  Json body = parse_json(answer->body).value_or(Json());
  if (answer->status >= 200 && answer->status <= 299) return body;
  return std::unexpected(aws_error_fields(static_cast<std::uint16_t>(answer->status), error_type, body));
}

// Never fails: without a usable accessToken the token is left empty, which refresh_sso_token
// treats as a failed renewal.
SsoToken parse_sso_token(const Json& answer, std::uint64_t now_ms) {
  // Far beyond any real lifetime, and small enough not to overflow.
  constexpr std::uint64_t kLongestSeconds = 1'000'000'000'000;
  SsoToken token;
  // One hour is assumed when expiresIn is absent or no whole number.
  std::uint64_t expires_in = 3600;
  if (answer.is_object()) {
    if (auto it = answer.find("accessToken"); it != answer.end() && it->is_string()) {
      token.access_token = it->get<std::string>();
    }
    token.refresh_token = sso_detail::nonempty_text(answer, "refreshToken");
    if (auto it = answer.find("expiresIn"); it != answer.end()) {
      if (auto seconds = json_u64(*it)) expires_in = std::min(*seconds, kLongestSeconds);
    }
  }
  // An expiresIn of 28800 at now_ms 1,000,000 gives 29,800,000. At the cap the product is 10^15,
  // far below the 1.8 × 10^19 that 64 bits hold.
  token.expires_at_ms = now_ms + expires_in * 1000;
  return token;
}

// Stores nothing itself. The caller must save the result, because AWS may have replaced the
// refresh token.
std::expected<SsoToken, AwsError> refresh_sso_token(const HttpClient& http, const AwsCredential& credential,
                                                    std::uint64_t now_ms) {
  const auto& refresh = credential.core.refresh_token;
  // Uses the code AWS gives for a refused grant, so is_sso_sign_in_ended takes a missing refresh
  // token as the end of the sign-in.
  if (!refresh) return std::unexpected(AwsError{"InvalidGrantException", "No refresh token", 400});
  OrderedJson body = OrderedJson::object();
  body["clientId"] = credential.oidc_client_id;
  body["clientSecret"] = credential.oidc_client_secret;
  body["grantType"] = "refresh_token";
  body["refreshToken"] = *refresh;
  auto answer = aws_error_kind(http, sso_oidc_post(credential.sso_region, "/token", body));
  if (!answer) return std::unexpected(std::move(answer.error()));
  SsoToken token = parse_sso_token(*answer, now_ms);
  if (token.access_token.empty()) return std::unexpected(sso_detail::plain("AWS didn't renew the sign-in."));
  // An answer may omit the refresh token. Without keeping the old one, the next renewal would find
  // none and end the sign-in.
  if (!token.refresh_token) token.refresh_token = refresh;
  return token;
}

// Decides whether a failed renewal is final. Codes are compared whole, in both the AWS exception
// form and the OAuth form. A timeout or a server error with another code gives false, so the
// stored token survives it.
bool is_sso_sign_in_ended(const AwsError& error) {
  if (error.status == 401) return true;
  for (std::string_view ended :
       {"InvalidGrantException", "ExpiredTokenException", "AccessDeniedException", "UnauthorizedException",
        "invalid_client", "UnauthorizedClientException", "InvalidClientException", "invalid_grant", "expired_token"}) {
    if (error.code == ended) return true;
  }
  return false;
}

std::expected<std::pair<AwsKeys, std::uint64_t>, AwsError> sso_role_credentials(const HttpClient& http,
                                                                               const AwsCredential& credential,
                                                                               std::string_view access_token) {
  auto answer = aws_error_kind(
      http, sso_portal_get(credential.sso_region, "/federation/credentials",
                           {{"account_id", credential.account_id}, {"role_name", credential.role_name}}, access_token));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Without roleCredentials this is null, both lookups below give none, and the function returns
  // before the expiry is looked for.
  const Json role = answer->is_object() && answer->contains("roleCredentials") ? (*answer)["roleCredentials"] : Json();
  auto key_id = sso_detail::nonempty_text(role, "accessKeyId");
  auto secret = sso_detail::nonempty_text(role, "secretAccessKey");
  if (!key_id || !secret) return std::unexpected(sso_detail::plain("AWS didn't hand out keys for that role."));
  std::uint64_t expiry = 0;
  // AWS states this moment in milliseconds since the epoch, so it needs no conversion. If it is
  // absent or unreadable, 0 is passed on and the keys still serve this call.
  if (auto it = role.find("expiration"); it != role.end()) expiry = json_u64(*it).value_or(0);
  return std::pair{AwsKeys{std::move(*key_id), std::move(*secret), sso_detail::nonempty_text(role, "sessionToken")},
                   expiry};
}

// Each step runs only if the one before didn't settle the matter: marked account, pasted keys,
// cache, renewal, role request. force_refresh matters only past the cache, so a caller that must
// have a renewal sets skip_cache as well.
std::expected<AwsKeys, AwsError> aws_keys_for_account(const AccountService& service, const Account& account,
                                                      bool skip_cache, bool force_refresh, std::uint64_t now_ms) {
  using sso_detail::plain;
  if (account.needs_relogin) {
    return std::unexpected(
        plain(fmt::format("{} needs you to sign in again (Pipelines → Accounts).", account.display_name)));
  }
  auto stored = parse_aws_credential(service.secrets(), account.id);
  if (!stored) return std::unexpected(plain(kSignInKeyringUnavailable));
  if (!*stored) {
    mark_needs_sign_in(service, account, sso_detail::kMissingAwsSignIn, now_ms);
    return std::unexpected(plain(sso_detail::kMissingAwsSignIn));
  }
  // Pasted keys have no session token and nothing to renew, so they bypass both cache and lock.
  if ((*stored)->core.client_id != kAwsSsoKind) {
    return AwsKeys{(*stored)->access_key_id, (*stored)->secret_access_key, std::nullopt};
  }
  if (!skip_cache) {
    // Looked up before the lock is taken, so a request with fresh keys doesn't wait behind another
    // account's renewal.
    if (auto cached = service.cached_role_keys(account.id, now_ms, kRoleKeyMarginMs)) return std::move(*cached);
  }

  // Held to the end of the function, network calls included, so that two callers don't spend the
  // same refresh token at once.
  std::lock_guard renewing(service.refresh_lock());
  // Read again: the previous holder may have renewed or ended the sign-in.
  auto again = parse_aws_credential(service.secrets(), account.id);
  if (!again) return std::unexpected(plain(kSignInKeyringUnavailable));
  if (!*again) return std::unexpected(plain(kSsoSignInEnded));
  AwsCredential credential = std::move(**again);
  if (!service.providers()("aws")) return std::unexpected(plain("Unknown provider aws."));

  bool renewed = false;
  // If the previous holder renewed the token, the expiry just read again lies ahead and no second
  // renewal is sent, unless one is forced.
  if (force_refresh || credential.core.expires_at_ms <= now_ms + kTokenMarginMs) {
    auto token = refresh_sso_token(service.http(), credential, now_ms);
    if (token) {
      credential.core.access_token = std::move(token->access_token);
      credential.core.refresh_token = std::move(token->refresh_token);
      credential.core.expires_at_ms = token->expires_at_ms;
      // Saved before the role request, so a failure there can't lose a replaced refresh token.
      if (auto stored_ok = load_aws_credential(service, credential, account.id); !stored_ok) {
        return std::unexpected(plain(stored_ok.error()));
      }
      renewed = true;
    } else if (is_sso_sign_in_ended(token.error())) {
      return std::unexpected(plain(mark_sso_ended(service, account, credential.session, now_ms)));
    } else if (credential.core.expires_at_ms <= now_ms + kTokenMarginMs) {
      // A passing failure stops the call only when the token is within its margin. If a forced
      // renewal failed this way, a token with time left is still used below.
      return std::unexpected(std::move(token.error()));
    }
  }

  auto role = sso_role_credentials(service.http(), credential, credential.core.access_token);
  if (!role) {
    const AwsError& error = role.error();
    // Narrower than is_sso_sign_in_ended, because here a refusal may concern the role alone: a 403
    // with AccessDeniedException falls to the next check and leaves the sign-in in place.
    if (error.status == 401 || error.code == "UnauthorizedException") {
      return std::unexpected(plain(mark_sso_ended(service, account, credential.session, now_ms)));
    }
    // Nothing is marked or cleared, as the same sign-in may still serve other roles.
    if (error.status == 403 || error.code == "ForbiddenException") {
      return std::unexpected(plain(fmt::format(
          "IAM Identity Center no longer lets you use the role {} in {}. Ask your administrator, or sign in again "
          "and choose another.",
          credential.role_name, credential.account_id)));
    }
    return std::unexpected(std::move(role.error()));
  }
  auto& [keys, expiry] = *role;
  // Cached by account id, so accounts that share a token still keep separate role keys.
  service.cache_role_keys(account.id, keys, expiry);
  if (renewed) {
    // The row is read again because the caller's copy may be out of date. Failing to store the
    // time doesn't fail the call, as the keys are already in hand.
    if (auto current = account_by_id(service, account.id)) {
      current->last_refreshed_ms = now_ms;
      (void)store_account(service, *current);
    }
  }
  return std::move(keys);
}

}  // namespace vantrel
