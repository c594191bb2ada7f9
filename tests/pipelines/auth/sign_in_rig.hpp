// The rig of the account sign-in and Drive picker tests: the real
// dispatcher, a real store, the fake keyring, one TLS stand-in for each
// service's token, user-info, revocation and Drive endpoints, and a browser
// that follows the authorize page back to the loopback listener (or pastes
// the code the service showed).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/url.hpp"
#include "net/oauth_redirect.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/auth/account_commands.hpp"
#include "pipelines/auth/oauth_sign_in.hpp"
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

namespace vantrel::testing {

using namespace std::chrono_literals;

// This one list names the hosts in the server's TLS certificate and the hosts routed to it, so a
// host added here is covered in both places.
inline const std::vector<std::string> kRigHosts = {"oauth2.googleapis.com", "openidconnect.googleapis.com",
                                               "login.microsoftonline.com", "graph.microsoft.com",
                                               "api.x.com", "app.asana.com", "api.fastmail.com", "www.googleapis.com"};
// The scope is the shared Google prefix plus the short name, so the rig follows the program if
// that prefix changes.
inline const std::string kRigCalendarScope = std::string(nodes::kGoogleScopePrefix) + "calendar.events.owned.readonly";
inline const std::string kRigGmailScope = std::string(nodes::kGoogleScopePrefix) + "gmail.readonly";
inline const std::string kRigAzureScope = "https://management.azure.com/user_impersonation";
inline const BuiltinClient kRigGoogle{"builtin.apps.googleusercontent.com", "builtin-secret"};
inline const BuiltinClient kRigMicrosoft{"00000000-0000-4000-8000-000000000001", ""};
inline const BuiltinClient kRigFastmail{"fastmail-builtin", ""};

// Gives the decoded value of the first matching field. A missing field, a URL without a query and
// a field with an empty value all give an empty string, so callers can't tell them apart.
inline std::string signin_query_value(const Url& url, std::string_view key) {
  for (auto& [k, v] : parse_form_urlencoded(url.query().value_or(""))) {
    if (k == key) return v;
  }
  return "";
}

// Keeps the order and any repeated names, so a test can check exactly which fields a request
// carried without fixing their values.
inline std::vector<std::string> signin_form_names(const std::string& body) {
  std::vector<std::string> names;
  for (auto& [k, v] : parse_form_urlencoded(body)) names.push_back(k);
  return names;
}

// The same lookup as signin_query_value, on a form body: the first match wins and a missing field
// reads as empty.
inline std::string signin_form_value(const std::string& body, std::string_view key) {
  for (auto& [k, v] : parse_form_urlencoded(body)) {
    if (k == key) return v;
  }
  return "";
}

// Joins three parts with dots, as in a JWT. Only the first two are built from JSON; the last is a
// fixed text and not computed from the claims, so the token suits only a reader that doesn't
// verify signatures.
inline std::string unsigned_id_token(const Json& claims) {
  return base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(claims.dump()) + ".c2ln";
}

// The account service of the sign-in tests, with the rig's built-in clients.
inline std::shared_ptr<AccountService> rig_account_service(std::shared_ptr<PipelinesStore> store, SecretStore secrets) {
  return std::make_shared<AccountService>(
      std::move(store), std::move(secrets), find_provider,
      [](std::string_view provider) -> std::optional<BuiltinClient> {
        if (provider == "google") return kRigGoogle;
        if (provider == "microsoft") return kRigMicrosoft;
        if (provider == "fastmail") return kRigFastmail;
        // The other providers have no built-in client here; own_client gives them one.
        return std::nullopt;
      },
      keep_alive_client());
}

// Who the service says signed in, and how its endpoints answer.
struct SignInPerson {
  // Also names the tokens: person-1 gets access-person-1 and refresh-person-1, so a test can see
  // whose token was stored or sent.
  std::string sub = "person-1";
  // None leaves the email out of the ID token and the profile; the JMAP session then gives an
  // empty username.
  std::optional<std::string> email = "lee@example.com";
  bool id_token = true;
  // Set this to make the ID token and the user-info answer disagree about who signed in.
  std::optional<std::string> id_token_sub;  // none: the same as sub
  bool refresh_token = true;
  bool expires_in = true;
  // With a status other than 200, the user-info answer has an empty object for its body.
  int userinfo_status = 200;
  // Returned before the code and verifier are checked, though the request is still recorded in
  // tokens_.
  std::optional<testing::ServerReply> token_reply;  // replaces the token answer
};

// The server's handler and browse both take mutex_, because requests and the sign-in run on other
// threads than the test. Set up the person, the scope answer and the Drive fields before signing
// in, and read what was recorded once the command has answered.
class SignInRig : public ::testing::Test {
 public:
  SignInRig()
      : server_([this](const testing::ReceivedRequest& r) { return answer(r); }, {.tls = true, .dns_names = kRigHosts}) {
    // Every host leads to the same server, so answer tells services apart by path and method, not
    // by host.
    for (const auto& host : kRigHosts) testing::route_host(host, server_);
    service_ = rig_account_service(store_.shared(), SecretStore(std::make_shared<Keychain>(backend_)));
    pipelines_->store = store_.shared();
    pipelines_->accounts = service_;
    app_.manage(pipelines_);
    app_.add_window("main");
    // Opening the authorize page is where the program hands over to the fake browser; no real one
    // starts.
    app_.opener_.on_open = [this](std::string_view url) { return browse(url); };
  }
  ~SignInRig() override {
    // The threads use service_ and the routes, so they must end before the routes are cleared and
    // the members go. Destroying a std::thread that is still joinable would also end the process.
    for (auto& t : browsers_) t.join();
    testing::clear_routes();
  }

  // Picks the endpoint by elimination: Drive paths, then paths containing "revoke", then other
  // POSTs as token requests, and what is left as user-info. Revocation has to come before the POST
  // check, or a posted revocation would be recorded and answered as a token request.
  testing::ServerReply answer(const testing::ReceivedRequest& r) {
    std::lock_guard held(mutex_);
    // Without a query, find gives npos and substr keeps the whole target.
    const std::string path = r.target.substr(0, r.target.find('?'));
    // Ten is the length of "/drive/v3/", so "/drive/v3/files/abc" reaches drive as "files/abc".
    if (path.starts_with("/drive/v3/")) return drive(r, path.substr(10));
    if (path.find("revoke") != std::string::npos) {
      revoked_.push_back(signin_form_value(r.body, "token"));
      return testing::ServerReply{200, {}, ""};
    }
    if (r.method == "POST") {
      // Recorded before the reply is chosen, so refused exchanges are in the list too.
      tokens_.push_back(r.body);
      if (person_.token_reply) return *person_.token_reply;
      // The verifier must hash to the challenge that browse saw on the authorize page. A request
      // without "the-code", such as a refresh, is refused here as well unless token_reply is set.
      if (oauth::pkce_challenge(signin_form_value(r.body, "code_verifier")) != challenge_ ||
          signin_form_value(r.body, "code") != "the-code") {
        return testing::ServerReply{400, {{"Content-Type", "application/json"}}, R"({"error":"invalid_grant"})"};
      }
      Json token = {{"access_token", "access-" + person_.sub}, {"scope", scope_answer_}};
      if (person_.refresh_token) token["refresh_token"] = "refresh-" + person_.sub;
      if (person_.expires_in) token["expires_in"] = 3599;
      if (person_.id_token) {
        // Falls back to the profile's sub, so the two sources agree unless a test sets them apart.
        Json claims = {{"sub", person_.id_token_sub.value_or(person_.sub)}};
        if (person_.email) claims["email"] = *person_.email;
        token["id_token"] = unsigned_id_token(claims);
      }
      return testing::ServerReply{200, {{"Content-Type", "application/json"}}, token.dump()};
    }
    // Set before the status is looked at, so a failing user-info request counts as asked.
    userinfo_asked_ = true;
    if (person_.userinfo_status != 200) return testing::ServerReply{person_.userinfo_status, {}, "{}"};
    Json profile = {{"sub", person_.sub}, {"name", "Lee"}};
    if (person_.email) profile["email"] = *person_.email;
    // A JMAP session has no sub or email fields; the person's id is the primary account and the
    // email is the username.
    if (path == "/jmap/session") {
      profile = {{"username", person_.email.value_or("")},
                 {"primaryAccounts", {{"urn:ietf:params:jmap:core", person_.sub}}}};
    }
    return testing::ServerReply{200, {{"Content-Type", "application/json"}}, profile.dump()};
  }

  // Google Drive: who chose the files, and each file's details.
  testing::ServerReply drive(const testing::ReceivedRequest& r, const std::string& what) {
    // Runs under the lock that answer holds. mutex_ is not recursive, so nothing in here may take
    // it again.
    const std::string bearer = r.header("authorization").value_or("");
    // An entry is the path, a space and the Authorization header, which shows which account's
    // token read which file.
    drive_requests_.push_back(what + " " + bearer);
    if (what == "about") {
      // drive_status_ changes only this answer; file details depend on unreadable_.
      return testing::ServerReply{drive_status_, {{"Content-Type", "application/json"}},
                                  Json{{"user", {{"emailAddress", drive_email_}}}}.dump()};
    }
    // Takes what follows the first slash: "files/abc" gives "abc".
    const std::string id = what.substr(what.find('/') + 1);
    if (unreadable_.contains(id)) return testing::ServerReply{404, {{"Content-Type", "application/json"}}, "{}"};
    return testing::ServerReply{200,
                                {{"Content-Type", "application/json"}},
                                Json{{"id", id},
                                     {"name", "File " + id},
                                     {"mimeType", "text/plain"},
                                     {"webViewLink", "https://drive.google.com/file/d/" + id}}
                                    .dump()};
  }

  // The user's browser: it follows the page back with the code, or pastes it.
  std::expected<void, std::string> browse(std::string_view url) {
    const Url page = *Url::parse(url);
    {
      // The challenge has to be saved before the browser starts, since the token request is
      // checked against it. The lock ends with this block, so on_browse_ may use members that take
      // it, such as last_authorize.
      std::lock_guard held(mutex_);
      authorize_urls_.emplace_back(url);
      challenge_ = signin_query_value(page, "code_challenge");
    }
    const std::string state = signin_query_value(page, "state");
    const std::string redirect = signin_query_value(page, "redirect_uri");
    // Takes the place of both the redirect and the paste; the error it returns becomes the result
    // of opening the browser.
    if (on_browse_) return on_browse_(redirect, state);
    if (redirect == kPasteRedirect) {
      // Runs on its own thread so that browse returns to the sign-in, which can then wait for the
      // code.
      browsers_.emplace_back([this, state] {
        (void)paste_sign_in_code(*service_, "https://app.asana.com/-/oauth_authorize?code=the-code&state=" + state);
      });
      return {};
    }
    std::string back = redirect + "?code=the-code&state=" + state;
    // The ids are form-encoded because they travel in a query: a comma between two of them becomes
    // %2C.
    if (!picked_ids_.empty()) back += "&" + write_form_urlencoded({{"picked_file_ids", picked_ids_}});
    browsers_.emplace_back([back] { (void)follow(back); });
    return {};
  }
  // Goes past any proxy, as the address is a listener on this machine. Gives 0 when no answer
  // came. It is static because it needs nothing from the rig.
  static int follow(const std::string& address) {
    HttpRequest get;
    get.url = address;
    get.timeout = 10s;
    HttpClientOptions direct;
    direct.no_proxy = true;
    auto answer = http_client(false, direct).send(get);
    return answer ? answer->status : 0;
  }

  std::string sign_in(std::string provider, std::vector<std::string> scopes = {},
                      std::optional<std::string> reconnect = std::nullopt) {
    Json args = {{"provider", provider}, {"scopes", scopes}};
    // The reconnect argument is sent in either case, as null for a new account.
    args["reconnect"] = reconnect ? Json(*reconnect) : Json(nullptr);
    return testing::page_command_text(app_, "pipelines_add_account", args);
  }
  std::vector<Json> sign_in_events() {
    std::vector<Json> out;
    for (const auto& e : app_.events_now()) {
      // A payload that can't be parsed stays in the list as null, so the count still matches the
      // events sent.
      if (e.event == kSignInEvent) out.push_back(parse_json(e.payload).value_or(Json()));
    }
    return out;
  }
  // In the order of the events, so a test can compare the whole course of a sign-in at once.
  std::vector<std::string> sign_in_states() {
    std::vector<std::string> out;
    for (const auto& e : sign_in_events()) out.push_back(e["state"].get<std::string>());
    return out;
  }
  void own_client(std::string provider, std::string id, std::string secret) {
    // ASSERT_TRUE returns from this helper only; the calling test goes on, marked as failed.
    ASSERT_TRUE(set_oauth_client(*service_, provider, id, secret)) << provider;
  }
  // Puts an account in the store and the keyring without a sign-in. The times 5 and 6 are fixed
  // and far from the real clock, so a later change to them is easy to see.
  Account stored(std::string id, std::string provider, std::string subject, std::string client,
                 std::vector<std::string> scopes) {
    Account a;
    a.id = std::move(id);
    a.provider = std::move(provider);
    a.subject = std::move(subject);
    a.display_name = "Stored";
    // Reads a.subject, because the parameter has been moved from by now.
    a.email = a.subject + "@example.com";
    a.scopes = std::move(scopes);
    a.client_id = std::move(client);
    a.created_ms = 5;
    a.updated_ms = 6;
    // An EXPECT, since ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(store_account(*service_, a));
    backend_->put(kKeychainService, account_item_name(a.id), R"({"stored":true})");
    return a;
  }
  // What the user and the disk see of the accounts.
  std::string snapshot() {
    // Joins the accounts' JSON and each keyring item, with "none" for a missing item. Equal texts
    // before and after a command mean that neither the rows nor the items changed.
    std::string out = accounts_json(list_accounts(*service_).value_or(std::vector<Account>{}));
    for (const auto& a : list_accounts(*service_).value_or(std::vector<Account>{})) {
      out += "|" + backend_->get(kKeychainService, account_item_name(a.id)).value_or("none");
    }
    return out;
  }
  std::string last_authorize() {
    std::lock_guard held(mutex_);
    return authorize_urls_.empty() ? "" : authorize_urls_.back();
  }

  std::mutex mutex_;
  SignInPerson person_;
  // Sent as the granted scope in each successful token answer, even when empty, so a test sets it
  // to the scopes it wants granted.
  std::string scope_answer_;
  // From the latest authorize page only; a new sign-in replaces it.
  std::string challenge_;
  std::vector<std::string> authorize_urls_;
  std::vector<std::string> tokens_;
  std::vector<std::string> revoked_;
  bool userinfo_asked_ = false;
  // When not empty, it is added to the redirect as the files chosen in the picker.
  std::string picked_ids_;
  std::string drive_email_ = "lee@example.com";
  int drive_status_ = 200;
  std::set<std::string> unreadable_;
  std::vector<std::string> drive_requests_;
  std::function<std::expected<void, std::string>(const std::string& redirect, const std::string& state)> on_browse_;
  std::vector<std::thread> browsers_;

  // Declared after the state that answer reads, so the server is made later and destroyed earlier
  // than that state.
  testing::LoopbackServer server_;
  testing::StoreFixture store_;
  std::shared_ptr<testing::FakeSecretBackend> backend_ = std::make_shared<testing::FakeSecretBackend>();
  std::shared_ptr<AccountService> service_;
  std::shared_ptr<Pipelines> pipelines_ = std::make_shared<Pipelines>();
  testing::FakeApp app_;
};

}  // namespace vantrel::testing
