/*
 * Runs the OAuth authorization-code sign-in with PKCE, from choosing a client and scopes to saving
 * the account. The browser is sent to the provider's page, and the answer comes back either
 * through a loopback listener or as text the user pastes; the code is then exchanged for tokens,
 * the person is identified, and the account is saved and published. A ticket flag lets a waiting
 * sign-in be cancelled, and a paste box shared with the service's code slot carries the pasted
 * text. Both are released before the outcome of the exchange is judged.
 */
#include "pipelines/auth/oauth_sign_in.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "commands/dispatcher.hpp"
#include "pipelines/auth/account_checks.hpp"
#include "pipelines/auth/account_removal.hpp"
#include "pipelines/auth/token_checks.hpp"
#include "pipelines/auth/token_refresh.hpp"
#include "pipelines/kinds/answer_channel.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/pipelines.hpp"
#include "pipelines/store/store.hpp"
#include "platform/app.hpp"

namespace vantrel {
namespace {
namespace oauth_sign_in_detail {

// Scopes with "://" outside Microsoft Graph name another resource.
constexpr std::string_view kGraphResource = "https://graph.microsoft.com/";

// A plain word such as "offline_access" has no "://" and so counts with Graph, as do scopes
// written out under the Graph address.
bool is_other_resource_scope(std::string_view scope) {
  return scope.find("://") != std::string_view::npos && !scope.starts_with(kGraphResource);
}

bool any_gmail(const std::vector<std::string>& scopes) {
  return std::any_of(scopes.begin(), scopes.end(), [](const std::string& s) { return nodes::is_gmail_scope(s); });
}

std::vector<std::string> without_gmail(std::vector<std::string> scopes) {
  std::erase_if(scopes, [](const std::string& s) { return nodes::is_gmail_scope(s); });
  return scopes;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// An empty built-in secret becomes no secret at all, so a public client is represented in one way
// only.
std::optional<OwnClient> builtin_choice(const AccountService& service, std::string_view provider) {
  const auto builtin = service.builtin_clients() ? service.builtin_clients()(provider) : std::nullopt;
  if (!builtin) return std::nullopt;
  return OwnClient{builtin->client_id,
                   builtin->client_secret.empty() ? std::nullopt : std::optional<std::string>(builtin->client_secret)};
}

// The stored accounts of the same person at the provider, oldest first.
std::expected<std::vector<Account>, std::string> accounts_of_person(const AccountService& service,
                                                                    std::string_view provider,
                                                                    const Account& account) {
  auto access = service.store().access_brief();
  if (!access) return std::unexpected(access.error());
  return accounts_by_subject(access->db(), provider, account.subject);
}

// Google's scope rules for a sign-in: which client, and which of the merged
// scopes go with it.
std::expected<OwnClient, std::string> choose_google_sign_in(const AccountService& service, const ProviderSpec& spec,
                                                            const std::optional<Account>& reconnected,
                                                            const std::vector<std::string>& requested,
                                                            std::vector<std::string>& merged) {
  auto own_row = oauth_client_for_provider(service, spec.id);
  if (!own_row) return std::unexpected(own_row.error());
  const auto builtin = builtin_choice(service, spec.id);
  // `keep` says whether the scopes the account already holds carry over if the own client is used;
  // `prefer_own` says to try the own client before the built-in one. For a first sign-in nothing
  // is held yet, so the defaults leave the requested scopes as they are.
  bool keep = true;
  bool prefer_own = false;
  if (reconnected) {
    // Three cases: the account was made with the current own client, with the built-in one, or
    // with a client that is neither now, for instance an own client since replaced. In the last
    // case, Gmail scopes on the account decide, because only an own client could serve them again.
    if (*own_row && reconnected->client_id == (*own_row)->client_id) {
      prefer_own = true;
    } else if (builtin && reconnected->client_id == builtin->client_id) {
      keep = false;
    } else {
      keep = prefer_own = any_gmail(reconnected->scopes);
    }
  }

  std::optional<OwnClient> client;
  // A newly requested Gmail scope overrides the preference: it needs the own client, and without
  // one the sign-in ends here with an error.
  if (any_gmail(requested)) {
    auto chosen = choose_google_client(service, spec, requested);
    if (!chosen) return std::unexpected(chosen.error());
    client = std::move(*chosen);
  } else {
    if (prefer_own) {
      auto own = own_client_with_secret(service, spec);
      if (!own) return std::unexpected(own.error());
      client = std::move(*own);
    }
    // Also reached when the own client was preferred but is no longer set up. Gmail scopes are
    // left out of the question, so the built-in client can be chosen and the account can still
    // reconnect without Gmail.
    if (!client) {
      auto chosen = choose_google_client(service, spec, without_gmail(merged));
      if (!chosen) return std::unexpected(chosen.error());
      client = std::move(*chosen);
    }
  }

  // Compared by client id because the choice above may return either client whatever was
  // preferred.
  const bool is_own = *own_row && client->client_id == (*own_row)->client_id;
  if (!is_own) {
    // Scopes held from before may still include Gmail, which the built-in client must not ask for.
    merged = without_gmail(std::move(merged));
  } else if (!keep) {
    // A built-in sign-in moving to the own client asks for what the person
    // already gave that client, not for what the built-in one held.
    auto siblings = accounts_of_person(service, spec.id, *reconnected);
    if (!siblings) return std::unexpected(siblings.error());
    merged.clear();
    for (const auto& sibling : *siblings) {
      if (sibling.client_id == (*own_row)->client_id) append_new_scopes(merged, sibling.scopes);
    }
    append_new_scopes(merged, requested);
  }
  return std::move(*client);
}

// --- Waiting for the answer -------------------------------------------------

// The page's pasted code on its way to the sign-in that waits for it.
struct PasteBox {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<std::string> code;
  bool closed = false;
  bool waiting = true;

  // The lock is released before notifying, so the woken thread doesn't run straight into a held
  // mutex. Closing again after a code was delivered changes nothing, as the code stays in the box.
  void close() {
    {
      std::lock_guard held(mutex);
      closed = true;
    }
    ready.notify_all();
  }
};

// Dropping the last copy of the slot's sender closes the box: the sign-in
// then ends at once as cancelled.
struct PasteSenderEnd {
  explicit PasteSenderEnd(std::shared_ptr<PasteBox> b) : box(std::move(b)) {}
  // Copying is forbidden because each copy's destructor would close the box; copies of the sender
  // share one object through a shared_ptr instead.
  PasteSenderEnd(const PasteSenderEnd&) = delete;
  PasteSenderEnd& operator=(const PasteSenderEnd&) = delete;
  ~PasteSenderEnd() { box->close(); }
  std::shared_ptr<PasteBox> box;
};

// The returned function answers whether the code was taken. Only the first call can succeed: it
// sets `closed`, and a later one, or one made after the wait ended, gets false.
SignInCodeSender paste_sender(const std::shared_ptr<PasteBox>& box) {
  auto end = std::make_shared<PasteSenderEnd>(box);
  return [end](std::string code) {
    PasteBox& b = *end->box;
    {
      std::lock_guard held(b.mutex);
      if (b.closed || !b.waiting) return false;
      b.code = std::move(code);
      b.closed = true;
    }
    b.ready.notify_all();
    return true;
  };
}

// Ends in one of four ways: a code, the sender gone, the ticket cancelled, or the time limit
// reached. The last three are errors, and the first two of those share the cancelled text.
std::expected<std::string, std::string> wait_for_pasted_text(PasteBox& box, const std::atomic<bool>& ticket,
                                                             Clock& clock) {
  const auto deadline = clock.monotonic() + oauth::kRedirectWaitLimit;
  std::unique_lock held(box.mutex);
  // Called with the lock held, so no sender can slip a code in between the decision to stop and
  // `waiting` going false.
  const auto stop_waiting = [&](std::expected<std::string, std::string> outcome) {
    box.waiting = false;
    return outcome;
  };
  for (;;) {
    // Setting the ticket's flag doesn't signal this condition variable, so the wait runs in steps
    // of kPasteLookStep and looks at the flag and the deadline after each one.
    clock.wait_for(held, box.ready, kPasteLookStep, [&] { return box.closed; });
    // Checked before the ticket and the deadline, so a code that arrives in the final step is
    // still used.
    if (box.closed) {
      if (box.code) return stop_waiting(std::move(*box.code));
      return stop_waiting(std::unexpected(std::string(oauth::kSignInCancelled)));
    }
    if (ticket.load()) return stop_waiting(std::unexpected(std::string(oauth::kSignInCancelled)));
    if (clock.monotonic() >= deadline) return stop_waiting(std::unexpected(std::string(oauth::kSignInTimedOut)));
  }
}

struct Listening {
  std::shared_ptr<oauth::LoopbackListener> listener;
  std::string redirect;
};

std::expected<Listening, std::string> listen_for_redirect(const ProviderSpec& spec) {
  // Any host but the IPv4 literal ("localhost") may reach either family, so
  // both listen on one port.
  const bool both_families = spec.redirect_host != "127.0.0.1";
  // A provider with a fixed port must get exactly that one, because its registered redirect names
  // it. Port 0 lets the system pick a free port.
  const std::uint16_t port = spec.loopback_port.value_or(0);
  auto bound = spec.loopback_port
                   ? oauth::bind_loopback_listener_trying([port](int) { return port; }, both_families)
                   : oauth::bind_loopback_listener(0, both_families);
  if (!bound) {
    // The listener reports errors as text, so a taken port is recognised by comparing with
    // strerror's wording for EADDRINUSE. Only a fixed port can be blocked by another app in a way
    // the user can clear.
    if (spec.loopback_port && bound.error() == std::strerror(EADDRINUSE)) {
      return std::unexpected(fmt::format(
          "another app on this computer is using port {}, which {}'s sign-in needs. Quit it (or wait for it to "
          "finish) and try again.",
          port, spec.name));
    }
    return std::unexpected(kCantListen + bound.error());
  }
  Listening out;
  // Built after binding, because with port 0 the number is known only then.
  out.redirect = fmt::format("http://{}:{}{}", spec.redirect_host, bound->port, spec.redirect_path);
  out.listener = std::make_shared<oauth::LoopbackListener>(std::move(*bound));
  return out;
}

struct Authorized {
  std::string code;
  std::string verifier;
  std::string redirect;
};

// Steps from the PKCE codes to the code the service handed back; the caller
// has registered the sign-in and cleans up after.
std::expected<Authorized, std::string> authorize(const AccountService& service, platform::Opener& opener,
                                                 Clock& clock, const ProviderSpec& spec, const SignInChoice& choice,
                                                 const std::optional<std::string>& hint, const SignInTicket& ticket,
                                                 const std::shared_ptr<PasteBox>& paste) {
  // The verifier stays here until the token request, and only its hash goes into the browser's
  // address. The state is a separate random value, used to match the answer to this sign-in.
  auto verifier = oauth::random_token_text(32);
  if (!verifier) return std::unexpected(verifier.error());
  const std::string challenge = oauth::pkce_challenge(*verifier);
  auto state = oauth::random_token_text(16);
  if (!state) return std::unexpected(state.error());

  std::optional<Listening> listening;
  std::string redirect = kPasteRedirect;
  if (!paste) {
    auto made = listen_for_redirect(spec);
    if (!made) return std::unexpected(made.error());
    listening = std::move(*made);
    redirect = listening->redirect;
  }
  auto page = build_authorize_url(spec, choice.client.client_id, redirect, challenge, *state, choice.scopes, hint);
  if (!page) return std::unexpected(page.error());
  if (auto opened = opener.open_url(*page); !opened) return std::unexpected(kBrowserNotOpened + opened.error());

  oauth::RedirectQuery query;
  if (listening) {
    auto caught = spawn_redirect_catcher(service.tasks(), listening->listener, spec.redirect_path, *state, ticket, clock);
    if (!caught) return std::unexpected(caught.error());
    query = std::move(*caught);
  } else {
    auto pasted = wait_for_pasted_text(*paste, *ticket, clock);
    if (!pasted) return std::unexpected(pasted.error());
    query = parse_pasted_sign_in(*pasted);
  }
  // Both ways of answering end in the same name and value map, so the state and any error from the
  // provider are read in one place.
  auto code = oauth::read_oauth_callback(query, *state);
  if (!code) return std::unexpected(code.error());
  // The redirect is carried along because OAuth requires the token request to repeat the one used
  // in the authorize request.
  return Authorized{std::move(*code), std::move(*verifier), std::move(redirect)};
}

// --- After the code -----------------------------------------------------------

FormPairs token_form(const Authorized& authorized, const SignInChoice& choice) {
  FormPairs form = authorization_code_form(authorized.code, authorized.verifier, authorized.redirect, choice.client);
  if (choice.token_scope) form.emplace_back("scope", *choice.token_scope);
  return form;
}

void add_granted_scopes(OAuthCredential& credential, const SignInChoice& choice) {
  // OAuth lets a provider leave the scope out of its answer when it granted what was asked, so a
  // blank one is filled from the request.
  if (trim_unicode_space(credential.scope).empty()) credential.scope = joined(choice.scopes);
  // The token answer speaks for Graph only, so scopes of other resources are added by hand. Ones
  // already listed are skipped; granted "a b" with other-resource scope "c" becomes "a b c".
  for (const auto& scope : choice.other_resource) {
    const std::vector<std::string> words = split_scopes(credential.scope);
    if (std::find(words.begin(), words.end(), scope) != words.end()) continue;
    credential.scope = std::string(trim_unicode_space(credential.scope)) + " " + scope;
  }
}

// A missing or unreadable ID token gives an empty Profile, not an error; the sign-in can still
// learn who it is from the profile request.
Profile id_token_profile(const TokenResponse& token) {
  if (!token.id_token) return Profile{};
  auto claims = jwt_claims(*token.id_token);
  if (!claims) return Profile{};
  return fetch_profile(*claims);
}

// Revoked only when no stored account of the provider is that person: the
// provider may end the whole grant, and that account with it.
void revoke_unless_stored(const AccountService& service, const ProviderSpec& spec, const OAuthCredential& credential,
                          const OwnClient& client, std::string_view subject) {
  {
    auto access = service.store().access_brief();
    if (!access) return;
    auto stored = accounts_by_subject(access->db(), spec.id, subject);
    if (!stored || !stored->empty()) return;
  }
  // The refresh token is preferred, as the longer-lived of the two.
  const std::string& token = credential.refresh_token ? *credential.refresh_token : credential.access_token;
  (void)revoke_oauth_token(token, client, service.http(), spec);
}

}  // namespace oauth_sign_in_detail
}  // namespace

// Keeps the order in which scopes first appear and drops repeats, including repeats within `add`:
// {a, b} plus {b, c, c} gives {a, b, c}.
void append_new_scopes(std::vector<std::string>& target, const std::vector<std::string>& add) {
  for (const auto& scope : add) {
    if (std::find(target.begin(), target.end(), scope) == target.end()) target.push_back(scope);
  }
}

// The user's own client wins over the built-in one here. Note the two layers: the outer error
// means the own client couldn't be read, while an empty inner value just means there is none.
std::expected<OwnClient, std::string> choose_oauth_client(const AccountService& service, const ProviderSpec& spec) {
  using namespace oauth_sign_in_detail;
  auto own = own_client_with_secret(service, spec);
  if (!own) return std::unexpected(own.error());
  if (*own) return std::move(**own);
  if (auto builtin = builtin_choice(service, spec.id)) return std::move(*builtin);
  return std::unexpected(no_client_message(spec));
}

// Reverses the usual preference for Google: the built-in client comes first and the own one is the
// fallback, except with Gmail scopes, where only the own client will do. Other providers go
// through choose_oauth_client.
std::expected<OwnClient, std::string> choose_google_client(const AccountService& service, const ProviderSpec& spec,
                                                           const std::vector<std::string>& scopes) {
  using namespace oauth_sign_in_detail;
  if (spec.id != "google") return choose_oauth_client(service, spec);
  if (any_gmail(scopes)) {
    auto own = own_client_with_secret(service, spec);
    if (!own) return std::unexpected(own.error());
    if (*own) return std::move(**own);
    return std::unexpected(std::string(kGmailNeedsOwnClient));
  }
  if (auto builtin = builtin_choice(service, spec.id)) return std::move(*builtin);
  auto own = own_client_with_secret(service, spec);
  if (!own) return std::unexpected(own.error());
  if (*own) return std::move(**own);
  return std::unexpected(no_client_message(spec));
}

std::expected<SignInChoice, std::string> choose_sign_in(const AccountService& service, const ProviderSpec& spec,
                                                        const std::optional<Account>& reconnected,
                                                        const std::vector<std::string>& requested) {
  using namespace oauth_sign_in_detail;
  // Starts from what the account already holds, so a reconnect that asks for one more scope
  // doesn't lose the earlier ones.
  std::vector<std::string> merged = reconnected ? reconnected->scopes : std::vector<std::string>{};
  append_new_scopes(merged, requested);
  SignInChoice choice;
  auto client = spec.id == "google" ? choose_google_sign_in(service, spec, reconnected, requested, merged)
                                    : choose_oauth_client(service, spec);
  if (!client) return std::unexpected(client.error());
  choice.client = std::move(*client);
  // Built after the client is chosen, because choose_google_sign_in may have removed or replaced
  // entries in `merged`. The provider's base scopes lead and are asked for on every sign-in.
  choice.scopes = spec.base_scopes;
  append_new_scopes(choice.scopes, merged);
  if (spec.id == "microsoft") {
    std::vector<std::string> graph;
    // The authorize page gets all the scopes, but the token request only those in `graph`. With
    // "offline_access", "User.Read" and one scope at another address, token_scope is
    // "offline_access User.Read" and other_resource holds the third.
    for (const auto& scope : choice.scopes) {
      (is_other_resource_scope(scope) ? choice.other_resource : graph).push_back(scope);
    }
    if (!choice.other_resource.empty()) choice.token_scope = joined(graph);
  }
  return choice;
}

// Assembles the address without touching the network. All values are percent-encoded by
// with_query_pairs, so callers pass them raw.
std::expected<std::string, std::string> build_authorize_url(const ProviderSpec& spec, std::string_view client_id,
                                                            std::string_view redirect, std::string_view challenge,
                                                            std::string_view state,
                                                            const std::vector<std::string>& scopes,
                                                            const std::optional<std::string>& hint) {
  using namespace oauth_sign_in_detail;
  const auto endpoint = Url::parse(spec.authorize_url);
  if (!endpoint) return std::unexpected(fmt::format("\u201c{}\u201d isn't an address.", spec.authorize_url));
  UrlPairs pairs = {{"client_id", std::string(client_id)},
                    {"redirect_uri", std::string(redirect)},
                    {"response_type", "code"},
                    {"scope", joined(scopes)},
                    {"code_challenge", std::string(challenge)},
                    {"code_challenge_method", "S256"},
                    {"state", std::string(state)}};
  // The provider's extra parameters are appended, not merged, so one that repeats a name above
  // would appear twice.
  for (const auto& pair : spec.authorize_params) pairs.push_back(pair);
  if (hint) pairs.emplace_back("login_hint", *hint);
  return with_query_pairs(*endpoint, pairs);
}

std::string with_query_pairs(const Url& endpoint, const UrlPairs& pairs) {
  std::string address = endpoint.href();
  const std::string fragment = endpoint.hash();
  address.resize(address.size() - fragment.size());
  const bool has_query = endpoint.query() && !endpoint.query()->empty();
  if (!has_query && address.ends_with('?')) address.pop_back();
  return address + (has_query ? "&" : "?") + write_form_urlencoded(pairs) + fragment;
}

FormPairs authorization_code_form(std::string_view code, std::string_view verifier, std::string_view redirect,
                                  const OwnClient& client) {
  FormPairs form = {{"grant_type", "authorization_code"},
                    {"code", std::string(code)},
                    {"code_verifier", std::string(verifier)},
                    {"redirect_uri", std::string(redirect)},
                    {"client_id", client.client_id}};
  // A client without a secret sends no client_secret field at all, not an empty one.
  if (client.client_secret && !client.client_secret->empty()) form.emplace_back("client_secret", *client.client_secret);
  return form;
}

oauth::RedirectQuery parse_pasted_sign_in(std::string_view text) {
  std::string_view rest = trim_unicode_space(text);
  const std::string_view trimmed = rest;
  if (const auto question = rest.find('?'); question != std::string_view::npos) rest = rest.substr(question + 1);
  while (rest.starts_with('#')) rest.remove_prefix(1);
  oauth::RedirectQuery map;
  // Without "code=" the original trimmed text is used, not `rest`, so a question mark inside it
  // doesn't cut it short.
  if (rest.find("code=") == std::string_view::npos) {
    map["code"] = std::string(trimmed);
    return map;
  }
  // The host is a dummy that lets the URL parser handle the pairs; it is never contacted. A
  // fragment after the pairs is split off by the parser too.
  const auto address = Url::parse("http://x/?" + std::string(rest));
  if (!address) return map;
  for (auto& [name, value] : parse_form_urlencoded(address->query().value_or(""))) {
    // If a name is repeated, its last value wins.
    map.insert_or_assign(std::move(name), std::move(value));
  }
  return map;
}

// Fills gaps field by field, with `first` winning wherever it has a value. It doesn't compare ids,
// so the caller must already know that both profiles are the same person.
Profile merge_profiles(const Profile& first, const Profile& second) {
  Profile out;
  out.id = first.id.empty() ? second.id : first.id;
  out.email = first.email ? first.email : second.email;
  out.name = first.name ? first.name : second.name;
  out.picture = first.picture ? first.picture : second.picture;
  return out;
}

// Despite the name, this blocks the caller until the redirect arrives, the ticket is cancelled or
// the wait fails; only the listening runs on the pool. The clock is captured by reference and must
// outlive the task, while the listener and ticket are kept by copies.
std::expected<oauth::RedirectQuery, std::string> spawn_redirect_catcher(Executor& pool,
                                                                        std::shared_ptr<oauth::LoopbackListener> listener,
                                                                        std::string path, std::string state,
                                                                        SignInTicket ticket, Clock& clock) {
  using Caught = std::expected<oauth::RedirectQuery, std::string>;
  auto [sender, receiver] = answer_channel<Caught>();
  // The sender is moved into a shared_ptr so that the closure can be copied.
  auto shared_sender = std::make_shared<AnswerSender<Caught>>(std::move(sender));
  pool.spawn([listener, path = std::move(path), state = std::move(state), ticket, &clock, shared_sender] {
    auto caught = oauth::answer_oauth_redirect(*listener, path, state, *ticket, clock);
    // Closed before the answer is sent, so the port is already free when the caller goes on, and a
    // fixed port can be bound again by the next sign-in.
    listener->close();
    shared_sender->send(std::move(caught));
  });
  auto answer = receiver.wait();
  if (!answer) return std::unexpected(std::string(oauth::kListenerFailed) + "the wait stopped");
  return std::move(*answer);
}

// Limits the page to scopes that some node kind in the catalogue declares, matched exactly. An
// empty list passes. run_account_sign_in doesn't repeat this test, so a new caller has to make it.
std::optional<std::string> unknown_scope_problem(const std::vector<std::string>& scopes) {
  const auto& kinds = nodes::node_catalogue()->types;
  for (const auto& scope : scopes) {
    const bool asked = std::any_of(kinds.begin(), kinds.end(), [&](const nodes::NodeSpec& kind) {
      return std::find(kind.scopes.begin(), kind.scopes.end(), scope) != kind.scopes.end();
    });
    if (!asked) return fmt::format("Vantrel doesn't ask for {}.", scope);
  }
  return std::nullopt;
}

// Blocks until the person has finished in the browser or the wait ends. Nothing is stored until
// the tokens, the identity and, for a reconnect, the match with the old account have all been
// checked.
std::expected<Account, std::string> run_account_sign_in(const AccountService& service, platform::Opener& opener,
                                                        Clock& clock, const SignInRequest& request) {
  using namespace oauth_sign_in_detail;
  auto spec = require_provider(service.providers(), request.provider);
  if (!spec) return std::unexpected(spec.error());
  std::optional<Account> reconnected;
  if (request.reconnect) {
    auto found = account_by_id(service, *request.reconnect);
    if (!found) return std::unexpected(found.error());
    reconnected = std::move(*found);
  }
  auto choice = choose_sign_in(service, *spec, reconnected, request.scopes);
  if (!choice) return std::unexpected(choice.error());

  // Registered before the browser opens: an older sign-in that waits ends now.
  const SignInTicket ticket = service.start_sign_in_ticket();
  std::shared_ptr<PasteBox> paste;
  std::uint64_t paste_id = 0;
  // The slot keeps the sender and this function keeps the box. If the slot's sender is dropped,
  // the box closes and the wait below ends as cancelled.
  if (spec->redirect == RedirectKind::paste) {
    paste = std::make_shared<PasteBox>();
    paste_id = service.put_code_slot(paste_sender(paste));
  }
  const std::optional<std::string> hint =
      reconnected ? std::optional<std::string>(reconnected->email) : std::nullopt;

  struct Obtained {
    OAuthCredential credential;
    Profile profile;
  };
  // Wrapped in a lambda so that each early return inside still reaches the slot and ticket cleanup
  // right after it.
  auto obtained = [&]() -> std::expected<Obtained, std::string> {
    auto authorized = authorize(service, opener, clock, *spec, *choice, hint, ticket, paste);
    if (!authorized) return std::unexpected(authorized.error());
    auto token = request_token(service.http(), spec->token_url, token_form(*authorized, *choice), kSignInAnswerMaxBytes);
    if (!token) return std::unexpected(token_error_text(token.error()));
    const Profile from_id_token = id_token_profile(*token);
    OAuthCredential credential = email_from_id_token(*token, choice->client.client_id, std::nullopt, request.now_ms);
    add_granted_scopes(credential, *choice);
    // Checked before the profile request: without a refresh token the account would stop working
    // once its access token ran out.
    if (!credential.refresh_token) {
      return std::unexpected(fmt::format(
          "{} didn't allow offline access, so pipelines couldn't run while you're away. Try again.", spec->name));
    }
    Profile profile = from_id_token;
    // The profile request may fail without ending the sign-in, as long as the ID token gave an id.
    // When both answer, they must agree, and the fetched values take precedence.
    if (auto fetched = fetch_oauth_profile(credential.access_token, service.http(), *spec)) {
      if (!from_id_token.id.empty() && from_id_token.id != fetched->id) return std::unexpected(std::string(kTwoAccounts));
      profile = merge_profiles(*fetched, from_id_token);
    }
    if (profile.id.empty()) return std::unexpected(fmt::format("{} didn't say which account signed in.", spec->name));
    return Obtained{std::move(credential), std::move(profile)};
  }();
  service.drop_code_slot(paste_id);
  service.end_sign_in_ticket(ticket);
  if (!obtained) return std::unexpected(obtained.error());

  // The new grant belongs to someone other than the account being reconnected. It is given back
  // unless that person has an account stored here, and the old account stays as it was.
  if (reconnected && obtained->profile.id != reconnected->subject) {
    revoke_unless_stored(service, *spec, obtained->credential, choice->client, obtained->profile.id);
    return std::unexpected(fmt::format("You signed in as {}, not {}. Sign in again and pick {}.",
                                       obtained->profile.email.value_or("another account"), reconnected->email,
                                       reconnected->email));
  }
  std::optional<std::string> avatar;
  // Fetched only once the identity is settled, so no picture is requested for a sign-in that gets
  // turned away.
  if (obtained->profile.picture) avatar = fetch_picture_data_url(*obtained->profile.picture, service.http());
  auto saved = save_signed_in_account(service, spec->id, SignInResult{obtained->credential, obtained->profile}, avatar,
                                      request.reconnect, request.now_ms);
  if (!saved) return std::unexpected(saved.error());
  publish_accounts(service);
  return std::move(*saved);
}

// Sends `reconnect` and `message` as null when empty, so the four keys are present in every event.
void emit_sign_in_progress(platform::AppHandle& app, std::string_view provider,
                           const std::optional<std::string>& reconnect, std::string_view state,
                           const std::optional<std::string>& message) {
  OrderedJson payload = OrderedJson::object();
  payload["provider"] = provider;
  payload["reconnect"] = reconnect ? OrderedJson(*reconnect) : OrderedJson(nullptr);
  payload["state"] = state;
  payload["message"] = message ? OrderedJson(*message) : OrderedJson(nullptr);
  app.emit_raw(kSignInEvent, raw_json(payload));
}

void bind_oauth_sign_in_commands(commands::CommandRegistry& registry) {
  registry.bind("pipelines_add_account", {{commands::state_param<Pipelines>("state")}, [](commands::CommandInput& input) -> commands::Answer {
                  SignInRequest request;
                  request.provider = input.text(0);
                  request.reconnect = input.optional_text(1);
                  request.scopes = input.optional_texts(2).value_or(std::vector<std::string>{});
                  request.now_ms = wall_ms();
                  // Refused before any progress event, so a request with an unknown scope gets
                  // only the error answer and the page sees no "waiting".
                  if (auto problem = unknown_scope_problem(request.scopes)) return std::unexpected(*problem);
                  const auto service = input.state<Pipelines>(0).accounts;
                  platform::AppHandle* app = input.app();
                  if (!service || app == nullptr) return std::unexpected(std::string(kPipelinesUnavailableShort));
                  emit_sign_in_progress(*app, request.provider, request.reconnect, "waiting", std::nullopt);
                  auto saved = run_account_sign_in(*service, app->opener(), system_clock(), request);
                  if (!saved) {
                    // Cancelling is told apart from failing by the error text alone, so that
                    // constant has to reach this point unchanged. The event then carries no
                    // message, though the command itself still answers with the error.
                    const bool cancelled = saved.error() == oauth::kSignInCancelled;
                    emit_sign_in_progress(*app, request.provider, request.reconnect,
                                          cancelled ? "cancelled" : "failed",
                                          cancelled ? std::nullopt : std::optional<std::string>(saved.error()));
                    return std::unexpected(saved.error());
                  }
                  emit_sign_in_progress(*app, request.provider, request.reconnect, "done", std::nullopt);
                  return raw_json(account_json(*saved));
                }});
}

}  // namespace vantrel
