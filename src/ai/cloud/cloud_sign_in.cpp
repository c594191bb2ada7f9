/*
 * Runs a browser sign-in as a code exchange with PKCE: a listener on this computer waits for the
 * redirect, the code it brings is traded for a token or key, and the keychain is written last.
 * cloud_sign_in is the way in; it cancels an earlier attempt, picks the provider's flow and
 * reports progress as events. Each flow binds its listener before building the page address,
 * because the port it gets is part of the redirect address.
 */
#include "ai/cloud/cloud_sign_in.hpp"

#include <fmt/format.h>

#include <sstream>

#include "ai/ai_state.hpp"
#include "ai/cloud/cloud_auth.hpp"
#include "ai/cloud/cloud_credentials.hpp"
#include "ai/cloud/cloud_models.hpp"
#include "ai/http_status.hpp"
#include "base/url.hpp"
#include "net/oauth_redirect.hpp"
#include "pipelines/auth/token_refresh.hpp"
#include "platform/app.hpp"
#include "platform/keychain.hpp"
#include "platform/opener.hpp"

namespace vantrel::ai {
namespace {

using Outcome = std::expected<void, std::string>;

// The codes of one browser exchange.
struct Pkce {
  // Held back until the code exchange, where it proves that whoever redeems the code also began
  // the sign-in.
  std::string verifier;
  // Derived from the verifier, and the one of the two that goes into the page address.
  std::string challenge;
  // Sent with the page and expected back in the redirect, which ties the answer to this attempt.
  std::string state;
  // Used by the ChatGPT flow alone, which looks for it in the ID token.
  std::string nonce;
};

std::expected<Pkce, std::string> make_pkce() {
  auto verifier = oauth::random_token_text(32);
  if (!verifier) return std::unexpected(verifier.error());
  auto state = oauth::random_token_text(16);
  if (!state) return std::unexpected(state.error());
  auto nonce = oauth::random_token_text(16);
  if (!nonce) return std::unexpected(nonce.error());
  // Computed before the return below moves the verifier away.
  const std::string challenge = oauth::pkce_challenge(*verifier);
  return Pkce{std::move(*verifier), challenge, std::move(*state), std::move(*nonce)};
}

// The base must have no query of its own, since a "?" is put in unconditionally. Values are
// encoded, so a whole address can be passed as one of them.
std::string with_query(std::string_view base, const UrlPairs& pairs) {
  return std::string(base) + "?" + write_form_urlencoded(pairs);
}

// Opens the page and waits for the browser to come back; the listener is
// closed before the caller goes on.
std::expected<std::string, std::string> browser_code(Ai& ai, platform::AppHandle& app, oauth::LoopbackListener listener,
                                                     std::string_view page, std::string_view path,
                                                     const Pkce& pkce, const std::atomic<bool>& cancel,
                                                     oauth::RedirectQuery* query_out = nullptr) {
  // The caller has already bound the listener, so the redirect has somewhere to land even if the
  // page answers at once.
  if (auto opened = open_browser(app, page); !opened) return std::unexpected(opened.error());
  auto query = oauth::answer_oauth_redirect(listener, path, pkce.state, cancel, *ai.clock);
  // Closed before the result is looked at, so a failed or cancelled wait gives the port back too.
  listener.close();
  if (!query) return std::unexpected(query.error());
  // Handed out whole because the ChatGPT flow also needs the client id that the redirect may
  // carry.
  if (query_out) *query_out = *query;
  return oauth::read_oauth_callback(*query, pkce.state);
}

std::expected<TokenResponse, std::string> exchange_code(Ai& ai, std::string_view url, const FormPairs& form) {
  auto answer = request_token(ai.http, url, form, kCloudTokenAnswerMaxBytes);
  if (!answer) return std::unexpected(token_error_text(answer.error()));
  return std::move(*answer);
}

Outcome store_sign_in(std::string_view item, const OAuthCredential& credential) {
  return keychain_write(item, oauth_credential_json(credential));
}

Outcome gemini_sign_in(Ai& ai, platform::AppHandle& app, const std::atomic<bool>& cancel) {
  // cloud_sign_in refuses Gemini while google_client is unset, so the value is there by now.
  const BuiltinClient client = *ai.google_client;
  // Port 0 lets the system pick a free one; the number chosen is read back from the listener.
  auto listener = oauth::bind_loopback_listener(0, false);
  if (!listener) return std::unexpected(listener.error());
  // The token exchange below must repeat this string exactly, because the server compares it with
  // the one in the page request.
  const std::string redirect = fmt::format("http://127.0.0.1:{}/oauth/callback", listener->port);
  auto pkce = make_pkce();
  if (!pkce) return std::unexpected(pkce.error());
  // Offline access together with the consent prompt makes Google hand out a refresh token even
  // when the account has agreed before.
  const std::string page = with_query(kGoogleAuthorizeUrl, {{"client_id", client.client_id},
                                                            {"redirect_uri", redirect},
                                                            {"response_type", "code"},
                                                            {"scope", kGeminiScope},
                                                            {"code_challenge", pkce->challenge},
                                                            {"code_challenge_method", "S256"},
                                                            {"state", pkce->state},
                                                            {"access_type", "offline"},
                                                            {"prompt", "consent"}});
  auto code = browser_code(ai, app, std::move(*listener), page, "/oauth/callback", *pkce, cancel);
  if (!code) return std::unexpected(code.error());
  auto token = exchange_code(ai, kGoogleTokenUrl, {{"grant_type", "authorization_code"},
                                                   {"client_id", client.client_id},
                                                   {"client_secret", client.client_secret},
                                                   {"code", *code},
                                                   {"code_verifier", pkce->verifier},
                                                   {"redirect_uri", redirect}});
  if (!token) return std::unexpected(token.error());
  // An earlier sign-in that reads, else none (an unanswering keyring too).
  const auto earlier = stored_sign_in(CloudProvider::gemini).value_or(std::nullopt);
  // Despite its name, the call gives the whole credential to store, built from the token answer,
  // the client id, the earlier sign-in and the current time.
  return store_sign_in(kGoogleSignInItem, email_from_id_token(*token, client.client_id, earlier, ai.clock->now_ms()));
}

// The host id every ChatGPT sign-in of this computer sends, made once.
std::expected<std::string, std::string> chatgpt_host_id(Ai& ai) {
  // The lock covers both the read and the save. Otherwise two sign-ins at once could each make an
  // id, and one would go on with an id the other had overwritten.
  std::lock_guard held(ai.change_lock);
  AiSettings copy = ai_settings(ai);
  if (copy.chatgpt_host_id) return *copy.chatgpt_host_id;
  auto made = oauth::random_token_text(16);
  if (!made) return std::unexpected(made.error());
  copy.chatgpt_host_id = *made;
  // An id that couldn't be saved isn't returned, since the next sign-in would then send a
  // different one.
  if (auto saved = save_ai_settings(ai, copy); !saved) return std::unexpected(saved.error());
  return *made;
}

// A present ID token must carry this sign-in's nonce, so an answer meant for
// another request can't be stored.
bool nonce_matches(const TokenResponse& token, std::string_view nonce) {
  // A missing ID token passes, but one that can't be read, or whose nonce is missing or not text,
  // fails.
  if (!token.id_token) return true;
  auto claims = jwt_claims(*token.id_token);
  if (!claims || !claims->is_object()) return false;
  const auto found = claims->find("nonce");
  return found != claims->end() && found->is_string() && found->get<std::string>() == nonce;
}

// Compares whole words: looking for "a.use" in "a.use.direct b" finds nothing, where a substring
// search would.
bool scope_has(std::string_view scope, std::string_view word) {
  std::istringstream words{std::string(scope)};
  for (std::string w; words >> w;) {
    if (w == word) return true;
  }
  return false;
}

// Decides which client id redeems the code. With an earlier "app_1", a returned "app_2" is an
// error, while "app_1" or none gives "app_1". With no earlier sign-in a returned "app_2" is taken,
// and getting none, or the shared first id back, means the registration didn't finish.
std::expected<std::string, std::string> chatgpt_client_id(const oauth::RedirectQuery& query,
                                                          const std::optional<OAuthCredential>& earlier) {
  const auto returned = query.find("client_id");
  if (returned != query.end() && earlier && earlier->client_id != returned->second) {
    return std::unexpected(std::string(kOtherRegistration));
  }
  if (returned != query.end() && returned->second != kChatGptFirstClient) return returned->second;
  if (earlier) return earlier->client_id;
  return std::unexpected(std::string(kNotRegistered));
}

// The first sign-in is also the app's registration: it asks with the shared first client id and
// expects the redirect to bring a client id of its own. That id is stored with the credential, and
// later sign-ins ask with it.
Outcome chatgpt_sign_in(Ai& ai, platform::AppHandle& app, const std::atomic<bool>& cancel) {
  auto host_id = chatgpt_host_id(ai);
  if (!host_id) return std::unexpected(host_id.error());
  // A stored sign-in that can't be read counts as none, so this goes on as a first registration
  // instead of failing.
  const auto earlier = stored_sign_in(CloudProvider::openai).value_or(std::nullopt);
  auto listener = oauth::bind_loopback_listener(0, false);
  if (!listener) return std::unexpected(listener.error());
  const std::string redirect = fmt::format("http://127.0.0.1:{}/auth/callback", listener->port);
  auto pkce = make_pkce();
  if (!pkce) return std::unexpected(pkce.error());
  UrlPairs asked{{"client_id", earlier ? earlier->client_id : kChatGptFirstClient},
                 {"response_type", "code"},
                 {"redirect_uri", redirect},
                 {"scope", kChatGptScope},
                 {"resource", kOpenAiApiBase},
                 {"state", pkce->state},
                 {"nonce", pkce->nonce},
                 {"code_challenge_method", "S256"},
                 {"code_challenge", pkce->challenge},
                 {"ext_agent_host_id", *host_id}};
  if (!earlier) asked.emplace_back("agent_name_hint", "Vantrel");
  oauth::RedirectQuery query;
  auto code = browser_code(ai, app, std::move(*listener), with_query(kOpenAiAuthorizeUrl, asked), "/auth/callback",
                           *pkce, cancel, &query);
  if (!code) return std::unexpected(code.error());
  // Settled before the exchange, because the token request must name the client that the code was
  // issued to.
  auto client_id = chatgpt_client_id(query, earlier);
  if (!client_id) return std::unexpected(client_id.error());
  auto token = exchange_code(ai, kOpenAiTokenUrl, {{"grant_type", "authorization_code"},
                                                   {"client_id", *client_id},
                                                   {"code", *code},
                                                   {"code_verifier", pkce->verifier},
                                                   {"redirect_uri", redirect},
                                                   {"resource", kOpenAiApiBase}});
  if (!token) return std::unexpected(token.error());
  if (!nonce_matches(*token, pkce->nonce)) return std::unexpected(std::string(kNonceMismatch));
  const OAuthCredential credential = email_from_id_token(*token, *client_id, earlier, ai.clock->now_ms());
  // An account can get through the browser step and still lack this scope. Returning here leaves
  // an earlier sign-in in the keychain as it was.
  if (!scope_has(credential.scope, "chatgpt.tokens.use.direct")) return std::unexpected(std::string(kNoPlanUse));
  return store_sign_in(kChatGptSignInItem, credential);
}

// Unlike the other two flows, this one ends with an API key instead of a token. The exchange is
// therefore a JSON post of its own, and the result is stored under the provider's API key item.
Outcome openrouter_sign_in(Ai& ai, platform::AppHandle& app, const std::atomic<bool>& cancel) {
  auto listener = oauth::bind_loopback_listener(0, true);
  if (!listener) return std::unexpected(listener.error());
  auto pkce = make_pkce();
  if (!pkce) return std::unexpected(pkce.error());
  // OpenRouter promises only the code back, so the state rides in the callback address itself.
  const std::string callback = fmt::format("http://localhost:{}/callback?", listener->port) +
                               write_form_urlencoded({{"state", pkce->state}});
  // The callback, its own query included, is encoded once more as a single value, so the state
  // inside it doesn't mix with the page's own parameters.
  const std::string page = with_query(kOpenRouterAuthUrl, {{"callback_url", callback},
                                                           {"code_challenge", pkce->challenge},
                                                           {"code_challenge_method", "S256"},
                                                           {"key_label", "Vantrel"},
                                                           {"state", pkce->state}});
  auto code = browser_code(ai, app, std::move(*listener), page, "/callback", *pkce, cancel);
  if (!code) return std::unexpected(code.error());

  HttpRequest post;
  post.method = "POST";
  post.url = kOpenRouterKeysUrl;
  post.headers = {{"Content-Type", "application/json"}, {"accept", "application/json"}};
  OrderedJson body = OrderedJson::object();
  body["code"] = *code;
  body["code_verifier"] = pkce->verifier;
  body["code_challenge_method"] = "S256";
  post.body = body.dump();
  post.timeout = kTokenExchangeLimit;
  post.max_body_bytes = kCloudTokenAnswerMaxBytes;
  auto answer = ai.http.send(post);
  if (!answer) return std::unexpected(kOpenRouterUnreachable + answer.error().message);
  // A body that isn't JSON becomes null, fails both object checks below and ends in the message
  // with the HTTP status.
  const Json read = parse_json(answer->body).value_or(Json());
  const bool ok = answer->status >= 200 && answer->status <= 299;
  if (ok && read.is_object()) {
    // A 2xx status isn't enough: a key that is missing, not text or empty is not stored, so it
    // can't replace a working one.
    if (const auto key = read.find("key"); key != read.end() && key->is_string() && !key->get<std::string>().empty()) {
      return keychain_write(api_key_item(CloudProvider::openrouter), key->get<std::string>());
    }
  }
  // Reached by any answer without a usable key, 2xx included. The provider's own message is
  // preferred to the general one below.
  if (read.is_object()) {
    if (const auto error = read.find("error"); error != read.end() && error->is_object()) {
      if (const auto message = error->find("message"); message != error->end() && message->is_string()) {
        return std::unexpected(message->get<std::string>());
      }
    }
  }
  return std::unexpected(
      fmt::format("OpenRouter didn't return a key (HTTP {} {})", answer->status, http_reason_phrase(answer->status)));
}

}  // namespace

std::expected<void, std::string> open_browser(platform::AppHandle& app, std::string_view url) {
  auto opened = app.opener().open_url(url);
  if (!opened) return std::unexpected(kBrowserFailed + opened.error());
  return {};
}

void emit_cloud_signin(platform::AppHandle& app, CloudProvider provider, std::string_view state,
                       const std::optional<std::string>& message) {
  OrderedJson payload = OrderedJson::object();
  payload["provider"] = cloud_provider_name(provider);
  payload["state"] = state;
  // The member is there in every event, as null when there is no message, so the receiver sees one
  // fixed shape.
  payload["message"] = message ? OrderedJson(*message) : OrderedJson(nullptr);
  app.emit_raw(kCloudSignInEvent, raw_json(payload));
}

std::expected<void, std::string> cloud_sign_in(Ai& ai, platform::AppHandle& app, CloudProvider provider) {
  // These refusals come before the slot is touched and before any event, so asking for an
  // unavailable provider neither cancels a waiting sign-in nor shows one as started.
  if (!browser_sign_in_available(provider)) {
    return std::unexpected(std::string(provider == CloudProvider::anthropic ? kAnthropicNoSignIn : kSignInNotInBuild));
  }
  if (provider == CloudProvider::gemini && !ai.google_client) {
    return std::unexpected(std::string(kGoogleSignInNotSetUp));
  }
  // Owned by both this call and the slot, so a later sign-in can set it while this one waits, and
  // it lives on whichever lets go first.
  const CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  {
    // There is one slot for all providers, so starting OpenRouter cancels a waiting Gemini
    // sign-in. Marking the old flag and putting in the new one happen under one lock, so of two
    // starts at the same moment the later sees the earlier. The lock must end with this block:
    // held during the wait, it would keep the next sign-in from cancelling this one.
    auto slot = ai.cloud_sign_in_cancel.lock();
    // This function doesn't empty the slot when it ends, so the flag found here may belong to a
    // finished sign-in; setting it then changes nothing for that one.
    if (*slot) (*slot)->store(true);
    *slot = cancel;
  }
  emit_cloud_signin(app, provider, "waiting", std::nullopt);
  Outcome outcome;
  switch (provider) {
    case CloudProvider::gemini:
      outcome = gemini_sign_in(ai, app, *cancel);
      break;
    case CloudProvider::openai:
      outcome = chatgpt_sign_in(ai, app, *cancel);
      break;
    case CloudProvider::openrouter:
      outcome = openrouter_sign_in(ai, app, *cancel);
      break;
    // Without this case outcome would keep its default value, which counts as success.
    case CloudProvider::anthropic:
      outcome = std::unexpected(std::string(kAnthropicNoSignIn));
      break;
  }
  if (outcome) {
    emit_cloud_signin(app, provider, "done", std::nullopt);
    return {};
  }
  // The flag picks the word, not the error: a flow that failed by itself just before being
  // cancelled is reported as cancelled. One that succeeded despite a late cancel was already
  // reported as done above.
  emit_cloud_signin(app, provider, cancel->load() ? "cancelled" : "failed", outcome.error());
  return std::unexpected(outcome.error());
}

}  // namespace vantrel::ai
