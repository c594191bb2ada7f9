/*
 * Gives callers a working access token for a saved account, renewing it or asking the service
 * about it when needed. refresh_account sends AWS accounts to a key check and the others to
 * refresh_non_aws_account, which reads the account and its keyring item under the refresh lock and
 * picks a routine by the credential's client_id. A refused credential is generally removed and the
 * account marked for a new sign-in, while a network or keyring failure leaves both as they were.
 * azure_access_token works beside this, trading the same refresh token for tokens of one scope and
 * directory, which it caches.
 */
#include "pipelines/auth/token_refresh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "base/codec.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/auth/aws_sso.hpp"
#include "pipelines/auth/token_checks.hpp"
#include "platform/keychain.hpp"

namespace vantrel {
namespace {

namespace refresh_detail {

constexpr std::size_t kMaxTokenAnswerBytes = 4 << 20;
// 6 × 86,400,000 ms, one day short of the 7 days named in the Google hint below.
constexpr std::uint64_t kSixDaysMs = 518'400'000;
constexpr char kMissingSignIn[] = "Its sign-in is missing from the keyring.";
constexpr char kSlackApiBase[] = "https://slack.com/api/";

// Stops at the largest value instead of wrapping, since a wrapped time would look long past. With
// now 1,000 and 60 seconds it gives 61,000; a huge lifetime gives the maximum. Both tests come
// before the arithmetic they guard.
std::uint64_t saturating_ms(std::uint64_t now_ms, std::uint64_t seconds) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t ms = seconds > kMax / 1000 ? kMax : seconds * 1000;
  return ms > kMax - now_ms ? kMax : now_ms + ms;
}

const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// The flag set to true marks keyring trouble, which says nothing about whether the sign-in is
// still good.
AccountFailure keyring() { return AccountFailure{kSignInKeyringUnavailable, true}; }

std::expected<void, AccountFailure> save_refreshed(const AccountService& service, std::string_view account_id,
                                                   std::uint64_t now_ms) {
  // Reads the account again, as a network call came before this, so that only the time changes and
  // the rest of the record is saved as it stands now.
  auto account = account_by_id(service, account_id);
  if (!account) return std::unexpected(AccountFailure{account.error()});
  account->last_refreshed_ms = now_ms;
  if (auto saved = store_account(service, *account); !saved) return std::unexpected(AccountFailure{saved.error()});
  return {};
}

// Removes the secret, marks the account and answers the sentence.
std::unexpected<AccountFailure> retire(const AccountService& service, const Account& account, std::string sentence,
                                       std::uint64_t now_ms) {
  (void)service.secrets().set(account_item_name(account.id), std::nullopt);
  // The removal's result is ignored so that the account is marked even if the keyring fails.
  // `sentence` must be used here before the next line moves it away.
  mark_needs_sign_in(service, account, sentence, now_ms);
  return std::unexpected(AccountFailure{std::move(sentence)});
}

// Gives the stored token while it has more than kTokenMarginMs left, and otherwise trades the
// refresh token for a new one. `force` skips the time test.
std::expected<std::string, AccountFailure> renew_oauth(const AccountService& service, const Account& account,
                                                       const ProviderSpec& spec, const OAuthCredential& stored,
                                                       std::uint64_t now_ms, bool force) {
  if (!force && stored.expires_at_ms > now_ms + kTokenMarginMs) return stored.access_token;
  auto client = needs_own_client_message(service, spec, account.client_id);
  if (!client) {
    // A keyring that can't be read may work next time, so the account isn't marked. Another
    // reason, such as a missing client, needs the user and does mark it.
    if (client.error() == kSignInKeyringUnavailable) return std::unexpected(keyring());
    mark_needs_sign_in(service, account, client.error(), now_ms);
    return std::unexpected(AccountFailure{client.error()});
  }
  // This prepared failure stands when there is no refresh token to send, so that case takes the
  // same path below as a server's invalid_grant with HTTP 400.
  std::expected<TokenResponse, TokenError> answer =
      std::unexpected(TokenError{"no refresh token", "invalid_grant", 400});
  if (stored.refresh_token) {
    FormPairs form{{"grant_type", "refresh_token"},
                   {"refresh_token", *stored.refresh_token},
                   {"client_id", client->client_id}};
    if (client->client_secret) form.emplace_back("client_secret", *client->client_secret);
    answer = request_token(service.http(), spec.token_url, form);
  }
  if (!answer) {
    if (refresh_token_refused(answer.error())) {
      std::string sentence =
          fmt::format("{} ended this sign-in (revoked, expired or the password changed). Sign in again.", spec.name);
      // Google ends sign-ins of projects in Testing after 7 days, which matters only with the
      // user's own client. A recorded end time gives the standard notice. Without one, the age
      // decides: 7 days is 604,800,000 ms, over the limit, so the hint is added; 2 days is
      // 172,800,000 and adds none.
      if (spec.id == "google" && account.own_client) {
        if (account.sign_in_expires_ms) {
          sentence += std::string(" ") + kGoogleTestingNotice;
        } else if (now_ms >= account.signed_in_ms && now_ms - account.signed_in_ms >= kSixDaysMs) {
          sentence +=
              " If your Google project is in Testing, Google ends this sign-in after 7 days. Publish it (Audience → "
              "Publish app) to stay signed in.";
        }
      }
      return retire(service, account, std::move(sentence), now_ms);
    }
    // Failures that aren't a refusal leave the credential and the account alone, so a later call
    // can try again.
    return std::unexpected(AccountFailure{token_error_text(answer.error())});
  }
  // `stored` is passed so that values the server left out, above all the refresh token, carry
  // over.
  const OAuthCredential renewed = email_from_id_token(*answer, client->client_id, stored, now_ms);
  // The keyring is written before the account record. The server may have replaced the refresh
  // token and ended the old one, so the new one must be kept even if saving the record then fails.
  if (auto written = service.secrets().set(account_item_name(account.id), oauth_credential_json(renewed)); !written) {
    return std::unexpected(AccountFailure{written.error()});
  }
  Account updated = account;
  updated.sign_in_expires_ms = renewed.refresh_expires_at_ms;
  updated.last_refreshed_ms = now_ms;
  if (auto saved = store_account(service, updated); !saved) return std::unexpected(AccountFailure{saved.error()});
  // A routine renewal changes nothing but the time, so the account list is published only when the
  // end of the sign-in moved.
  if (updated.sign_in_expires_ms != account.sign_in_expires_ms) publish_accounts(service);
  return renewed.access_token;
}

// Instagram's long-lived token renewed; none when the renewal didn't happen.
std::optional<std::expected<std::string, AccountFailure>> renew_long_lived(const AccountService& service,
                                                                           const Account& account,
                                                                           const ProviderSpec& spec,
                                                                           OAuthCredential stored,
                                                                           std::uint64_t now_ms) {
  // The provider must have a renew_url, which check_pasted tests first. `stored` is a copy, so the
  // caller's credential keeps the old token.
  HttpRequest r;
  r.url = *spec.token_sign_in->renew_url + "?" +
          write_form_urlencoded({{"grant_type", "ig_refresh_token"}, {"access_token", stored.access_token}});
  r.timeout = kTokenCheckLimit;
  r.max_body_bytes = kMaxTokenAnswerBytes;
  auto answer = service.http().send(r);
  // None is not an error: check_pasted goes on to the ordinary check, which finds out whether the
  // old token still works.
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  const Json body = parse_json(answer->body).value_or(Json());
  const Json* token = member(body, "access_token");
  if (!token || !token->is_string() || token->get_ref<const std::string&>().empty()) return std::nullopt;
  stored.access_token = token->get<std::string>();
  // From here the service has issued a new token, so a failure is returned as an error and no
  // longer as none.
  if (auto written = service.secrets().set(account_item_name(account.id), oauth_credential_json(stored)); !written) {
    return std::unexpected(AccountFailure{written.error()});
  }
  Account updated = account;
  // Cleared first so that an answer without a readable expires_in doesn't leave the old end time
  // on the new token. An expires_in of 5,184,000 seconds sets it 60 days after now.
  updated.sign_in_expires_ms.reset();
  if (const Json* expires = member(body, "expires_in")) {
    if (auto seconds = json_u64(*expires)) updated.sign_in_expires_ms = saturating_ms(now_ms, *seconds);
  }
  updated.last_refreshed_ms = now_ms;
  if (auto saved = store_account(service, updated); !saved) return std::unexpected(AccountFailure{saved.error()});
  publish_accounts(service);
  return stored.access_token;
}

std::expected<std::string, AccountFailure> check_pasted(const AccountService& service, const Account& account,
                                                        const ProviderSpec& spec, const OAuthCredential& stored,
                                                        std::uint64_t now_ms, bool force) {
  // A pasted token is given out unchecked in ordinary use; only `force` asks the service about it.
  if (!force) return stored.access_token;
  if (spec.token_sign_in && spec.token_sign_in->renew_url && !spec.token_sign_in->check_url.empty()) {
    if (auto renewed = renew_long_lived(service, account, spec, stored, now_ms)) return std::move(*renewed);
  }
  // Jira is asked at the account's own site, so it can't use the provider's check address. The
  // stored text is encoded whole, which means it must already hold the user:password pair that
  // Basic authorization takes.
  if (spec.id == "jira") {
    auto site = jira_credential_for(service.secrets(), account.id);
    if (!site) return std::unexpected(std::move(site.error()));
    const std::string base = jira_site_base(JiraSite{site->host, site->cloud_id, site->gateway});
    auto reply = jira_request(service.http(), base + "rest/api/3/myself", std::nullopt,
                              "Basic " + base64_encode(stored.access_token));
    if (!reply) return std::unexpected(AccountFailure{reply.error()});
    if (reply->status == 401) {
      const std::string sentence = jira_auth_error_text(reply->login_reason);
      forget_refused_credential(service, account, sentence, now_ms);
      return std::unexpected(AccountFailure{sentence});
    }
    // Read only to prove that the answer really is a Jira user; the profile itself isn't saved.
    auto profile = read_jira_myself(*reply);
    if (!profile) return std::unexpected(AccountFailure{profile.error().message});
  } else {
    auto profile = check_pasted_token(service.http(), spec, stored.access_token);
    if (!profile) {
      // Only 401 retires the token. No answer (status 0), a scope problem (400) or a server error
      // (503) returns the message and keeps it.
      if (profile.error().status == 401) {
        return retire(service, account,
                      fmt::format("{} no longer accepts its personal access token (deleted or expired). Paste a new "
                                  "one.",
                                  spec.name),
                      now_ms);
      }
      return std::unexpected(AccountFailure{profile.error().message});
    }
  }
  if (auto saved = save_refreshed(service, account.id, now_ms); !saved) return std::unexpected(saved.error());
  return stored.access_token;
}

// Checks the bot token and, where there is one, the user token, and rebuilds the account's scope
// list from the answers. Only the bot token's result can fail the check.
std::expected<std::string, AccountFailure> check_slack(const AccountService& service, const Account& account,
                                                       const ProviderSpec& spec, const OAuthCredential& stored,
                                                       std::uint64_t now_ms, bool force) {
  if (!force) return stored.access_token;
  const std::string base = spec.api_bases.empty() ? kSlackApiBase : spec.api_bases.front();
  auto bot = slack_api_request(service.http(), base, "auth.test", stored.access_token, {});
  if (!bot) {
    if (is_slack_auth_error(bot.error().message)) {
      return retire(service, account,
                    "Slack no longer accepts this app's tokens (the app was removed, reinstalled or its tokens "
                    "revoked). Paste new ones.",
                    now_ms);
    }
    return std::unexpected(AccountFailure{bot.error().message});
  }
  std::vector<std::string> scopes;
  // The prefixes keep the two tokens' scopes apart in one list: the same scope may appear as
  // "bot:chat:write" and "user:chat:write".
  for (const auto& scope : bot->scopes) scopes.push_back("bot:" + scope);
  bool user_listed = false;
  if (auto credential = slack_credential_for(service, account.id); credential && !credential->second.user_token.empty()) {
    if (auto user = slack_api_request(service.http(), base, "auth.test", credential->second.user_token, {})) {
      for (const auto& scope : user->scopes) scopes.push_back("user:" + scope);
      user_listed = true;
    }
  }
  // With no user token, or one that couldn't be checked, the user scopes already on the account
  // are carried over, so a passing failure doesn't drop them.
  if (!user_listed) {
    for (const auto& scope : account.scopes) {
      if (scope.starts_with("user:")) scopes.push_back(scope);
    }
  }
  // The list is rebuilt from nothing, so this entry, which neither answer supplies, is added each
  // time. Left out, it would vanish from the account.
  scopes.emplace_back("app:connections:write");
  // The account is read again after the network calls, so that only the scopes and the time are
  // changed on the current record.
  auto current = account_by_id(service, account.id);
  if (!current) return std::unexpected(AccountFailure{current.error()});
  // An answer without bot scopes leaves the saved list alone, since the new one would lack them.
  // The time is still updated.
  const bool changed = !bot->scopes.empty() && scopes != current->scopes;
  if (changed) current->scopes = std::move(scopes);
  current->last_refreshed_ms = now_ms;
  if (auto saved = store_account(service, *current); !saved) return std::unexpected(AccountFailure{saved.error()});
  if (changed) publish_accounts(service);
  return stored.access_token;
}

// Used both for the failure returned to the caller and for the status saved on the account, so the
// two agree. A kind other than the two tested gets the Discord bot sentence.
std::string bot_refusal_sentence(std::string_view kind) {
  if (kind == kDiscordWebhook) {
    return "Discord no longer knows this webhook (it was deleted). Make a new one and paste its URL.";
  }
  if (kind == kTelegramBot) {
    return "Telegram no longer accepts this bot's token (it was changed or revoked in @BotFather). Paste the new one.";
  }
  return "Discord no longer accepts this bot's token (it was reset). Paste the new one.";
}

std::expected<std::string, AccountFailure> check_bot(const AccountService& service, const Account& account,
                                                     const ProviderSpec& spec, const OAuthCredential& stored,
                                                     std::uint64_t now_ms, bool force) {
  if (!force) return stored.access_token;
  auto read = read_bot_credential(service.secrets(), account.id);
  if (!read) return std::unexpected(keyring());
  const BotCredential credential = read->value_or(BotCredential{});
  const std::string& kind = stored.client_id;
  const std::string base = spec.api_bases.empty() ? "" : spec.api_bases.front();
  // Two values decide the outcome: `failure` says whether the check failed, and `status` whether
  // it was a refusal. When no answer came from the webhook, `status` stays 0 and the token is
  // kept.
  std::uint16_t status = 0;
  std::optional<std::string> failure;
  // A webhook has no separate token; its address is the secret, so asking for that address is the
  // whole check.
  if (kind == kDiscordWebhook) {
    HttpRequest r;
    r.url = credential.webhook_url;
    r.timeout = kTokenCheckLimit;
    r.max_body_bytes = kMaxTokenAnswerBytes;
    auto answer = service.http().send(r);
    if (!answer) {
      failure = service_failure_sentence("Discord", answer.error());
    } else if (answer->status < 200 || answer->status > 299) {
      status = static_cast<std::uint16_t>(answer->status);
      failure = fmt::format("Discord answered HTTP {}", status);
    }
  } else if (kind == kTelegramBot) {
    auto me = telegram_api_request(service.http(), kTokenCheckLimit, base, stored.access_token, "getMe", Json::object());
    if (!me) {
      status = me.error().status;
      failure = me.error().message;
    }
  } else {
    // A bot kind that is neither a webhook nor Telegram is checked as a Discord bot.
    auto me = check_discord_bot(service.http(), base, stored.access_token, "users/@me");
    if (!me) {
      status = me.error().status;
      failure = me.error().sentence;
    }
  }
  if (!failure) {
    if (auto saved = save_refreshed(service, account.id, now_ms); !saved) return std::unexpected(saved.error());
    return stored.access_token;
  }
  // 404 counts as a refusal as well, because a deleted webhook is answered that way. Other
  // failures, such as 429 or 500, leave the credential in place.
  if (status == 401 || status == 404) {
    // Removes the secret and marks the account but answers nothing, so the caller's sentence is
    // made separately below.
    bot_token_error_text(service, account.id, now_ms);
    return std::unexpected(AccountFailure{bot_refusal_sentence(kind)});
  }
  return std::unexpected(AccountFailure{std::move(*failure)});
}

// Proves an AWS account still works: fresh keys, and AWS saying whose they are.
std::expected<std::string, AccountFailure> check_aws(const AccountService& service, const Account& account,
                                                     std::uint64_t now_ms) {
  auto keys = aws_keys_for_account(service, account, true, true, now_ms);
  if (!keys) {
    const std::string& message = keys.error().message;
    return std::unexpected(AccountFailure{message, message == kSignInKeyringUnavailable});
  }
  if (!service.providers()("aws")) return std::unexpected(AccountFailure{"Unknown provider aws."});
  auto identity = aws_caller_identity(service.http(), *keys, now_ms);
  if (!identity) {
    // Must come before the refusal test: a wrong clock on this computer makes AWS reject good
    // keys, and they must not be thrown away for it.
    if (is_aws_clock_skew(identity.error())) {
      return std::unexpected(AccountFailure{identity.error().message + kAwsClockHint});
    }
    // Only accounts with pasted keys are retired here. For other AWS accounts the same error is
    // just reported and the sign-in stays.
    if (is_aws_auth_error(identity.error().code) && account.client_id == kAwsKeysKind) {
      return retire(service, account, kAwsKeyRefused,
                    now_ms);
    }
    return std::unexpected(AccountFailure{identity.error().message});
  }
  if (auto saved = save_refreshed(service, account.id, now_ms); !saved) return std::unexpected(saved.error());
  // Empty on success, as an AWS account has no access token to hand out. Callers must not read it
  // as a failure.
  return std::string();
}

}  // namespace refresh_detail
}  // namespace

// Posts a token form and sorts the result into three failures: no answer (status 0), an error
// status with the server's code and message, and a success that can't be read, which keeps its 2xx
// status.
std::expected<TokenResponse, TokenError> request_token(const HttpClient& http, std::string_view token_url,
                                                       const FormPairs& form,
                                                       std::optional<std::size_t> max_answer_bytes) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::string(token_url);
  r.headers = {{"accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = write_form_urlencoded(form);
  r.timeout = kTokenExchangeLimit;
  r.max_body_bytes = max_answer_bytes.value_or(refresh_detail::kMaxTokenAnswerBytes);
  auto answer = http.send(r);
  if (!answer) return std::unexpected(TokenError{"couldn't reach the sign-in server: " + answer.error().message, {}, 0});
  const auto status = static_cast<std::uint16_t>(answer->status);
  if (status < 200 || status > 299) {
    // Not every error answer is JSON; one that isn't leaves both fields unset and gives "sign-in
    // failed" with the status.
    const Json body = parse_json(answer->body).value_or(Json());
    std::optional<std::string> code;
    std::optional<std::string> message;
    if (body.is_object()) {
      const Json* error = refresh_detail::member(body, "error");
      if (error && error->is_string()) {
        code = error->get<std::string>();
        const Json* temporary = refresh_detail::member(body, "temporary");
        // A server may call its invalid_grant temporary. The code is changed so that a caller
        // looking for invalid_grant doesn't take a passing fault for the end of the sign-in.
        if (*code == "invalid_grant" && temporary && temporary->is_boolean() && temporary->get<bool>()) {
          code = "temporarily_unavailable";
        }
      }
      // The message comes from error_description, then from error.message when `error` is an
      // object, then from the code itself. {"error":"invalid_grant"} gives that text as both code
      // and message, which token_error_text prints once.
      if (const Json* description = refresh_detail::member(body, "error_description");
          description && description->is_string()) {
        message = description->get<std::string>();
      } else if (error && error->is_object()) {
        if (const Json* inner = refresh_detail::member(*error, "message"); inner && inner->is_string()) {
          message = inner->get<std::string>();
        }
      }
      if (!message) message = code;
    }
    return std::unexpected(TokenError{message.value_or("sign-in failed"), code, status});
  }
  auto parsed = parse_token_response(answer->body);
  if (!parsed) return std::unexpected(TokenError{"unexpected sign-in response: " + parsed.error(), {}, status});
  return std::move(*parsed);
}

std::expected<TokenResponse, std::string> request_token_text(const HttpClient& http, std::string_view token_url,
                                                             const FormPairs& form) {
  auto answer = request_token(http, token_url, form);
  if (!answer) return std::unexpected(token_error_text(answer.error()));
  return std::move(*answer);
}

// Status 0 gives the message alone, as there is no HTTP answer to name. "Bad token" with code
// invalid_grant and 400 gives "Bad token (invalid_grant, HTTP 400)"; a missing or repeated code
// gives only "(HTTP 400)" after the message.
std::string token_error_text(const TokenError& error) {
  if (error.status == 0) return error.message;
  if (!error.code || *error.code == error.message) return fmt::format("{} (HTTP {})", error.message, error.status);
  return fmt::format("{} ({}, HTTP {})", error.message, *error.code, error.status);
}

// Builds the whole credential to store, not just the email: new values from the answer, with gaps
// filled from `stored`. At a first sign-in there is no `stored`, and the gaps stay empty.
OAuthCredential email_from_id_token(const TokenResponse& response, std::string_view client_id,
                                    const std::optional<OAuthCredential>& stored, std::uint64_t now_ms) {
  OAuthCredential out;
  out.client_id = std::string(client_id);
  out.access_token = response.access_token;
  // Many servers send a refresh token only when it changes. Dropping the old one here would end
  // the sign-in at the next renewal.
  out.refresh_token = response.refresh_token ? response.refresh_token : stored ? stored->refresh_token : std::nullopt;
  // Without expires_in the token is taken to last an hour: 3,600 seconds, or 3,600,000 ms after
  // now.
  out.expires_at_ms = refresh_detail::saturating_ms(now_ms, response.expires_in.value_or(3600));
  out.scope = response.scope ? *response.scope : stored ? stored->scope : std::string();
  if (response.id_token) {
    if (auto claims = jwt_claims(*response.id_token); claims && claims->is_object() && !claims->empty()) {
      if (const Json* email = refresh_detail::member(*claims, "email"); email && email->is_string()) {
        out.account = email->get<std::string>();
      }
    }
  }
  // The email in the id token wins; the stored one is used when there is no id token, it can't be
  // read or it has no email.
  if (!out.account && stored) out.account = stored->account;
  // The end time belongs to one refresh token. A new token sent without a lifetime must not
  // inherit the old one's end, so the stored time is kept only when the old token is kept too.
  if (response.refresh_token_expires_in) {
    out.refresh_expires_at_ms = refresh_detail::saturating_ms(now_ms, *response.refresh_token_expires_in);
  } else if (!response.refresh_token && stored) {
    out.refresh_expires_at_ms = stored->refresh_expires_at_ms;
  }
  return out;
}

// Reads the claims between the first and second dots: "aaa.bbb.ccc" decodes "bbb". With one dot,
// the rest of the text is taken. The header and signature are not looked at. None when there is no
// dot, the part isn't base64url or it isn't JSON.
std::optional<Json> jwt_claims(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  while (payload.ends_with('=')) payload.remove_suffix(1);
  // JWTs are written without '=' padding, so any that was sent has been stripped before decoding.
  auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto parsed = parse_json(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::uint64_t> jwt_expiry_ms(std::string_view token) {
  auto claims = jwt_claims(token);
  if (!claims) return std::nullopt;
  const Json* exp = refresh_detail::member(*claims, "exp");
  if (!exp) return std::nullopt;
  auto seconds = json_u64(*exp);
  if (!seconds) return std::nullopt;
  // `exp` is already counted from the epoch, so it is added to 0: 1,700,000,000 seconds gives
  // 1,700,000,000,000 ms.
  return refresh_detail::saturating_ms(0, *seconds);
}

std::expected<std::string, AccountFailure> refresh_account(const AccountService& service,
                                                           std::string_view account_id, std::uint64_t now_ms,
                                                           bool force) {
  // An account that can't be found falls through to the call below, which looks it up again and
  // reports the error.
  if (auto early = account_by_id(service, account_id); early && early->provider == "aws") {
    // AWS keys are applied when a request is signed.
    if (!force) return std::string();
    return refresh_detail::check_aws(service, *early, now_ms);
  }
  return refresh_non_aws_account(service, account_id, now_ms, force);
}

// The kinds differ in what `force` does: OAuth renews early, pasted tokens, Slack and bots get
// asked about, and mail passwords ignore it.
std::expected<std::string, AccountFailure> refresh_non_aws_account(const AccountService& service,
                                                                   std::string_view account_id, std::uint64_t now_ms,
                                                                   bool force) {
  using namespace refresh_detail;
  // Held through the network calls, and the account and credential are read after it is taken. A
  // second caller thus waits and finds the token the first one saved, instead of spending a
  // refresh token that may already have been replaced.
  std::lock_guard renewing(service.refresh_lock());
  auto account = account_by_id(service, account_id);
  if (!account) return std::unexpected(AccountFailure{account.error()});
  const auto spec = service.providers()(account->provider);
  if (!spec) return std::unexpected(AccountFailure{fmt::format("Unknown provider {}.", account->provider)});
  // An account already marked gets no request, not even with `force`. Providers with a check
  // address take pasted tokens, so their users are told to bring a new token rather than to sign
  // in again.
  if (account->needs_relogin) {
    if (!spec->token_sign_in || spec->token_sign_in->check_url.empty()) {
      return std::unexpected(AccountFailure{fmt::format(kSignInAgain, account->email), false, true});
    }
    std::string sentence = fmt::format("{} needs a new token (Pipelines → Accounts).", account->email);
    if (account->status_message) sentence += " " + *account->status_message;
    return std::unexpected(AccountFailure{std::move(sentence), false, true});
  }
  auto stored = read_account_item(service.secrets(), account_id);
  // Two levels: an outer failure means the keyring couldn't answer and the account is left alone,
  // while an empty inner value means the item is really gone and the account is marked.
  if (!stored) return std::unexpected(keyring());
  if (!*stored) {
    mark_needs_sign_in(service, *account, kMissingSignIn, now_ms);
    return std::unexpected(AccountFailure{kMissingSignIn});
  }
  const OAuthCredential& credential = **stored;
  // For sign-ins that aren't OAuth, client_id holds a fixed word for the kind. Those words must be
  // tested first, as whatever is left is taken for an OAuth client.
  const std::string& kind = credential.client_id;
  // A mail password isn't an access token, so the answer is empty and nothing is checked.
  if (kind == kMailPassword) return std::string();
  if (kind == kSlackAppTokens) return check_slack(service, *account, *spec, credential, now_ms, force);
  if (kind == kPersonalAccessToken) return check_pasted(service, *account, *spec, credential, now_ms, force);
  if (is_bot_kind(kind)) return check_bot(service, *account, *spec, credential, now_ms, force);
  return renew_oauth(service, *account, *spec, credential, now_ms, force);
}

// Gets a token for one Azure scope, and for one directory if given. Its failures carry a status
// and are only returned; unlike refresh_non_aws_account, it doesn't mark the account when the item
// is missing or the grant is refused.
std::expected<std::string, StatusFailure> azure_access_token(const AccountService& service,
                                                             std::string_view account_id, std::string_view scope,
                                                             const std::optional<std::string>& directory,
                                                             std::uint64_t now_ms, bool force) {
  if (directory) {
    // The directory becomes part of the token address, so only 1 to 100 letters, digits, '-' and
    // '.' are let through. A '/' or '?' would change which address is asked.
    const bool valid = !directory->empty() && directory->size() <= 100 &&
                       std::all_of(directory->begin(), directory->end(), [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.';
                       });
    if (!valid) return std::unexpected(StatusFailure{400, "That isn't a Microsoft directory id."});
  }
  // Each scope and directory has its own token, so both are in the key: "a1|s|d1", or "a1|s|"
  // without a directory.
  const std::string key = fmt::format("{}|{}|{}", account_id, scope, directory.value_or(""));
  std::lock_guard renewing(service.refresh_lock());
  if (!force) {
    // Looked up after the lock is taken, so a caller who waited gets the token the one before it
    // just cached.
    if (auto cached = service.cached_token(key, now_ms)) return std::move(*cached);
  }
  auto account = account_by_id(service, account_id);
  if (!account) return std::unexpected(StatusFailure{0, account.error()});
  if (account->needs_relogin) {
    return std::unexpected(StatusFailure{0, fmt::format(kSignInAgain, account->email), false, true});
  }
  const auto spec = service.providers()(account->provider);
  if (!spec) return std::unexpected(StatusFailure{0, fmt::format("Unknown provider {}.", account->provider)});
  auto stored = read_account_item(service.secrets(), account_id);
  if (!stored) return std::unexpected(StatusFailure{0, kSignInKeyringUnavailable, true});
  if (!*stored) return std::unexpected(StatusFailure{0, refresh_detail::kMissingSignIn});
  auto client = needs_own_client_message(service, *spec, account->client_id);
  if (!client) {
    return std::unexpected(StatusFailure{0, client.error(), client.error() == kSignInKeyringUnavailable});
  }
  std::string token_url = spec->token_url;
  const std::string tenant = directory.value_or("organizations");
  // Skips the slash and replaces the 6 letters of "common": "/common/" becomes "/organizations/",
  // or "/d1/" for directory d1. An address without that part is used as it is.
  if (auto at = token_url.find("/common/"); at != std::string::npos) token_url.replace(at + 1, 6, tenant);

  // Without a refresh token this stands and ends in the invalid_grant case below, as a 401 with
  // "no refresh token" in its sentence.
  std::expected<TokenResponse, TokenError> answer =
      std::unexpected(TokenError{"no refresh token", "invalid_grant", 400});
  const OAuthCredential& credential = **stored;
  if (credential.refresh_token) {
    // One refresh token can be traded for tokens of different scopes, so the wanted scope is named
    // here. offline_access asks for a refresh token along with it.
    FormPairs form{{"grant_type", "refresh_token"},
                   {"refresh_token", *credential.refresh_token},
                   {"client_id", client->client_id},
                   {"scope", std::string(scope) + " offline_access"}};
    if (client->client_secret) form.emplace_back("client_secret", *client->client_secret);
    answer = request_token(service.http(), token_url, form);
  }
  if (!answer) {
    const TokenError& error = answer.error();
    if (error.status == 0) return std::unexpected(StatusFailure{0, token_error_text(error)});
    // Microsoft puts its AADSTS number inside the message text, so the text is searched. These
    // numbers can arrive together with the code invalid_grant, so the specific cases must be
    // tested before the general one at the end.
    auto has = [&](std::initializer_list<std::string_view> marks) {
      return std::any_of(marks.begin(), marks.end(),
                         [&](std::string_view mark) { return error.message.find(mark) != std::string::npos; });
    };
    const std::string& email = account->email;
    if (has({"AADSTS65001"}) || error.code == "consent_required") {
      return std::unexpected(StatusFailure{
          403, fmt::format("{} hasn't allowed Vantrel to read Azure yet. Click \"Allow in Microsoft\" on the pipeline.",
                           email)});
    }
    if (has({"AADSTS50076", "AADSTS50079", "AADSTS50158", "AADSTS53003"}) || error.code == "interaction_required") {
      return std::unexpected(StatusFailure{
          403, fmt::format("That Azure directory wants {} to sign in again there (multi-factor or an access policy). "
                           "Choose Sign in again on the account in Pipelines → Accounts.",
                           email)});
    }
    if (has({"AADSTS50020", "AADSTS90072", "AADSTS50034", "AADSTS700016"})) {
      return std::unexpected(StatusFailure{403, fmt::format("{} isn't a member of that Azure directory.", email)});
    }
    if (has({"AADSTS500011"})) {
      return std::unexpected(
          StatusFailure{403, "That directory doesn't know this Azure service (no subscription there?)."});
    }
    if (error.code == "invalid_grant") {
      return std::unexpected(StatusFailure{
          401, fmt::format("Microsoft wouldn't give Vantrel an Azure token for {} ({}). Sign in again if it keeps "
                           "happening.",
                           email, error.message)});
    }
    return std::unexpected(StatusFailure{error.status, "Microsoft's sign-in server said: " + token_error_text(error)});
  }
  const OAuthCredential renewed = email_from_id_token(*answer, client->client_id, credential, now_ms);
  // Only a changed refresh token is saved. The new access token is for the Azure scope, so writing
  // `renewed` to the keyring would replace the account's own token with one its other uses can't
  // take.
  if (answer->refresh_token && answer->refresh_token != credential.refresh_token) {
    OAuthCredential kept = credential;
    kept.refresh_token = answer->refresh_token;
    if (auto written = service.secrets().set(account_item_name(account_id), oauth_credential_json(kept)); !written) {
      return std::unexpected(StatusFailure{0, written.error()});
    }
  }
  // Reached only after a changed refresh token has been stored, so a failed write neither caches
  // nor returns this token.
  service.cache_token(key, renewed.access_token, renewed.expires_at_ms);
  return renewed.access_token;
}

void forget_refused_credential(const AccountService& service, const Account& account, std::string_view sentence,
                               std::uint64_t now_ms) {
  (void)service.secrets().set(account_item_name(account.id), std::nullopt);
  // An account already marked keeps its first message, while the secret is removed in either case.
  if (!account.needs_relogin) mark_needs_sign_in(service, account, sentence, now_ms);
}

// Despite its name it returns no text: it removes a refused bot's secrets and marks the account.
// An account that is gone or already marked is left untouched.
void bot_token_error_text(const AccountService& service, std::string_view account_id, std::uint64_t now_ms) {
  auto account = account_by_id(service, account_id);
  if (!account || account->needs_relogin) return;
  auto read = read_bot_credential(service.secrets(), account_id);
  // A keyring that can't answer says nothing about the token: retire nothing.
  if (!read) return;
  const std::string item = account_item_name(account_id);
  // The kind to assume when the keyring has no item left to read it from.
  std::string kind = kDiscordBot;
  // Without a saved me_chat, nothing in the item is worth keeping and it is removed whole.
  if (!*read || (*read)->me_chat.empty()) {
    if (*read) kind = (*read)->core.client_id;
    (void)service.secrets().set(item, std::nullopt);
  } else {
    // With a saved me_chat only the token and the webhook address are cleared, so the chat is
    // still there when a new token is pasted.
    BotCredential kept = **read;
    kind = kept.core.client_id;
    kept.core.access_token.clear();
    kept.webhook_url.clear();
    (void)service.secrets().set(item, bot_credential_json(kept));
  }
  // Marked last, once `kind` is known, and even if the keyring write failed, since its result is
  // ignored.
  mark_needs_sign_in(service, *account, refresh_detail::bot_refusal_sentence(kind), now_ms);
}

}  // namespace vantrel
