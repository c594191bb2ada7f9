// Adding an account by signing in in the browser: which OAuth client and
// scopes the sign-in asks with, the authorization request and the catching of
// its answer (on a loopback listener or as a pasted code), and the flow from
// the code to the saved account with its progress events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/task_pool.hpp"
#include "base/url.hpp"
#include "net/oauth_redirect.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/auth/token_refresh.hpp"
#include "platform/opener.hpp"

namespace vantrel {

namespace commands {
class CommandRegistry;
}
namespace platform {
class AppHandle;
}

inline constexpr char kSignInEvent[] = "pipelines_signin";
inline constexpr char kPasteRedirect[] = "urn:ietf:wg:oauth:2.0:oob";
inline constexpr char kTwoAccounts[] = "the sign-in returned two different accounts; try again";
inline constexpr char kGmailNeedsOwnClient[] =
    "Reading Gmail needs your own Google client. Set it up in Pipelines → Accounts → Google, or use Gmail as an "
    "email account with an app password.";
inline constexpr char kBrowserNotOpened[] = "couldn't open the browser: ";
inline constexpr char kCantListen[] = "can't listen for the sign-in: ";
// Token, user-info and revocation answers are small; a larger one is refused.
inline constexpr std::size_t kSignInAnswerMaxBytes = 262'144;
inline constexpr std::chrono::milliseconds kPasteLookStep{200};

// A sign-in's cancel flag, shared by the flow, the sign-in slot and the
// loopback wait.
using SignInTicket = std::shared_ptr<std::atomic<bool>>;

// Appends each scope of `add` that `target` lacks, in order.
void append_new_scopes(std::vector<std::string>& target, const std::vector<std::string>& add);

// The user's own client first, then the built-in one.
std::expected<OwnClient, std::string> choose_oauth_client(const AccountService& service, const ProviderSpec& spec);
// Google: Gmail only through the own client, everything else built-in first.
std::expected<OwnClient, std::string> choose_google_client(const AccountService& service, const ProviderSpec& spec,
                                                           const std::vector<std::string>& scopes);

struct SignInChoice {
  OwnClient client;
  std::vector<std::string> scopes;          // base scopes first
  std::vector<std::string> other_resource;  // Microsoft scopes of resources other than Graph
  std::optional<std::string> token_scope;   // the token request's "scope", when it needs one
};

std::expected<SignInChoice, std::string> choose_sign_in(const AccountService& service, const ProviderSpec& spec,
                                                        const std::optional<Account>& reconnected,
                                                        const std::vector<std::string>& requested);

std::expected<std::string, std::string> build_authorize_url(const ProviderSpec& spec, std::string_view client_id,
                                                            std::string_view redirect, std::string_view challenge,
                                                            std::string_view state,
                                                            const std::vector<std::string>& scopes,
                                                            const std::optional<std::string>& hint);
// The bare code, the whole address the service showed, or its query part.
oauth::RedirectQuery parse_pasted_sign_in(std::string_view text);
// Members of `first`, each missing one taken from `second`.
Profile merge_profiles(const Profile& first, const Profile& second);

// Null when every requested scope is one some step kind asks for, else the
// "Vantrel doesn't ask for …" sentence.
std::optional<std::string> unknown_scope_problem(const std::vector<std::string>& scopes);

// The loopback wait on one of the account service's threads; the caller
// waits on the answer, never on the socket, which is closed when it ends.
std::expected<oauth::RedirectQuery, std::string> spawn_redirect_catcher(Executor& pool,
                                                                        std::shared_ptr<oauth::LoopbackListener> listener,
                                                                        std::string path, std::string state,
                                                                        SignInTicket ticket, Clock& clock);
// The endpoint with its own query kept and `pairs` appended, form-encoded.
std::string with_query_pairs(const Url& endpoint, const UrlPairs& pairs);
// An authorization code's exchange: the code, its verifier and redirect, the
// client, and its secret when it has one.
FormPairs authorization_code_form(std::string_view code, std::string_view verifier, std::string_view redirect,
                                  const OwnClient& client);

struct SignInRequest {
  std::string provider;
  std::optional<std::string> reconnect;
  std::vector<std::string> scopes;
  std::uint64_t now_ms = 0;
};

// The whole sign-in, from the provider's record to the saved account.
std::expected<Account, std::string> run_account_sign_in(const AccountService& service, platform::Opener& opener,
                                                        Clock& clock, const SignInRequest& request);

void emit_sign_in_progress(platform::AppHandle& app, std::string_view provider,
                           const std::optional<std::string>& reconnect, std::string_view state,
                           const std::optional<std::string>& message);

void bind_oauth_sign_in_commands(commands::CommandRegistry& registry);

}  // namespace vantrel
