// Runs under scripts/with-keyring: account sign-ins and Drive pickings as the
// page makes them, with npm oauth2-mock-server as each provider's sign-in
// server (it checks PKCE), Debian's chromium as the browser the opener starts,
// a real store and the session's GNOME Keyring, read back with secret-tool.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/accounts/credentials.hpp"
#include "pipelines/auth/account_commands.hpp"
#include "pipelines/auth/oauth_sign_in.hpp"
#include "pipelines/auth/sign_in_rig.hpp"
#include "pipelines/nodes/drive/picked_files.hpp"
#include "platform/keychain.hpp"
#include "platform/secret_service.hpp"
#include "support/live_keyring.hpp"
#include "support/sign_in_browser.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kBrowserSignInHosts = {
    "accounts.google.com", "oauth2.googleapis.com", "openidconnect.googleapis.com", "login.microsoftonline.com",
    "graph.microsoft.com", "x.com",                 "api.x.com",                    "app.asana.com"};

class BrowserSignInLive : public ::testing::Test {
 public:
  BrowserSignInLive()
      : drive_([this](const testing::ReceivedRequest& r) { return drive(r); },
               {.tls = true, .dns_names = {"www.googleapis.com"}}) {
    const auto& ca = peer_.certificate().ca_pem;
    // These are the hosts the program calls itself, for tokens, user info and revocation. Pages
    // that only the browser visits, such as accounts.google.com and x.com, are missing here and
    // appear in the browser's map instead. Microsoft and Asana use one host for both purposes and
    // stand in both lists.
    for (const auto& [host, provider] : std::vector<std::pair<std::string, std::string>>{
             {"oauth2.googleapis.com", "google"},
             {"openidconnect.googleapis.com", "google"},
             {"login.microsoftonline.com", "microsoft"},
             {"graph.microsoft.com", "microsoft"},
             {"api.x.com", "x"},
             {"app.asana.com", "asana"}}) {
      testing::route_host(host, 443, peer_.port_of(provider), ca);
    }
    // Drive is answered by the fixture's own server and not by the mock, so drive() can record
    // which token came with each request.
    testing::route_host("www.googleapis.com", drive_);
    browser_ = std::make_unique<testing::HeadlessBrowser>(
        std::vector<std::pair<std::string, std::uint16_t>>{{"accounts.google.com", peer_.port_of("google")},
                                                           {"login.microsoftonline.com", peer_.port_of("microsoft")},
                                                           {"x.com", peer_.port_of("x")},
                                                           {"app.asana.com", peer_.port_of("asana")}},
        peer_.cert_path());
    service_ = testing::rig_account_service(
        store_.shared(), SecretStore(std::make_shared<Keychain>(platform::make_secret_service_backend())));
    pipelines_->store = store_.shared();
    pipelines_->accounts = service_;
    app_.manage(pipelines_);
    app_.add_window("main");
    // Joins the two halves: the address the program hands to the system's opener is loaded in the
    // headless browser.
    app_.opener_.on_open = [this](std::string_view url) { return browser_->open(url); };
  }
  ~BrowserSignInLive() override {
    // The browser goes first, while the routes and the servers it may still be talking to exist.
    browser_.reset();
    testing::clear_routes();
  }

  void SetUp() override {
    // These checks can't sit in the constructor, since gtest's fatal assertions need a function
    // that returns void. A failure here keeps the test body from running.
    ASSERT_TRUE(mcp::find_in_path("chromium")) << "chromium is missing; run scripts/bootstrap";
    ASSERT_TRUE(peer_.ready()) << peer_.failure();
  }

  // Google Drive: who chose the files, and each file, by the token asked with.
  testing::ServerReply drive(const testing::ReceivedRequest& r) {
    // Requests are answered while a test is running on its own thread, so the list of bearers is
    // guarded.
    std::lock_guard held(mutex_);
    const std::string path = r.target.substr(0, r.target.find('?'));
    // Path and header are kept as one string without the query, for example "/drive/v3/files/a1
    // Bearer abc", so a single comparison covers both which file was asked for and with which
    // token.
    drive_bearers_.push_back(path + " " + r.header("authorization").value_or(""));
    if (path == "/drive/v3/about") {
      return testing::ServerReply{200, {{"Content-Type", "application/json"}},
                                  Json{{"user", {{"emailAddress", "Lee@example.com"}}}}.dump()};
    }
    // Any other path is taken as a file's, with the id after the last slash: "/drive/v3/files/a1"
    // gives "a1" and a file named "File a1".
    const std::string id = path.substr(path.rfind('/') + 1);
    return testing::ServerReply{
        200, {{"Content-Type", "application/json"}},
        Json{{"id", id}, {"name", "File " + id}, {"mimeType", "text/plain"}, {"webViewLink", "https://drive/" + id}}
            .dump()};
  }

  std::string sign_in(std::string provider, std::vector<std::string> scopes = {},
                      std::optional<std::string> reconnect = std::nullopt) {
    Json args = {{"provider", provider}, {"scopes", scopes}};
    args["reconnect"] = reconnect ? Json(*reconnect) : Json(nullptr);
    // The command returns only when the sign-in has ended, and a paste sign-in can't end until
    // this thread delivers the code, so the command runs on a thread of its own. It borrows app_
    // and args by reference, which is sound because get() below waits for it.
    auto running = std::async(std::launch::async, [&] {
      return testing::page_command_text(app_, "pipelines_add_account", args);
    });
    // Asana shows the code on its page; the user pastes the address it went to.
    if (find_provider(provider)->redirect == RedirectKind::paste) {
      // This takes the authorize event out of the mock's stream, so a later peer_events() doesn't
      // return it. A null event skips the paste, and the command's own answer then shows what went
      // wrong.
      const Json asked = peer_.next_of("authorize");
      if (!asked.is_null()) {
        const std::string shown = asked["redirect"].get<std::string>();
        // What is pasted is the part after the question mark, which carries both the code and the
        // state.
        EXPECT_TRUE(paste_sign_in_code(*service_, shown.substr(shown.find('?') + 1)));
      }
    }
    return running.get();
  }
  // Every event the peer printed since the last call.
  std::vector<Json> peer_events() {
    // The ping marks the end of what to read. With pings_ at 3, everything printed before pong 3
    // is returned and the pong itself is dropped. A null event ends the loop as well, so a silent
    // mock gives a shorter list and not an endless wait.
    peer_.tell({{"ping", ++pings_}});
    std::vector<Json> out;
    for (Json event = peer_.next(); !event.is_null(); event = peer_.next()) {
      if (event.contains("pong") && event["pong"] == pings_) break;
      out.push_back(event);
    }
    return out;
  }
  static std::vector<Json> of_kind(const std::vector<Json>& events, std::string_view kind) {
    std::vector<Json> out;
    for (const auto& e : events) {
      // Each event is an object with its kind as the key, so {"token": {...}} yields the inner
      // object for "token".
      if (e.contains(kind)) out.push_back(e[std::string(kind)]);
    }
    return out;
  }
  std::vector<std::string> sign_in_states() {
    std::vector<std::string> out;
    // Reading doesn't clear the app's events, so a test that signs in several times calls
    // clear_events() before each round.
    for (const auto& e : app_.events_now()) {
      if (e.event == kSignInEvent) out.push_back(parse_json(e.payload).value_or(Json())["state"].get<std::string>());
    }
    return out;
  }
  // What the user and the disk see: the rows, and every keyring item of the program.
  std::string live_snapshot() {
    // Rows and keyring are joined into one string so that a single comparison covers both, and a
    // token can be searched for in both at once. The search's stderr is included through 2>&1. A
    // failed listing reads as no accounts, so tests take the first snapshot after a sign-in they
    // know succeeded.
    std::string out = accounts_json(list_accounts(*service_).value_or(std::vector<Account>{}));
    out += "|" + testing::run_command(fmt::format("secret-tool search --all service {} 2>&1", kKeychainService))
                     .value_or("no search");
    return out;
  }

  // Declared ahead of drive_, as is the list it guards: members are destroyed in reverse order, so
  // both outlive the server whose handler uses them.
  std::mutex mutex_;
  std::vector<std::string> drive_bearers_;
  // Raised for each ping, so that the pong of an earlier call isn't mistaken for the current one.
  int pings_ = 0;
  testing::OAuthMockPeer peer_{"provider_sign_in.mjs", kBrowserSignInHosts};
  testing::LoopbackServer drive_;
  std::unique_ptr<testing::HeadlessBrowser> browser_;
  testing::StoreFixture store_;
  std::shared_ptr<AccountService> service_;
  std::shared_ptr<Pipelines> pipelines_ = std::make_shared<Pipelines>();
  testing::FakeApp app_;
};

TEST_F(BrowserSignInLive, EachProviderSignsInThroughTheBrowserIntoTheKeyring) {
  // X and Asana sign in through clients set here, Google and Microsoft through those the rig's
  // service brings. The client_id expected of each case follows from that.
  ASSERT_TRUE(set_oauth_client(*service_, "x", "x-own-client", "x-own-secret"));
  ASSERT_TRUE(set_oauth_client(*service_, "asana", "1200000000000001", "asana-own-secret"));
  struct Case {
    std::string provider;
    std::vector<std::string> scopes;
    std::string client_id;
    std::vector<std::string> form;  // the token form's names, in order
    std::string email;              // as the account shows it
    std::string scope;              // as the keyring keeps it
  };
  // Google, X and Asana send a client secret after the PKCE verifier. Microsoft's form has no
  // secret and ends with a scope instead.
  const std::vector<std::string> with_secret = {"grant_type",   "code",      "code_verifier",
                                                "redirect_uri", "client_id", "client_secret"};
  const std::vector<Case> cases = {
      {"google", {testing::kRigCalendarScope}, testing::kRigGoogle.client_id, with_secret, "lee@example.com",
       "openid email profile " + testing::kRigCalendarScope},
      // The token is asked for Graph alone; the Azure scope is kept beside it.
      {"microsoft",
       {testing::kRigAzureScope},
       testing::kRigMicrosoft.client_id,
       {"grant_type", "code", "code_verifier", "redirect_uri", "client_id", "scope"},
       "lee@example.com",
       "openid profile email offline_access User.Read " + testing::kRigAzureScope},
      {"x", {}, "x-own-client", with_secret, "@lee", "tweet.read users.read offline.access"},
      {"asana", {}, "1200000000000001", with_secret, "lee@example.com",
       "openid email profile workspaces:read projects:read"},
  };
  (void)peer_events();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    app_.clear_events();
    // Each provider gets a person with a subject of its own, such as "sub-google", but the same
    // address. X's account is nevertheless expected to show the handle "@lee" and not that
    // address.
    peer_.tell({{"person", {{"sub", "sub-" + c.provider}, {"email", "lee@example.com"}}}});
    const std::string answer = sign_in(c.provider, c.scopes);
    const Json account = parse_json(answer).value_or(Json());
    ASSERT_TRUE(account.is_object()) << answer;
    EXPECT_EQ(account["email"], c.email);
    EXPECT_EQ(sign_in_states(), (std::vector<std::string>{"waiting", "done"}));

    // Drained once per case and then filtered three ways, because a second call would find these
    // events gone.
    const auto events = peer_events();
    const auto asked = of_kind(events, "authorize");
    if (c.provider != "asana") {  // the paste's authorize event was read by the sign-in
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0]["query"]["code_challenge_method"], "S256");
      EXPECT_EQ(asked[0]["query"]["client_id"], c.client_id);
    }
    const auto tokens = of_kind(events, "token");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0]["status"], 200);  // the server checked the verifier against the challenge
    std::vector<std::string> names;
    // The form arrives as a list of name and value pairs, so the comparison catches a changed
    // order or a repeated field as well as a missing one.
    for (const auto& pair : tokens[0]["form"]) names.push_back(pair[0].get<std::string>());
    EXPECT_EQ(names, c.form);
    // A first sign-in that succeeds must not revoke anything.
    EXPECT_TRUE(of_kind(events, "revoke").empty());

    const auto item = testing::secret_tool_lookup(kKeychainService, account_item_name(account["id"].get<std::string>()));
    ASSERT_TRUE(item);
    const auto credential = parse_oauth_credential(*item);
    ASSERT_TRUE(credential) << credential.error();
    EXPECT_EQ(credential->client_id, c.client_id);
    EXPECT_EQ(credential->scope, c.scope);
    EXPECT_TRUE(credential->refresh_token && !credential->refresh_token->empty());
    // The page hears about the sign-in through these events, and none of them may carry the access
    // token.
    for (const auto& e : app_.events_now()) EXPECT_EQ(e.payload.find(credential->access_token), std::string::npos);
  }
  ASSERT_TRUE(browser_->wait_all_done());
  // One page per case, Asana included: its code is pasted, but its authorize page still opens in
  // the browser.
  EXPECT_EQ(browser_->pages_opened(), cases.size());
}

// A reconnect whose token request fails leaves the rows and every keyring
// item byte for byte as they were, and shows no notice.
TEST_F(BrowserSignInLive, AFailedReconnectLeavesTheKeyringAndRowsAsTheyWere) {
  const Json account = parse_json(sign_in("microsoft")).value_or(Json());
  ASSERT_TRUE(account.is_object());
  const std::string id = account["id"].get<std::string>();
  (void)peer_events();
  // Taken once, ahead of the loop. Every failed round is compared with the same state, so a small
  // change can't slip in and become the next round's baseline.
  const std::string before = live_snapshot();
  for (const int status : {503, 429, 400}) {
    SCOPED_TRACE(status);
    app_.clear_events();
    peer_.tell({{"token_status", status}});
    const std::string answer = sign_in("microsoft", {}, id);
    EXPECT_TRUE(answer.starts_with("error ")) << answer;
    EXPECT_EQ(sign_in_states(), (std::vector<std::string>{"waiting", "failed"}));
    const auto events = peer_events();
    // Exactly one token request is expected even for 503 and 429, so the exchange isn't repeated
    // within one sign-in.
    ASSERT_EQ(of_kind(events, "token").size(), 1u);
    EXPECT_EQ(of_kind(events, "token")[0]["status"], status);
    EXPECT_EQ(live_snapshot(), before);
    EXPECT_TRUE(app_.notifier_.shown_now().empty());
  }
}

// Reconnecting comes back as someone else: refused either way, and the new
// grant revoked only when no stored account is that person.
TEST_F(BrowserSignInLive, AReconnectAsAnotherPersonRevokesOnlyAStrangersGrant) {
  peer_.tell({{"person", {{"sub", "ann"}, {"email", "ann@example.com"}}}});
  const Json ann = parse_json(sign_in("google")).value_or(Json());
  peer_.tell({{"person", {{"sub", "bo"}, {"email", "bo@example.com"}}}});
  const Json bo = parse_json(sign_in("google")).value_or(Json());
  ASSERT_TRUE(ann.is_object() && bo.is_object());
  (void)peer_events();
  const std::string before = live_snapshot();
  // Both rounds reconnect ann's account. Bo already has a row, so 0 revocations are expected; cy
  // has none, so the grant just given is revoked once.
  for (const auto& [who, revocations] : std::vector<std::pair<std::string, std::size_t>>{{"bo", 0}, {"cy", 1}}) {
    SCOPED_TRACE(who);
    peer_.tell({{"person", {{"sub", who}, {"email", who + "@example.com"}}}});
    EXPECT_TRUE(sign_in("google", {}, ann["id"].get<std::string>()).starts_with("error "));
    EXPECT_EQ(of_kind(peer_events(), "revoke").size(), revocations);
    EXPECT_EQ(live_snapshot(), before);
  }
}

// Google's page hands back the picked ids; Drive says who chose them with the
// picking's token and answers the files to the account's own; the picking's
// token is never kept, and a failed picking changes nothing.
TEST_F(BrowserSignInLive, APickingThroughTheBrowserKeepsNoPickingToken) {
  const Json account = parse_json(sign_in("google", {nodes::drive_file_scope()})).value_or(Json());
  ASSERT_TRUE(account.is_object());
  const std::string id = account["id"].get<std::string>();
  const auto item = testing::secret_tool_lookup(kKeychainService, account_item_name(id));
  ASSERT_TRUE(item);
  // The account's own access token, read from the keyring before any picking, is what the Drive
  // requests are compared with below.
  const std::string own_token = parse_oauth_credential(*item)->access_token;
  const auto pick = [&] {
    return testing::page_command_text(app_, "pipelines_pick_drive_files",
                                      Json{{"accountId", id}, {"mimeTypes", "text/plain"}});
  };

  // Tells the mock which ids its page should hand back. They reach the program as one
  // comma-separated value and must come out as two files.
  peer_.tell({{"picked", "a1,b2"}});
  (void)peer_events();
  const std::string picked = pick();
  const Json answer = parse_json(picked).value_or(Json());
  ASSERT_TRUE(answer.is_object()) << picked;
  EXPECT_EQ(answer["files"].size(), 2u);
  // The first picking after the sign-in counts as 1.
  EXPECT_EQ(answer["picksSinceSignIn"], 1);
  const auto events = peer_events();
  const auto asked = of_kind(events, "authorize");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["query"]["trigger_onepick"], "true");
  EXPECT_EQ(asked[0]["query"]["mimetypes"], "text/plain");
  ASSERT_EQ(of_kind(events, "token").size(), 1u);
  EXPECT_EQ(of_kind(events, "token")[0]["status"], 200);
  {
    std::lock_guard held(mutex_);
    // Three requests: one to learn who chose the files, then one for each file. Only the first
    // must carry a token other than the account's, since it has to identify the person on the
    // picking page.
    ASSERT_EQ(drive_bearers_.size(), 3u);
    EXPECT_NE(drive_bearers_[0], "/drive/v3/about Bearer " + own_token);
    EXPECT_EQ(drive_bearers_[1], "/drive/v3/files/a1 Bearer " + own_token);
    EXPECT_EQ(drive_bearers_[2], "/drive/v3/files/b2 Bearer " + own_token);
  }
  // Compared with the whole item read before the picking, so a refreshed or replaced credential
  // would show here too.
  EXPECT_EQ(testing::secret_tool_lookup(kKeychainService, account_item_name(id)), item);
  const std::string after_pick = live_snapshot();
  // "Bearer " is seven characters long, so the text from there on is the picking's bare token. It
  // must appear in neither the rows nor the keyring.
  const std::string picking_token = drive_bearers_[0].substr(drive_bearers_[0].find("Bearer ") + 7);
  EXPECT_EQ(after_pick.find(picking_token), std::string::npos);

  // The baseline is the state after the good picking. Each failed exchange must leave it alone,
  // ask for a token only once and show no notification.
  for (const int status : {503, 429, 400}) {
    SCOPED_TRACE(status);
    peer_.tell({{"token_status", status}});
    EXPECT_TRUE(pick().starts_with("error "));
    EXPECT_EQ(of_kind(peer_events(), "token").size(), 1u);
    EXPECT_EQ(live_snapshot(), after_pick);
    EXPECT_TRUE(app_.notifier_.shown_now().empty());
  }
}

}  // namespace
}  // namespace vantrel
