// Account sign-ins as the page starts them: the real dispatcher, a real
// store, the fake keyring, a TLS stand-in for each service's token, user-info
// and revocation endpoints, and a browser that follows the authorize page
// back to the loopback listener (or pastes the code the service showed).
#include "pipelines/auth/oauth_sign_in.hpp"

#include "pipelines/auth/sign_in_rig.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/url.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/auth/account_commands.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/pipelines.hpp"
#include "platform/keychain.hpp"
#include "support/fake_app.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/loopback_server.hpp"
#include "support/page_commands.hpp"
#include "support/service_routes.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::ServerReply;
using testing::SignInRig;

// Drives sign-ins through the page's command on the SignInRig fixture and checks each stage:
// authorize address, token form, stored credential and events sent to the page. Tests steer the
// rig through person_, which shapes the provider's answers, and on_browse_, which replaces what
// the browser does. They then read what the rig recorded in authorize_urls_, tokens_ and revoked_.
// A sign_in() call blocks until the sign-in ends, so anything that must happen meanwhile runs on a
// thread in browsers_. The later tests call the choosing, parsing and merging functions directly.
TEST_F(SignInRig, AGoogleSignInSavesTheAccountAndReportsWaitingThenDone) {
  own_client("google", "12345-own.apps.googleusercontent.com", "own-secret");
  // Taken before the sign-in, so the stored expiry can be held against a lower bound without
  // knowing the exact moment the token arrived.
  const std::uint64_t before = wall_ms();
  const std::string answer = sign_in("google", {testing::kRigCalendarScope});
  const Json account = parse_json(answer).value_or(Json());
  ASSERT_TRUE(account.is_object()) << answer;
  EXPECT_EQ(account["email"], "lee@example.com");

  const auto events = sign_in_events();
  ASSERT_EQ(events.size(), 2u);
  // The JSON library writes object keys in alphabetical order, so the whole payload can be
  // compared as text, including the two nulls.
  EXPECT_EQ(events[0].dump(), R"({"message":null,"provider":"google","reconnect":null,"state":"waiting"})");
  EXPECT_EQ(events[1]["state"], "done");

  // A calendar sign-in goes through the built-in client even with an own one.
  const Url page = *Url::parse(last_authorize());
  EXPECT_EQ(testing::signin_query_value(page, "client_id"), testing::kRigGoogle.client_id);
  EXPECT_EQ(testing::signin_query_value(page, "scope"), "openid email profile " + testing::kRigCalendarScope);
  EXPECT_EQ(testing::signin_query_value(page, "login_hint"), "");
  // Names are collected in the order they stand in the address. No login_hint is among them, since
  // a first sign-in has no account to suggest.
  std::vector<std::string> names;
  for (auto& [k, v] : parse_form_urlencoded(page.query().value_or(""))) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                                             "code_challenge_method", "state", "access_type", "prompt"}));
  EXPECT_TRUE(testing::signin_query_value(page, "redirect_uri").starts_with("http://127.0.0.1:"));
  EXPECT_EQ(testing::signin_query_value(page, "state").size(), 22u);
  // An S256 challenge is a SHA-256 hash, 32 bytes, which unpadded base64url writes as 43
  // characters.
  EXPECT_EQ(testing::signin_query_value(page, "code_challenge").size(), 43u);

  ASSERT_EQ(tokens_.size(), 1u);
  EXPECT_EQ(testing::signin_form_names(tokens_[0]), (std::vector<std::string>{"grant_type", "code", "code_verifier",
                                                                     "redirect_uri", "client_id", "client_secret"}));
  // The secret has to belong to the client chosen above: the built-in one's, not the "own-secret"
  // set at the start.
  EXPECT_EQ(testing::signin_form_value(tokens_[0], "client_secret"), testing::kRigGoogle.client_secret);

  const auto item = backend_->get(kKeychainService, account_item_name(account["id"].get<std::string>()));
  ASSERT_TRUE(item);
  const auto credential = parse_oauth_credential(*item);
  ASSERT_TRUE(credential) << credential.error();
  // The rig names tokens after the person's subject, so "refresh-person-1" shows that this
  // person's grant was stored.
  EXPECT_EQ(credential->refresh_token, "refresh-person-1");
  EXPECT_EQ(credential->client_id, testing::kRigGoogle.client_id);
  EXPECT_EQ(credential->scope, "openid email profile " + testing::kRigCalendarScope);
  // The bound is one second short of an hour after the call began.
  EXPECT_GE(credential->expires_at_ms, before + 3'599'000);
  EXPECT_EQ(app_.events_now().back().event, kSignInEvent);
  for (const auto& e : app_.events_now()) EXPECT_EQ(e.payload.find("access-person-1"), std::string::npos);
}

TEST_F(SignInRig, AScopeNoStepAsksForFailsAtOnceWithoutAnEvent) {
  EXPECT_EQ(sign_in("google", {"https://example.com/everything"}),
            "error Vantrel doesn't ask for https://example.com/everything.");
  // The scope is checked before the waiting event goes out and before a browser opens, so the page
  // has no state to undo.
  EXPECT_TRUE(sign_in_events().empty());
  EXPECT_TRUE(authorize_urls_.empty());
}

TEST_F(SignInRig, CancellingTheWaitingSignInEndsItAsCancelled) {
  // The callback must return for the sign-in to go on to its wait, so the cancel comes from a
  // second thread, 100 ms later. It uses the same page command a user's click would.
  on_browse_ = [this](const std::string&, const std::string&) -> std::expected<void, std::string> {
    browsers_.emplace_back([this] {
      std::this_thread::sleep_for(100ms);
      (void)testing::page_command_text(app_, "pipelines_cancel_sign_in", Json::object());
    });
    return {};
  };
  EXPECT_EQ(sign_in("microsoft"), "error sign-in cancelled");
  EXPECT_EQ(sign_in_states(), (std::vector<std::string>{"waiting", "cancelled"}));
  // A cancelled sign-in has a state of its own and no message, unlike a failed one, whose event
  // carries the sentence.
  EXPECT_TRUE(sign_in_events().back()["message"].is_null());
  EXPECT_TRUE(tokens_.empty());
}

TEST_F(SignInRig, TheBrowserThatCannotOpenFailsTheSignIn) {
  on_browse_ = [](const std::string&, const std::string&) -> std::expected<void, std::string> {
    // The opener's reason is passed on inside the sentence. The command's answer has "error " in
    // front of it, the event's message does not.
    return std::unexpected("no handler for https");
  };
  EXPECT_EQ(sign_in("microsoft"), "error couldn't open the browser: no handler for https");
  EXPECT_EQ(sign_in_events().back()["message"], "couldn't open the browser: no handler for https");
}

// A reconnect whose exchange fails leaves the account and its keyring item as they were.
TEST_F(SignInRig, AFailedReconnectChangesNothing) {
  struct Case {
    std::string name;
    testing::SignInPerson person;
    // Left empty for the HTTP status cases, where only the "error " prefix is checked and not the
    // wording.
    std::string sentence;
  };
  testing::SignInPerson no_refresh;
  no_refresh.refresh_token = false;
  testing::SignInPerson two;
  // The ID token names another subject than the rest of the person's answers, so the two sources
  // disagree about who signed in.
  two.id_token_sub = "someone-else";
  testing::SignInPerson nobody;
  // With no ID token and a failing user-info endpoint, nothing is left that could say who signed
  // in.
  nobody.id_token = false;
  nobody.userinfo_status = 500;
  // Builds a person whose token request is answered with the given status and the same JSON error
  // body each time, so only the status differs between these cases.
  const auto token_status = [](int status) {
    testing::SignInPerson p;
    p.token_reply = ServerReply{status, {{"Content-Type", "application/json"}}, R"({"error":"temporarily_unavailable"})"};
    return p;
  };
  const std::vector<Case> cases = {
      {"no refresh token", no_refresh,
       "Microsoft didn't allow offline access, so pipelines couldn't run while you're away. Try again."},
      {"two people", two, kTwoAccounts},
      {"nobody", nobody, "Microsoft didn't say which account signed in."},
      {"503", token_status(503), ""},
      {"429", token_status(429), ""},
      {"400", token_status(400), ""},
  };
  stored("acct-1", "microsoft", "person-1", testing::kRigMicrosoft.client_id, {"User.Read"});
  // One snapshot serves all six cases, since none of them may change the account or its keyring
  // item.
  const std::string before = snapshot();
  for (const auto& c : cases) {
    person_ = c.person;
    app_.clear_events();
    const std::string answer = sign_in("microsoft", {}, "acct-1");
    ASSERT_TRUE(answer.starts_with("error ")) << c.name << ": " << answer;
    if (!c.sentence.empty()) {
      EXPECT_EQ(answer, "error " + c.sentence) << c.name;
    }
    EXPECT_EQ(sign_in_states(), (std::vector<std::string>{"waiting", "failed"})) << c.name;
    // The page can learn of the failure from the command's answer or from the event, and both must
    // give the same sentence.
    EXPECT_EQ("error " + sign_in_events().back()["message"].get<std::string>(), answer) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
    // No grant is revoked in any case, including the first three, where the token request itself
    // isn't made to fail.
    EXPECT_TRUE(revoked_.empty()) << c.name;
    EXPECT_TRUE(app_.notifier_.shown_now().empty()) << c.name;
  }
}

TEST_F(SignInRig, WithoutALifetimeOrUserInfoTheIdTokenStillMakesTheAccount) {
  person_.expires_in = false;
  person_.userinfo_status = 503;
  const std::uint64_t before = wall_ms();
  const Json account = parse_json(sign_in("microsoft")).value_or(Json());
  const std::uint64_t after = wall_ms();
  ASSERT_TRUE(account.is_object());
  // User info is still asked for. Its 503 isn't fatal, because the ID token supplies the address.
  EXPECT_TRUE(userinfo_asked_);
  EXPECT_EQ(account["email"], "lee@example.com");
  const auto credential = parse_oauth_credential(*backend_->get(kKeychainService, account_item_name(account["id"].get<std::string>())));
  ASSERT_TRUE(credential);
  // With no lifetime in the answer an hour is assumed, counted from some moment during the call.
  // If the call ran from 1,000 to 1,500 ms, the expiry must lie between 3,601,000 and 3,601,500.
  EXPECT_GE(credential->expires_at_ms, before + 3'600'000);
  EXPECT_LE(credential->expires_at_ms, after + 3'600'000);
}

// The new grant is revoked only when no stored account is that person.
TEST_F(SignInRig, ReconnectingAsAnotherPersonRefusesAndRevokesOnlyAStranger) {
  struct Case {
    std::string name;
    std::string sub;
    // Left out for the person whose address isn't known, where the sentence says "another account"
    // instead.
    std::optional<std::string> email;
    std::size_t revocations;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"a stored person", "person-2", "person-2@example.com", 0,
       "You signed in as person-2@example.com, not person-1@example.com. Sign in again and pick person-1@example.com."},
      {"a stranger", "stranger", "stranger@example.com", 1,
       "You signed in as stranger@example.com, not person-1@example.com. Sign in again and pick person-1@example.com."},
      {"no email", "stranger-2", std::nullopt, 1,
       "You signed in as another account, not person-1@example.com. Sign in again and pick person-1@example.com."},
  };
  // Two accounts of the same provider are stored: the first is the one being reconnected, the
  // second makes "person-2" somebody the program already knows.
  stored("acct-1", "google", "person-1", testing::kRigGoogle.client_id, {testing::kRigCalendarScope});
  stored("acct-2", "google", "person-2", testing::kRigGoogle.client_id, {testing::kRigCalendarScope});
  const std::string before = snapshot();
  for (const auto& c : cases) {
    revoked_.clear();
    // Starts from a fresh person each round, so nothing set for the last case carries over.
    person_ = testing::SignInPerson{};
    person_.sub = c.sub;
    person_.email = c.email;
    // Without an ID token the identity can come only from user info, which answers with the
    // subject and address set here.
    person_.id_token = false;
    EXPECT_EQ(sign_in("google", {}, "acct-1"), "error " + c.sentence) << c.name;
    EXPECT_EQ(revoked_.size(), c.revocations) << c.name;
    if (c.revocations == 1) {
      // The refresh token of the grant just given is what gets revoked, for example
      // "refresh-stranger". The reconnected account's own token isn't touched.
      EXPECT_EQ(revoked_[0], "refresh-" + c.sub) << c.name;
    }
    EXPECT_EQ(snapshot(), before) << c.name;
    // The hint names the account being reconnected, whoever signs in afterwards.
    EXPECT_EQ(testing::signin_query_value(*Url::parse(last_authorize()), "login_hint"), "person-1@example.com");
  }
}

TEST_F(SignInRig, ReconnectingTheSamePersonUpdatesThatAccount) {
  stored("acct-1", "microsoft", "person-1", testing::kRigMicrosoft.client_id, {"User.Read"});
  const Json account = parse_json(sign_in("microsoft", {}, "acct-1")).value_or(Json());
  ASSERT_TRUE(account.is_object());
  // The account keeps its id, so whatever refers to "acct-1" still finds it, and no second row
  // appears for the same person.
  EXPECT_EQ(account["id"], "acct-1");
  EXPECT_EQ(list_accounts(*service_)->size(), 1u);
  // The placeholder item must have been replaced by the new grant. An unchanged item would mean
  // that only the row was updated.
  EXPECT_NE(backend_->get(kKeychainService, account_item_name("acct-1")), R"({"stored":true})");
}

TEST_F(SignInRig, APastedCodeFinishesAnAsanaSignIn) {
  own_client("asana", "1200000000000001", "asana-secret");
  person_.id_token = false;
  const Json account = parse_json(sign_in("asana")).value_or(Json());
  ASSERT_TRUE(account.is_object());
  const Url page = *Url::parse(last_authorize());
  // Paste sign-ins send a fixed redirect address and not a loopback one. OAuth requires the token
  // request to repeat the address given to the authorize page, so both are checked.
  EXPECT_EQ(testing::signin_query_value(page, "redirect_uri"), kPasteRedirect);
  ASSERT_EQ(tokens_.size(), 1u);
  EXPECT_EQ(testing::signin_form_value(tokens_[0], "redirect_uri"), kPasteRedirect);
  EXPECT_EQ(testing::signin_form_value(tokens_[0], "client_secret"), "asana-secret");
  // Nothing waits any more, so a late paste finds no sign-in.
  EXPECT_EQ(paste_sign_in_code(*service_, "late").error(), kNoSignInWaits);
}

TEST_F(SignInRig, APastedAddressWithAnotherStateIsRefused) {
  own_client("asana", "1200000000000001", "asana-secret");
  on_browse_ = [this](const std::string&, const std::string&) -> std::expected<void, std::string> {
    // The code is well formed and only the state is wrong, so the refusal can come from nothing
    // else.
    browsers_.emplace_back([this] { (void)paste_sign_in_code(*service_, "?code=the-code&state=forged"); });
    return {};
  };
  EXPECT_EQ(sign_in("asana"), "error sign-in response didn't match this request; try again");
  // The state is compared before the code is spent: no token request goes out.
  EXPECT_TRUE(tokens_.empty());
}

TEST_F(SignInRig, ASecondPasteSignInCancelsTheFirstAtOnce) {
  own_client("asana", "1200000000000001", "asana-secret");
  // Signals that the first sign-in has reached its browser step, so the second can't start too
  // early and become the older one.
  std::promise<void> first_waits;
  int opened = 0;
  on_browse_ = [&](const std::string&, const std::string& state) -> std::expected<void, std::string> {
    // The first call opens no paste, which leaves that sign-in waiting until something cancels it.
    // The counter needs no lock here: the second call comes only after the promise has been
    // fulfilled.
    if (++opened == 1) {
      first_waits.set_value();
      return {};
    }
    // The state is copied into the thread, because the reference it came from may be gone once the
    // callback has returned.
    browsers_.emplace_back([this, state] { (void)paste_sign_in_code(*service_, "code=the-code&state=" + state); });
    return {};
  };
  person_.id_token = false;
  std::string first;
  std::thread older([&] { first = sign_in("asana"); });
  first_waits.get_future().wait();
  const auto started = std::chrono::steady_clock::now();
  const Json second = parse_json(sign_in("asana")).value_or(Json());
  // Joining first makes it safe to read the string the other thread wrote.
  older.join();
  EXPECT_EQ(first, "error sign-in cancelled");
  EXPECT_TRUE(second.is_object());
  // The time limit shows that the first sign-in ended because it was cancelled, not because it ran
  // into a long wait of its own.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(SignInRig, AFixedPortThatAnotherProgramHoldsGivesThePortSentence) {
  own_client("x", "x-own", "x-secret");
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // As a listening program would: a sign-in a moment ago leaves the port in TIME_WAIT.
  const int on = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port and address go in network byte order. The port is the fixed one named in the expected
  // sentence.
  address.sin_port = htons(47823);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // On Linux, two sockets that both set SO_REUSEADDR can bind the same port as long as neither
  // listens. Listening is what makes this socket really hold it.
  ASSERT_EQ(::listen(holder, 1), 0);
  EXPECT_EQ(sign_in("x"),
            "error another app on this computer is using port 47823, which X's sign-in needs. Quit it (or wait for it "
            "to finish) and try again.");
  ::close(holder);
  // The port is claimed before the browser opens, so the user isn't sent to a page that couldn't
  // come back.
  EXPECT_TRUE(authorize_urls_.empty());
}

TEST_F(SignInRig, MicrosoftAsksTheTokenForGraphAloneAndKeepsTheAzureScope) {
  // The server's answer lists only the Graph scopes. The Azure scope in the stored credential must
  // therefore come from what was requested, not from this answer.
  scope_answer_ = "openid profile email offline_access User.Read";
  const Json account = parse_json(sign_in("microsoft", {testing::kRigAzureScope})).value_or(Json());
  ASSERT_TRUE(account.is_object());
  EXPECT_EQ(testing::signin_query_value(*Url::parse(last_authorize()), "scope"),
            "openid profile email offline_access User.Read " + testing::kRigAzureScope);
  ASSERT_EQ(tokens_.size(), 1u);
  // Three different scope texts are at play: the authorize page gets Graph and Azure together, the
  // token form Graph alone, and the keyring both again.
  EXPECT_EQ(testing::signin_form_names(tokens_[0]).back(), "scope");
  EXPECT_EQ(testing::signin_form_value(tokens_[0], "scope"), "openid profile email offline_access User.Read");
  const auto credential = parse_oauth_credential(*backend_->get(kKeychainService, account_item_name(account["id"].get<std::string>())));
  EXPECT_EQ(credential->scope, "openid profile email offline_access User.Read " + testing::kRigAzureScope);
}

// Fastmail's redirect host is "localhost": a browser may try either family,
// so both answer on one port.
TEST_F(SignInRig, ALocalhostRedirectAnswersBothFamiliesOnOnePort) {
  // Written by the browser thread through references, so they may be read only after the join
  // below.
  std::string v4;
  std::string v6;
  on_browse_ = [&](const std::string& redirect, const std::string& state) -> std::expected<void, std::string> {
    const Url back = *Url::parse(redirect);
    EXPECT_EQ(back.hostname(), "localhost");
    const std::string port = std::to_string(back.port().value_or(0));
    browsers_.emplace_back([&v4, &v6, port, state] {
      // The IPv4 request goes to a path that isn't the callback. It must get a 404 and leave the
      // sign-in waiting, or the IPv6 request after it would have nothing to finish.
      v4 = testing::run_command("curl -4 -s -m 10 -o /dev/null -w '%{http_code}' http://127.0.0.1:" + port +
                                "/elsewhere")
               .value_or("");
      // This one carries the code and ends the sign-in, so it comes second. The address is quoted
      // because the shell would otherwise take the "&" as the end of the command.
      v6 = testing::run_command("curl -6 -s -m 10 -o /dev/null -w '%{http_code}' 'http://[::1]:" + port +
                                "/oauth/callback?code=the-code&state=" + state + "'")
               .value_or("");
    });
    return {};
  };
  person_.id_token = false;
  person_.email = "lee@fastmail.example";
  const Json account = parse_json(sign_in("fastmail")).value_or(Json());
  // The results are read right after this, so the thread is joined here. The list is then emptied,
  // because a thread can't be joined twice.
  for (auto& t : browsers_) t.join();
  browsers_.clear();
  EXPECT_EQ(v4, "404");
  EXPECT_EQ(v6, "200");
  EXPECT_TRUE(account.is_object());
}

// Which client a Google sign-in goes through, and with which scopes.
TEST_F(SignInRig, GoogleChoosesItsClientByGmailAndByTheAccountsClient) {
  const std::string own_id = "12345-own.apps.googleusercontent.com";
  const auto google = *find_provider("google");
  struct Case {
    std::string name;
    bool has_own;
    std::optional<Account> reconnected;
    std::vector<std::string> requested;
    // Compared with the chosen client's id when a choice is made, and with the error text when it
    // is refused.
    std::string client;  // or the sentence
    std::vector<std::string> scopes;  // after the base scopes
  };
  Account builtin_made;
  // The same subject as the "sibling" row stored below, which is how that row's scopes can count
  // as this person's.
  builtin_made.subject = "p1";
  builtin_made.client_id = testing::kRigGoogle.client_id;
  builtin_made.scopes = {testing::kRigCalendarScope, testing::kRigGmailScope};
  Account own_made = builtin_made;
  own_made.client_id = own_id;
  // A built-in reconnect without a Gmail request keeps calendar and loses Gmail. When it does ask
  // for Gmail it moves to the own client, and the scopes come from what "p1" gave that client:
  // "own-given" plus Gmail, without the calendar scope of the old row. The last case shows that a
  // scope requested twice, or already a base scope, is listed once.
  const std::vector<Case> cases = {
      {"first, calendar, own exists", true, std::nullopt, {testing::kRigCalendarScope}, testing::kRigGoogle.client_id, {testing::kRigCalendarScope}},
      {"first, gmail, no own", false, std::nullopt, {testing::kRigGmailScope}, kGmailNeedsOwnClient, {}},
      {"first, gmail, own", true, std::nullopt, {testing::kRigGmailScope}, own_id, {testing::kRigGmailScope}},
      {"built-in reconnect drops gmail", true, builtin_made, {}, testing::kRigGoogle.client_id, {testing::kRigCalendarScope}},
      {"own reconnect keeps all", true, own_made, {}, own_id, {testing::kRigCalendarScope, testing::kRigGmailScope}},
      {"built-in reconnect asking gmail", true, builtin_made, {testing::kRigGmailScope}, own_id, {"own-given", testing::kRigGmailScope}},
      {"twice and base", false, std::nullopt, {testing::kRigCalendarScope, testing::kRigCalendarScope, "email"}, testing::kRigGoogle.client_id,
       {testing::kRigCalendarScope}},
  };
  // What the person already gave the own client, on a row of its own.
  stored("sibling", "google", "p1", own_id, {"own-given"});
  for (const auto& c : cases) {
    // All cases share one service, so each sets or clears the own client itself. Otherwise a case
    // would inherit the one left by the case before.
    if (c.has_own) {
      own_client("google", own_id, "own-secret");
    } else {
      ASSERT_TRUE(set_oauth_client(*service_, "google", "", std::nullopt));
    }
    auto choice = choose_sign_in(*service_, google, c.reconnected, c.requested);
    if (!choice) {
      EXPECT_EQ(choice.error(), c.client) << c.name;
      continue;
    }
    EXPECT_EQ(choice->client.client_id, c.client) << c.name;
    // The base scopes come first and the case's own follow, so the comparison fixes the order as
    // well as the set.
    std::vector<std::string> expected = google.base_scopes;
    append_new_scopes(expected, c.scopes);
    EXPECT_EQ(choice->scopes, expected) << c.name;
    // Google's token request carries no separate scope, unlike Microsoft's.
    EXPECT_FALSE(choice->token_scope) << c.name;
  }
}

TEST_F(SignInRig, OtherProvidersTakeTheOwnClientFirst) {
  const auto microsoft = *find_provider("microsoft");
  // Asked twice, before and after an own client is set: first the built-in one is chosen, then the
  // own one takes its place.
  EXPECT_EQ(choose_oauth_client(*service_, microsoft)->client_id, testing::kRigMicrosoft.client_id);
  own_client("microsoft", "11111111-2222-4333-8444-555555555555", "ms-secret");
  EXPECT_EQ(choose_oauth_client(*service_, microsoft)->client_id, "11111111-2222-4333-8444-555555555555");
  // X has neither an own nor a built-in client here, so the answer is a sentence telling the user
  // to enter one.
  EXPECT_EQ(choose_oauth_client(*service_, *find_provider("x")).error(),
            "To add a X account, enter your own OAuth client in Settings → Accounts first.");
}

TEST(PastedSignIn, TheCodeIsFoundInWhateverThePageShowed) {
  struct Case {
    std::string pasted;
    oauth::RedirectQuery map;
  };
  // Text without "code=" is trimmed and taken whole as the code, slashes included. From an address
  // only the query is read, and "1%2F2%3D" decodes to "1/2=". In the third case the leading "##"
  // and the trailing "#frag" are dropped, and "%20" becomes a space.
  const std::vector<Case> cases = {
      {"  4/0Ab-cd/ef  ", {{"code", "4/0Ab-cd/ef"}}},
      {"https://app.asana.com/-/oauth_authorize?code=1%2F2%3D&state=s1&x=y", {{"code", "1/2="}, {"state", "s1"}, {"x", "y"}}},
      {"##code=a%20b&state=s#frag", {{"code", "a b"}, {"state", "s"}}},
      {"code=plain", {{"code", "plain"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pasted_sign_in(c.pasted), c.map) << c.pasted;
}

TEST(AuthorizeAddress, KeepsTheEndpointsQueryAndPutsTheHintLast) {
  ProviderSpec spec;
  // The endpoint already has a query, so the first added parameter must follow with "&" and
  // "tenant=a" must survive.
  spec.authorize_url = "https://id.example/authorize?tenant=a";
  // The provider's own parameters come after the state and before the hint. In the expected
  // address the two scopes are joined by "+", and the "@" of the hint is escaped as "%40".
  spec.authorize_params = {{"prompt", "consent"}};
  const auto url = build_authorize_url(spec, "client", "http://127.0.0.1:1/cb", "ch", "st", {"a", "b"}, "me@x.example");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url,
            "https://id.example/authorize?tenant=a&client_id=client&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fcb&"
            "response_type=code&scope=a+b&code_challenge=ch&code_challenge_method=S256&state=st&prompt=consent&"
            "login_hint=me%40x.example");
}

TEST(SignInProfiles, TheFetchedProfileWinsAndTheIdTokenFillsGaps) {
  const Profile fetched{"id-1", std::nullopt, "Lee", std::nullopt};
  const Profile token{"id-1", "lee@example.com", "Token name", "https://p.example/a.png"};
  // Both profiles have a name and the fetched "Lee" wins. Address and picture are missing from the
  // fetched one, so they come from the token.
  EXPECT_EQ(merge_profiles(fetched, token), (Profile{"id-1", "lee@example.com", "Lee", "https://p.example/a.png"}));
  // An empty fetched profile still yields a usable id, taken from the token, which is what carries
  // a sign-in whose user-info request failed.
  EXPECT_EQ(merge_profiles(Profile{}, token).id, "id-1");
}

}  // namespace
}  // namespace vantrel
