/*
 * Sends account requests through a real AccountService and store, a fake secret backend and a
 * loopback TLS server that stands in for the services' hosts. A test seeds an account as a
 * database row plus a keychain item, sets how the hosts answer, sends, and then reads back the
 * recorded requests, the row, the item and the notices. Time is passed in as a fixed value, so
 * expiry and waits come out as exact numbers. A derived fixture hands the Google token endpoint
 * and Telegram to a child process, so that real parsers judge the token forms and multipart
 * bodies. Free-standing tests at the end and in between check the pure helpers without a server.
 */
#include "pipelines/auth/account_requests.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "mcp/child_process.hpp"
#include "mcp/line_stream.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/auth/sign_in_watcher.hpp"
#include "pipelines/auth/token_refresh.hpp"
#include "pipelines/kinds/answer_channel.hpp"
#include "platform/keychain.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/loopback_server.hpp"
#include "support/mcp_peers.hpp"
#include "support/peer_waits.hpp"
#include "support/service_routes.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

namespace vantrel {
namespace {
namespace road_test {

using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::ServerReply;

// A whole number of seconds, so kNow / 1000 loses nothing when a test builds a reset header in
// seconds: 1,700,000,000 + 10 is exactly 10,000 ms away.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// The list serves twice, as the names on the server's certificate and as the hosts routed to it. A
// host used by a new test has to be added here, or its requests are neither routed to the server
// nor covered by the certificate.
const std::vector<std::string> kHosts = {
    "api.github.com",       "api.linear.app",   "api.trello.com",      "slack.com",
    "files.slack.com",      "api.telegram.org", "discord.com",         "graph.facebook.com",
    "acme.atlassian.net",   "api.atlassian.com", "gmail.googleapis.com", "oauth2.googleapis.com",
    "graph.microsoft.com",  "login.microsoftonline.com", "management.azure.com", "api.x.com",
    "acme-my.sharepoint.com", "graph.instagram.com", "hub.docker.com", "acme12345.azurecr.io"};

// Headers are taken by value because Content-Type is appended to the caller's list. A caller that
// needs another content type builds a ServerReply directly, since this would add a second one.
ServerReply json_reply(int status, std::string body, testing::HeaderPairs headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return ServerReply{status, std::move(headers), std::move(body)};
}

// A credential that isn't from OAuth carries its kind in client_id, for example
// kPersonalAccessToken or kTelegramBot. The refresh token and expiry keep their defaults.
OAuthCredential token_credential(std::string kind, std::string token) {
  OAuthCredential credential;
  credential.client_id = std::move(kind);
  credential.access_token = std::move(token);
  return credential;
}

std::string host_of(const ReceivedRequest& request) { return request.header("host").value_or(""); }
std::string host_of_url(std::string_view url) {
  const std::string_view rest = url.substr(url.find("://") + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

// Real store, fake keychain, one TLS server answering as every service. Each
// test sets how a host answers; requests are recorded in arrival order.
class AccountRequests : public ::testing::Test {
 protected:
  // The server's callback captures this, so it may touch mutex_ and handlers_ as soon as a request
  // arrives. Both are declared before server_ and are therefore built before it and destroyed
  // after it.
  AccountRequests()
      : server_([this](const ReceivedRequest& request) { return answer(request); },
                {.tls = true, .dns_names = kHosts}) {
    for (const auto& host : kHosts) testing::route_host(host, server_);
    make_service();
  }
  // The destructor's body runs before the members go, so the routes are dropped while server_
  // still exists and none is left pointing at a closed port for the next test.
  ~AccountRequests() override { testing::clear_routes(); }

  // May be called again in a test to get a service with a new Keychain over the same backend_ and
  // store. The callbacks belong to the service object, so they are set each time, while the event
  // counter and notices carry on from before.
  void make_service() {
    service_ = std::make_shared<AccountService>(
        fixture_.shared(), SecretStore(std::make_shared<Keychain>(backend_)), find_provider,
        [](std::string_view provider) -> std::optional<BuiltinClient> {
          if (provider == "google") return BuiltinClient{"builtin-google", "google-secret"};
          if (provider == "microsoft") return BuiltinClient{"builtin-ms", ""};
          return std::nullopt;
        },
        keep_alive_client());
    service_->set_accounts_changed([this](const std::vector<Account>&) { ++accounts_events_; });
    // The notice can be raised on a thread other than the test's, so the list is written under the
    // same mutex that notices() takes to copy it. Title and body are joined with a bar so that one
    // comparison covers both.
    service_->set_desktop_notice([this](std::string_view title, std::string_view body) {
      std::lock_guard lock(mutex_);
      notices_.push_back(std::string(title) + "|" + std::string(body));
    });
  }

  // The handler is copied under the lock and run after the lock is released. A handler may block,
  // as the slow token endpoint's does, and holding the mutex meanwhile would stop other hosts from
  // being answered and on() from setting a handler.
  ServerReply answer(const ReceivedRequest& request) {
    std::function<ServerReply(const ReceivedRequest&)> handler;
    {
      std::lock_guard lock(mutex_);
      auto it = handlers_.find(host_of(request));
      if (it != handlers_.end()) handler = it->second;
    }
    if (handler) return handler(request);
    // A host without a handler still succeeds. The body has "ok": true because Telegram and Slack
    // answers are judged by that field and not by the status alone.
    return json_reply(200, R"({"ok":true,"result":{"message_id":1}})");
  }
  // Replaces the host's earlier handler, so a test can change an answer between two sends. A
  // request that has already copied the old handler finishes with it.
  void on(const std::string& host, std::function<ServerReply(const ReceivedRequest&)> handler) {
    std::lock_guard lock(mutex_);
    handlers_[host] = std::move(handler);
  }
  void reply(const std::string& host, ServerReply fixed) {
    on(host, [fixed](const ReceivedRequest&) { return fixed; });
  }
  // Answers in turn; the last one keeps answering.
  void replies(const std::string& host, std::vector<ServerReply> list) {
    // The position is shared because answer() copies the handler for each request; a counter held
    // by value would start again every time. The list must not be empty, since size() - 1 would
    // wrap. With two replies, requests 0, 1 and 2 get replies 0, 1 and 1.
    auto at = std::make_shared<std::atomic<std::size_t>>(0);
    on(host, [list, at](const ReceivedRequest&) {
      const std::size_t i = at->fetch_add(1);
      return list[std::min(i, list.size() - 1)];
    });
  }
  // Counts from the start of the test, not from the last call, so expected sizes add up across the
  // sends of a test. The requests are copied and stay in arrival order.
  std::vector<ReceivedRequest> sent_to(std::string_view host) const {
    std::vector<ReceivedRequest> out;
    for (auto& r : server_.requests()) {
      if (host_of(r) == host) out.push_back(r);
    }
    return out;
  }

  // Values are put into the SQL text as they are, so they must not contain a single quote.
  // updated_ms starts at 1, far from kNow, which lets a test see whether the row was stamped
  // again.
  void add_account(std::string_view id, std::string_view provider, std::string_view client_id,
                   std::string_view credential_json, std::string_view extra_columns = "") {
    ASSERT_TRUE(fixture_.access().db().exec(fmt::format(
        "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, created_ms, "
        "updated_ms) VALUES ('{}', '{}', 'sub-{}', 'Ann', 'ann@example.com', 'bot:chat:write user:search:read', "
        "'connected', '{}', 1, 1)",
        id, provider, id, client_id)));
    // extra_columns is a raw assignment list for SET, such as "reminded_ms = 5". It is applied as
    // a second statement because the insert names a fixed set of columns.
    if (!extra_columns.empty()) {
      ASSERT_TRUE(fixture_.access().db().exec(fmt::format("UPDATE accounts SET {} WHERE id = '{}'", extra_columns, id)));
    }
    // The item goes straight into the backend, past the service and its Keychain, as if it had
    // been saved in an earlier run.
    backend_->put(kKeychainService, account_item_name(id), credential_json);
  }
  void add_token_account(std::string_view id, std::string_view provider, std::string_view token) {
    add_account(id, provider, kPersonalAccessToken,
                oauth_credential_json(token_credential(kPersonalAccessToken, std::string(token))));
  }
  // The defaults access-1 and refresh-1 are what the tests look for in headers and forms.
  // expires_at_ms decides the path: at kNow a renewal comes first, an hour later the token is used
  // as it stands.
  void add_oauth_account(std::string_view id, std::string_view provider, std::string_view client,
                         std::uint64_t expires_at_ms, std::optional<std::string> refresh = "refresh-1",
                         std::string_view extra_columns = "") {
    add_account(id, provider, client,
                oauth_credential_json(OAuthCredential{std::string(client), "access-1", std::move(refresh),
                                                      expires_at_ms, "scope-a", "ann@example.com", std::nullopt}),
                extra_columns);
  }
  // The kind is written both to the row's client_id and into the credential, so the two agree.
  // me_chat is what "me" stands for in a request, owner_id what "owner" stands for, and
  // webhook_url replaces the @self address.
  void add_bot(std::string_view id, std::string_view provider, std::string_view kind, std::string_view token,
               std::string me_chat = "", std::string owner = "", std::string webhook = "") {
    BotCredential bot;
    bot.core = token_credential(std::string(kind), std::string(token));
    bot.me_chat = std::move(me_chat);
    bot.owner_id = std::move(owner);
    bot.webhook_url = std::move(webhook);
    add_account(id, provider, kind, bot_credential_json(bot));
  }
  // The token is stored as "email:token", the form that Basic authorization encodes. The gateway
  // flag chooses between the site's own host and api.atlassian.com with the cloud id in the path;
  // the site is known in both cases.
  void add_jira(std::string_view id, bool gateway = false) {
    JiraCredential jira;
    jira.core = token_credential(kPersonalAccessToken, "ann@example.com:jira-token");
    jira.host = "acme.atlassian.net";
    jira.cloud_id = "cloud-7";
    jira.gateway = gateway;
    add_account(id, "jira", kPersonalAccessToken, jira_credential_json(jira));
  }

  // The time is handed over explicitly, so expiry and wait times are counted from kNow and not
  // from the machine's clock.
  HttpAnswer send(std::string_view account, nodes::HttpRequest request, std::uint64_t now = kNow) {
    return send_account_request(request, *service_, account, now);
  }
  static nodes::HttpRequest get(std::string url) {
    nodes::HttpRequest r;
    r.url = std::move(url);
    return r;
  }
  static nodes::HttpRequest post_json(std::string url, Json body) {
    nodes::HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = nodes::JsonBody{std::move(body)};
    return r;
  }
  // Reads through the service, so it shows the state the next request would meet. A removed
  // account and a failed read both come back as nullopt.
  std::optional<Account> account(std::string_view id) {
    auto found = account_by_id(*service_, id);
    if (!found) return std::nullopt;
    return *found;
  }
  // Looks in the backend itself, so a deleted credential is seen as deleted whatever the service's
  // Keychain has cached. It also fails while the backend is set unavailable.
  std::optional<std::string> item(std::string_view id) {
    return backend_->get(kKeychainService, account_item_name(id));
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }

  // Declaration order matters here. Members are destroyed from the last to the first, so the
  // service goes before the server, and both go before the handlers, the mutex, the backend and
  // the store they use.
  testing::StoreFixture fixture_;
  std::shared_ptr<testing::FakeSecretBackend> backend_ = std::make_shared<testing::FakeSecretBackend>();
  std::mutex mutex_;
  std::map<std::string, std::function<ServerReply(const ReceivedRequest&)>> handlers_;
  std::vector<std::string> notices_;
  // Atomic because the accounts-changed callback increments it without taking mutex_.
  std::atomic<int> accounts_events_{0};
  LoopbackServer server_;
  std::shared_ptr<AccountService> service_;
};

// Each row pairs the address a node writes with what must arrive: host, target, authorization and
// the headers fixed for that service. Placeholders such as @phone, @self and jira-site.invalid are
// replaced from the credential on the way.
TEST_F(AccountRequests, EachKindOfAccountCarriesItsCredentialItsOwnWay) {
  add_token_account("gh", "github", "ghp_1");
  add_token_account("lin", "linear", "lin_api_2");
  add_token_account("tre", "trello", "key3:tok3");
  add_token_account("wa", "whatsapp", "5551234:wa-token");
  // Without a colon the value is all token and there is no phone id, so @phone is replaced by
  // nothing and the target becomes /v21.0//messages.
  add_token_account("wa-bare", "whatsapp", "only-token");
  add_bot("tg", "telegram", kTelegramBot, "123:tg-secret");
  add_bot("dc", "discord", kDiscordBot, "dc-secret");
  add_bot("hook", "discord", kDiscordWebhook, "hook-token", "", "", "https://discord.com/api/webhooks/9/hook-secret");
  add_oauth_account("g", "google", "builtin-google", kNow + 3'600'000);
  add_jira("jira");
  add_jira("jira-gw", true);

  const struct {
    const char* account;
    std::string url;
    const char* host;
    const char* target;
    std::optional<std::string> authorization;
    std::vector<std::pair<std::string, std::string>> fixed;
  } cases[] = {
      {"gh", "https://api.github.com/user/repos", "api.github.com", "/user/repos", "Bearer ghp_1",
       {{"accept", "application/vnd.github+json"}, {"x-github-api-version", "2022-11-28"}, {"user-agent", "Vantrel/0.1.1"}}},
      {"lin", "https://api.linear.app/graphql", "api.linear.app", "/graphql", "lin_api_2", {}},
      {"tre", "https://api.trello.com/1/members/me", "api.trello.com", "/1/members/me",
       R"(OAuth oauth_consumer_key="key3", oauth_token="tok3")", {}},
      {"wa", "https://graph.facebook.com/v21.0/@phone/messages", "graph.facebook.com", "/v21.0/5551234/messages",
       "Bearer wa-token", {}},
      {"wa-bare", "https://graph.facebook.com/v21.0/@phone/messages", "graph.facebook.com", "/v21.0//messages",
       "Bearer only-token", {}},
      {"tg", "https://api.telegram.org/sendMessage", "api.telegram.org", "/bot123:tg-secret/sendMessage",
       std::nullopt, {}},
      {"tg", "https://api.telegram.org/file/photos/a.jpg", "api.telegram.org", "/file/bot123:tg-secret/photos/a.jpg",
       std::nullopt, {}},
      {"dc", "https://discord.com/api/v10/users/@me", "discord.com", "/api/v10/users/@me", "Bot dc-secret", {}},
      {"hook", "https://discord.com/api/v10/webhooks/@self?wait=true", "discord.com",
       "/api/webhooks/9/hook-secret?wait=true", std::nullopt, {}},
      {"g", "https://gmail.googleapis.com/gmail/v1/users/me/profile", "gmail.googleapis.com",
       "/gmail/v1/users/me/profile", "Bearer access-1", {}},
      {"jira", "https://jira-site.invalid/rest/api/3/myself", "acme.atlassian.net", "/rest/api/3/myself?x=1",
       "Basic " + base64_encode("ann@example.com:jira-token"),
       {{"accept", "application/json"}, {"user-agent", "Vantrel/0.1.1"}}},
      {"jira-gw", "https://jira-site.invalid/rest/api/3/myself", "api.atlassian.com",
       "/ex/jira/cloud-7/rest/api/3/myself?x=1", "Basic " + base64_encode("ann@example.com:jira-token"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto request = get(c.url);
    // The Jira address is rebuilt for another host, and for the gateway under another path prefix.
    // The added query shows that it survives the rewrite as ?x=1.
    if (std::string_view(c.account).starts_with("jira")) request.query = {{"x", "1"}};
    // Three headers a node may set, with different fates: authorization is dropped in favour of
    // the account's own, the tenant header is for internal use and must not leave, and X-Mine
    // passes through.
    request.headers = {{"authorization", "Bearer node-made"}, {"X-Vantrel-Tenant", "contoso.com"}, {"X-Mine", "1"}};
    // The server's record covers the whole table, so the count before each send is needed to prove
    // that the case caused exactly one request.
    const auto before = server_.requests().size();
    auto answer = send(c.account, request);
    ASSERT_TRUE(answer) << answer.error().message;
    const auto all = server_.requests();
    ASSERT_EQ(all.size(), before + 1);
    const auto& sent = all.back();
    EXPECT_EQ(host_of(sent), c.host);
    EXPECT_EQ(sent.target, c.target);
    // The headers are gathered by hand so that a second authorization header would show up.
    // Accounts whose secret is in the path, as with Telegram and the webhook, must have none.
    std::vector<std::string> authorizations;
    for (const auto& [name, value] : sent.headers) {
      if (name == "authorization") authorizations.push_back(value);
    }
    EXPECT_EQ(authorizations, c.authorization ? std::vector<std::string>{*c.authorization} : std::vector<std::string>{});
    EXPECT_EQ(sent.header("x-vantrel-tenant"), std::nullopt);
    EXPECT_EQ(sent.header("x-mine"), "1");
    for (const auto& [name, value] : c.fixed) EXPECT_EQ(sent.header(name), value) << name;
    if (std::string_view(c.account).starts_with("jira")) {
      // The site's address comes back even when the request went through the gateway, where the
      // host that answered says nothing about the site.
      EXPECT_EQ(header_value(answer->headers, "x-vantrel-jira-site"), "https://acme.atlassian.net");
    }
  }
}

// Accounts read once are handed out again until a row is written: a change on
// the store, by the service or by anyone else on it, reaches the next request.
TEST_F(AccountRequests, AnAccountChangedOnTheStoreIsSeenByTheNextRequest) {
  add_token_account("gh", "github", "t");
  auto user = [&] { return send("gh", get("https://api.github.com/user")); };
  ASSERT_TRUE(user());
  // The second send uses the account as already read. It makes sure there is something cached
  // before the row is changed behind the service's back.
  ASSERT_TRUE(user());

  ASSERT_TRUE(fixture_.access().db().exec(
      "UPDATE accounts SET status = 'needsRelogin', status_message = 'Revoked.' WHERE id = 'gh'"));
  auto retired = user();
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error().message, "ann@example.com needs a new token (Pipelines → Accounts). Revoked.");
  // A retry can't succeed until the user supplies a new token, so the step must fail at once.
  EXPECT_FALSE(nodes::http_error_to_step_error(retired.error()).retryable);

  // This time the row is written through store_account, the service's own way, after the direct
  // SQL above. Both kinds of write have to make the cached account stale.
  Account back = *account("gh");
  back.needs_relogin = false;
  back.status_message.reset();
  ASSERT_TRUE(store_account(*service_, back));
  ASSERT_TRUE(user());

  // Another account written between two requests moves the stamp too.
  add_token_account("lin", "linear", "l");
  ASSERT_TRUE(fixture_.access().db().exec("DELETE FROM accounts WHERE id = 'gh'"));
  auto removed = user();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, kAccountRemoved);
  // Two sends before the row was retired and one after it was restored. The refusals for the
  // retired and the removed account never reached the server.
  EXPECT_EQ(sent_to("api.github.com").size(), 3u);
}

// The sentences repeat the refused address without its query, fragment or user and password, since
// those may hold secrets: ?token=x and user:pw@ are gone from the expected text. The Jira rows
// cover encoded slashes, a double slash and a fragment, each of which could change where the
// rebuilt address leads.
TEST_F(AccountRequests, AddressesOffTheServiceAreRefusedBeforeAnythingIsSent) {
  add_token_account("slack-ok", "slack", "unused");
  add_jira("jira");
  add_bot("hook", "discord", kDiscordWebhook, "t", "", "", "https://discord.com/api/webhooks/9/s");
  const struct {
    const char* account;
    const char* url;
    const char* sentence;
  } cases[] = {
      {"slack-ok", "https://evil.example/api/chat.postMessage?token=x", "https://evil.example/api/chat.postMessage isn't a Slack API address."},
      {"slack-ok", "https://user:pw@slack.com.evil.example/api", "https://slack.com.evil.example/api isn't a Slack API address."},
      {"jira", "https://jira-site.invalid/rest/api/3/..%2Fx?secret=1", "https://jira-site.invalid/rest/api/3/..%2Fx isn't a Jira API address."},
      {"jira", "https://jira-site.invalid/rest/api/3/%2fadmin", "https://jira-site.invalid/rest/api/3/%2fadmin isn't a Jira API address."},
      {"jira", "https://jira-site.invalid//evil.example/x", "https://jira-site.invalid//evil.example/x isn't a Jira API address."},
      {"jira", "https://jira-site.invalid/rest/api/3/issue#frag", "https://jira-site.invalid/rest/api/3/issue isn't a Jira API address."},
      {"hook", "https://discord.com/api/v10/channels/1/messages", "A webhook can only post messages."},
      {"nobody", "https://slack.com/api/x", "That account was removed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto answer = send(c.account, get(c.url));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, c.sentence);
    // Status 0 means that no service answered, which sets these refusals apart from an HTTP error.
    EXPECT_EQ(answer.error().status, 0);
  }
  EXPECT_TRUE(server_.requests().empty());
  // files.slack.com is Slack's too.
  EXPECT_TRUE(send("slack-ok", get("https://files.slack.com/files-pri/T1-F1/a.png")));
}

// Checks that the words "me" and "owner" are replaced in JSON and in multipart bodies alike, and
// that "me" without a linked chat is an error and not sent as it stands.
TEST_F(AccountRequests, BotsMeAndOwnerBecomeTheLinkedChatAndTheOwner) {
  add_bot("tg", "telegram", kTelegramBot, "1:t", "-100200");
  add_bot("tg-unlinked", "telegram", kTelegramBot, "1:t");
  add_bot("dc", "discord", kDiscordBot, "d", "", "owner-9");

  ASSERT_TRUE(send("tg", post_json("https://api.telegram.org/sendMessage", {{"chat_id", "me"}, {"text", "hi"}})));
  // The chat id is stored as the text "-100200" but has to arrive as a JSON number, so the
  // comparison is made on parsed values and would fail on a string.
  EXPECT_EQ(Json::parse(server_.requests().back().body), Json({{"chat_id", -100200}, {"text", "hi"}}));

  nodes::HttpRequest photo;
  photo.method = "POST";
  photo.url = "https://api.telegram.org/sendPhoto";
  photo.body = nodes::MultipartBody{{{"chat_id", "me", std::nullopt, std::nullopt}, {"photo", "PNG", "a.png", "image/png"}}};
  ASSERT_TRUE(send("tg", photo));
  // In a multipart body the value follows the blank line that ends the part's headers, so the
  // search includes both line breaks and can't match the digits elsewhere.
  EXPECT_NE(server_.requests().back().body.find("\r\n\r\n-100200\r\n"), std::string::npos);

  ASSERT_TRUE(send("dc", post_json("https://discord.com/api/v10/users/@me/channels", {{"recipient_id", "owner"}})));
  EXPECT_EQ(Json::parse(server_.requests().back().body), Json({{"recipient_id", "owner-9"}}));

  auto unlinked = send("tg-unlinked", post_json("https://api.telegram.org/sendMessage", {{"chat_id", "me"}}));
  ASSERT_FALSE(unlinked);
  // The refusal carries 400 like a bad request from the service, although it is made here because
  // there is no chat to put in place of "me".
  EXPECT_EQ(unlinked.error().status, 400);
  EXPECT_EQ(unlinked.error().message, "Link your phone first: Pipelines → Accounts → Telegram → Link my phone.");
}

// The part's data contains "--vantrel-", the start of every boundary, and its names contain quotes
// and line breaks. Data must stay untouched, while names have to be changed so they can't end the
// quoted header value.
TEST_F(AccountRequests, MultipartBodiesAvoidTheirDataAndQuoteNamesSafely) {
  add_token_account("gh", "github", "t");
  nodes::HttpRequest upload;
  upload.method = "POST";
  upload.url = "https://api.github.com/upload";
  upload.body = nodes::MultipartBody{{{"na\"me", "--vantrel-", "f\"i\r\nle.txt", "text/plain"}, {"plain", "x", std::nullopt, std::nullopt}}};
  ASSERT_TRUE(send("gh", upload));
  const auto sent = server_.requests().back();
  const std::string type = sent.header("content-type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=vantrel-")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  // Eight characters for "vantrel-" and 32 drawn ones. The test cuts the boundary out of the
  // header because it differs from send to send.
  EXPECT_EQ(boundary.size(), 8u + 32u);
  // Each quote, CR and LF becomes one underscore, so f"i, CR, LF, le.txt turns into f_i__le.txt.
  // The second part has neither a file name nor a type and therefore no Content-Type line.
  EXPECT_EQ(sent.body, "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"na_me\"; filename=\"f_i__le.txt\"\r\n"
                           "Content-Type: text/plain\r\n\r\n--vantrel-\r\n--" +
                           boundary + "\r\nContent-Disposition: form-data; name=\"plain\"\r\n\r\nx\r\n--" + boundary +
                           "--\r\n");

  // With no parts the body is just the closing delimiter, which keeps it well formed, with no
  // opening delimiter before it.
  upload.body = nodes::MultipartBody{};
  ASSERT_TRUE(send("gh", upload));
  const auto empty = server_.requests().back();
  const std::string empty_type = empty.header("content-type").value_or("");
  EXPECT_EQ(empty.body, "--" + empty_type.substr(empty_type.find('=') + 1) + "--\r\n");
}

// The draws are given by the test: "1" appears in the data as --vantrel-1, "2" as vantrel-2
// without the dashes, so both are rejected and "3" is taken. at() would throw if more than three
// were drawn.
TEST(MultipartBoundary, IsDrawnAgainWhileAPartHoldsIt) {
  const std::vector<nodes::MultipartPart> parts = {{"a", "x", std::nullopt, std::nullopt},
                                                   {"b", "data --vantrel-1 and vantrel-2", std::nullopt, std::nullopt}};
  std::vector<std::string> draws = {"1", "2", "3"};
  std::size_t drawn = 0;
  EXPECT_EQ(multipart_boundary(parts, [&] { return draws.at(drawn++); }), "vantrel-3");
  EXPECT_EQ(drawn, 3u);
}

// The token has an hour left, so expiry gives no cause to renew it; the 401 alone does. Three
// rounds follow on the same account: renewal helps, renewal doesn't help, renewal is refused.
TEST_F(AccountRequests, ARefusedTokenIsRenewedAndTheRequestSentExactlyOnceMore) {
  add_oauth_account("g", "google", "builtin-google", kNow + 3'600'000);
  reply("oauth2.googleapis.com", json_reply(200, R"({"access_token":"access-2","expires_in":3600})"));
  replies("gmail.googleapis.com", {json_reply(401, R"({"error":{"message":"Invalid Credentials"}})"),
                                   json_reply(200, R"({"emailAddress":"ann@example.com"})")});
  auto answer = send("g", get("https://gmail.googleapis.com/gmail/v1/users/me/profile"));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  const auto api = sent_to("gmail.googleapis.com");
  // The second request carries the new token, which proves that the resend is built afresh from
  // the renewed credential and isn't a replay of the first.
  ASSERT_EQ(api.size(), 2u);
  EXPECT_EQ(api[0].header("authorization"), "Bearer access-1");
  EXPECT_EQ(api[1].header("authorization"), "Bearer access-2");
  ASSERT_EQ(sent_to("oauth2.googleapis.com").size(), 1u);

  // Refused again after the renewal: the service's sentence, no third try.
  replies("gmail.googleapis.com", {json_reply(401, R"({"error":{"message":"Invalid Credentials"}})")});
  // access-2 from the first round is now the stored token. It is refused, renewed once more and
  // refused again, which brings the count from 2 to 4.
  auto refused = send("g", get("https://gmail.googleapis.com/gmail/v1/users/me/profile"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(refused.error().message, "Invalid Credentials");
  EXPECT_EQ(sent_to("gmail.googleapis.com").size(), 4u);

  // Refused, and the sign-in can't be renewed: nothing is sent again, and nothing was carried out.
  reply("oauth2.googleapis.com", json_reply(400, R"({"error":"invalid_grant"})"));
  replies("gmail.googleapis.com", {json_reply(401, R"({"error":{"message":"Invalid Credentials"}})")});
  auto ended = send("g", get("https://gmail.googleapis.com/gmail/v1/users/me/profile"));
  ASSERT_FALSE(ended);
  // The API did see this request once but turned it away with 401, so nothing was carried out
  // there. unsent tells the caller that repeating the step can't do the work twice.
  EXPECT_TRUE(ended.error().unsent);
  EXPECT_EQ(ended.error().message, "Google ended this sign-in (revoked, expired or the password changed). Sign in again.");
  EXPECT_EQ(sent_to("gmail.googleapis.com").size(), 5u);
}

// Slack reports an expired token with status 200 and "ok": false, so the body has to be read
// before the request can count as refused. The error is then given as 401, like the other
// services'.
TEST_F(AccountRequests, SlackTokenExpiredInsideA200IsSentOnceMore) {
  SlackCredential slack;
  slack.core = token_credential(kSlackAppTokens, "xoxb-1");
  slack.user_token = "xoxp-1";
  add_account("s", "slack", kSlackAppTokens, slack_credential_json(slack));
  // auth.test always succeeds, so the check of the tokens passes and the message is sent again.
  // chat.postMessage keeps answering token_expired, which ends the attempt after one resend.
  on("slack.com", [](const ReceivedRequest& r) {
    if (r.target == "/api/auth.test") return json_reply(200, R"({"ok":true})", {{"x-oauth-scopes", "chat:write"}});
    return json_reply(200, R"({"ok":false,"error":"token_expired"})");
  });
  auto answer = send("s", post_json("https://slack.com/api/chat.postMessage", {{"text", "hi"}}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().status, 401);
  std::vector<std::string> targets;
  for (const auto& r : sent_to("slack.com")) targets.push_back(r.target);
  // The order shows that both auth.test calls come between the first send and the resend. A third
  // chat.postMessage would mean that the limit of one more try was lost.
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/chat.postMessage", "/api/auth.test", "/api/auth.test",
                                               "/api/chat.postMessage"}));

  // As the user: no resend.
  auto as_user = post_json("https://slack.com/api/search.messages", Json::object());
  // as_user selects the user token xoxp-1 in place of the bot token xoxb-1, and the same
  // token_expired answer then ends the request at once.
  as_user.as_user = true;
  const auto before = sent_to("slack.com").size();
  ASSERT_FALSE(send("s", as_user));
  EXPECT_EQ(sent_to("slack.com").size(), before + 1);
  EXPECT_EQ(sent_to("slack.com").back().header("authorization"), "Bearer xoxp-1");
}

// Services state their limits in different places, and each is turned into one status and a wait
// in milliseconds. Retry-After 30 gives 30,000; a date there gives no wait; a reset time is
// counted from now; Telegram's retry_after 7 in the body gives 7,000.
TEST_F(AccountRequests, WaitsTheServiceAskedFor) {
  add_token_account("x", "x", "x-token");
  add_token_account("gh", "github", "t");
  add_token_account("wa", "whatsapp", "1:t");
  add_bot("tg", "telegram", kTelegramBot, "1:t");
  // Reset headers hold seconds since 1970 and not a duration. Ten seconds after kNow must
  // therefore come out as a wait of 10,000 ms. The GitHub row with reset "5" lies far in the past
  // and gets the smallest wait, 1,000 ms.
  const std::uint64_t reset_s = kNow / 1000 + 10;
  const struct {
    const char* account;
    const char* url;
    ServerReply reply;
    std::uint16_t status;
    // No value means that the service named no usable time, which is not the same as a wait of
    // zero.
    std::optional<std::uint64_t> wait;
    std::string sentence;
  } cases[] = {
      {"x", "https://api.x.com/2/tweets", json_reply(429, "{}", {{"Retry-After", "30"}}), 429, 30'000,
       "X answered HTTP 429 (retry after 30 s)"},
      {"x", "https://api.x.com/2/tweets", json_reply(429, "{}", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}),
       429, std::nullopt, "X answered HTTP 429 (retry after Wed, 21 Oct 2015 07:28:00 GMT s)"},
      {"x", "https://api.x.com/2/tweets", json_reply(429, "{}", {{"x-rate-limit-reset", std::to_string(reset_s)}}),
       429, 10'000, "X answered HTTP 429"},
      {"gh", "https://api.github.com/user",
       json_reply(403, R"({"message":"API rate limit exceeded"})",
                  {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", std::to_string(reset_s)}}),
       429, 10'000, "API rate limit exceeded"},
      {"gh", "https://api.github.com/user",
       json_reply(403, R"({"message":"slow"})", {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "5"}}), 429,
       1'000, "slow"},
      {"wa", "https://graph.facebook.com/v21.0/x", json_reply(400, R"({"error":{"code":80002,"message":"Too many"}})"),
       429, 60'000, "Too many"},
      {"tg", "https://api.telegram.org/sendMessage",
       json_reply(429, R"({"ok":false,"description":"Too Many Requests: retry after 7","parameters":{"retry_after":7}})"),
       429, 7'000, ""},
      {"gh", "https://api.github.com/nothing", json_reply(404, R"({"error":{"message":"Not found"}})"), 404,
       std::nullopt, "Not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    // GitHub's 403 with nothing remaining and WhatsApp's 400 with code 80002 are both expected as
    // 429: the limit is recognised from headers or body, and the service's own status is replaced.
    reply(host_of_url(c.url), c.reply);
    auto answer = send(c.account, get(c.url));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().status, c.status);
    EXPECT_EQ(answer.error().wait, c.wait);
    // The Telegram row leaves its sentence empty, so there the status and the wait are checked and
    // the message is not.
    if (!c.sentence.empty()) {
      EXPECT_EQ(answer.error().message, c.sentence);
    }
  }
  // Telegram's "ok": false inside a 200 is a failure too.
  reply("api.telegram.org", json_reply(200, R"({"ok":false,"description":"Bad Request: chat not found"})"));
  EXPECT_FALSE(send("tg", get("https://api.telegram.org/sendMessage")));
}

// Meta labels a rate limit as an OAuthException with status 400, which resembles a refused token.
// Taking it for one would delete a working credential, so the limit, payment and outage answers
// here must leave no trace on the account.
TEST_F(AccountRequests, MetaAndXLimitsAndOutagesLeaveTheAccountAsItIs) {
  add_token_account("wa", "whatsapp", "5551234:wa-token");
  add_token_account("ig", "instagram", "ig-token");
  add_token_account("x", "x", "x-token");
  const std::string meta_limit =
      R"({"error":{"message":"(#4) Application request limit reached","type":"OAuthException","code":4,)"
      R"("fbtrace_id":"AbCdEfGhIjK"}})";
  const std::string reset = std::to_string(kNow / 1000 + 10);
  const struct {
    const char* account;
    const char* url;
    ServerReply reply;
  } cases[] = {
      {"wa", "https://graph.facebook.com/v25.0/@phone/messages", json_reply(400, meta_limit)},
      {"ig", "https://graph.instagram.com/v25.0/me/conversations", json_reply(400, meta_limit)},
      {"x", "https://api.x.com/2/users/me", json_reply(429, "{}", {{"x-rate-limit-reset", reset}})},
      {"x", "https://api.x.com/2/tweets",
       json_reply(402, R"({"title":"Payment Required","detail":"Your enrolled account does not have any credits.",)"
                       R"("type":"https://api.twitter.com/2/problems/credits","status":402})")},
      {"x", "https://api.x.com/2/users/me", json_reply(503, R"({"title":"Service Unavailable","status":503})")},
  };
  // The items are copied before the first send, so the later comparison catches both a deleted
  // credential and a rewritten one.
  std::map<std::string, std::optional<std::string>> before;
  for (const char* id : {"wa", "ig", "x"}) before[id] = item(id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    reply(host_of_url(c.url), c.reply);
    ASSERT_FALSE(send(c.account, get(c.url)));
    // All three accounts are checked after each answer, not just the one that was used, so a
    // change made to the wrong account shows too.
    for (const char* id : {"wa", "ig", "x"}) {
      EXPECT_EQ(item(id), before[id]) << id;
      ASSERT_TRUE(account(id)) << id;
      EXPECT_FALSE(account(id)->needs_relogin) << id;
      EXPECT_EQ(account(id)->status_message, std::nullopt) << id;
      // The row was inserted with updated_ms 1. A higher stamp would mean it had been written
      // again, even if its other fields look the same.
      EXPECT_EQ(account(id)->updated_ms, 1u) << id;
    }
  }
  EXPECT_EQ(accounts_events_, 0);
  EXPECT_TRUE(notices().empty());
}

TEST_F(AccountRequests, AnswersReachTheNodeWithStatusKeptHeadersAndRawBytes) {
  add_token_account("gh", "github", "t");
  // The length is given because the text holds a zero byte, at which a plain literal would be cut
  // off. The ten bytes end in 0xff, which isn't valid UTF-8, so the answer has to be handled as
  // raw bytes.
  const std::string binary("\x89PNG\r\n\x1a\n\0\xff", 10);
  reply("api.github.com", ServerReply{206, {{"Content-Type", "image/png"}, {"ETag", "\"e1\""}, {"Set-Cookie", "s=1"},
                                            {"Link", "<https://api.github.com/x?page=2>; rel=\"next\""}},
                                      binary});
  auto answer = send("gh", get("https://api.github.com/a.png"));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 206);
  EXPECT_EQ(answer->text, binary);
  EXPECT_TRUE(answer->json.is_null());
  // Of the four headers, Content-Type and Set-Cookie don't reach the node. The names of the two
  // that do are in lower case.
  EXPECT_EQ(answer->headers, (nodes::TextPairs{{"etag", "\"e1\""}, {"link", "<https://api.github.com/x?page=2>; rel=\"next\""}}));

  // A body that breaks off is no empty success.
  reply("api.github.com", ServerReply{200, {{"Content-Length", "100"}}, "{\"partial\":", true});
  // The reply promises 100 bytes and stops early. It must end as a failure to reach the service,
  // with status 0, and the 200 already received must not count.
  auto broken = send("gh", get("https://api.github.com/user"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status, 0);
  EXPECT_TRUE(broken.error().message.starts_with("Couldn't reach GitHub: ")) << broken.error().message;
}

// The download address carries its own permission in the query, so the account's token must not go
// with the request to another host. The test checks both sides: the query arrives whole and there
// is no authorization header.
TEST_F(AccountRequests, OneDriveRedirectIsFollowedOnceWithoutCredentials) {
  add_oauth_account("ms", "microsoft", "builtin-ms", kNow + 3'600'000);
  reply("graph.microsoft.com",
        ServerReply{302, {{"Location", "https://acme-my.sharepoint.com/download?tempauth=abc"}}, ""});
  reply("acme-my.sharepoint.com", ServerReply{200, {{"Content-Type", "application/octet-stream"}}, "file bytes"});
  auto answer = send("ms", get("https://graph.microsoft.com/v1.0/me/drive/items/1/content"));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->text, "file bytes");
  const auto download = sent_to("acme-my.sharepoint.com");
  ASSERT_EQ(download.size(), 1u);
  EXPECT_EQ(download[0].target, "/download?tempauth=abc");
  EXPECT_EQ(download[0].header("authorization"), std::nullopt);

  // A file whose bytes read as JSON stays bytes, with no tree beside them.
  reply("acme-my.sharepoint.com", ServerReply{200, {{"Content-Type", "application/json"}}, R"({"rows":[1,2,3]})"});
  // The second download is labelled as JSON and is well under the 1,024 byte cap. Even so the
  // answer holds its text alone, because a file's content is data for the user and not an API
  // answer.
  auto capped = get("https://graph.microsoft.com/v1.0/me/drive/items/2/content");
  capped.max_answer_bytes = 1024;
  auto file = send("ms", capped);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->text, R"({"rows":[1,2,3]})");
  EXPECT_TRUE(file->json.is_null()) << file->json.dump();
}

// A caller with a reader of its own gets a success's text and no tree; a
// failure's body is still read, for its sentence.
TEST_F(AccountRequests, AnAnswerAskedAsTextComesAsTextButAFailureIsStillRead) {
  add_oauth_account("g", "google", "builtin-google", kNow + 3'600'000);
  // The same request is sent twice. The first answer is a success and stays unparsed, the second a
  // 403 whose body has to be parsed to find its message.
  replies("gmail.googleapis.com", {json_reply(200, R"({"values":[["a"]]})"),
                                   json_reply(403, R"({"error":{"message":"The caller does not have permission"}})")});
  auto request = get("https://gmail.googleapis.com/gmail/v1/users/me/labels");
  request.answer_as_text = true;
  auto answer = send("g", request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->text, R"({"values":[["a"]]})");
  EXPECT_TRUE(answer->json.is_null()) << answer->json.dump();
  auto refused = send("g", request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 403);
  EXPECT_EQ(refused.error().message, "The caller does not have permission");
  // The parsed body travels with the error although answer_as_text was set, so a caller can still
  // look at the details of a failure.
  EXPECT_EQ(refused.error().body, parse_json(R"({"error":{"message":"The caller does not have permission"}})").value());
}

// A Jira token has no refresh token behind it, so a resend could only repeat the refusal. The
// first 401 already deletes the item, marks the account and raises one notice.
TEST_F(AccountRequests, JiraRefusalRetiresTheTokenWithoutASecondTry) {
  add_jira("jira");
  reply("acme.atlassian.net", json_reply(401, R"({"errorMessages":["no"]})", {{"X-Seraph-LoginReason", "AUTHENTICATION_DENIED"}}));
  auto answer = send("jira", get("https://jira-site.invalid/rest/api/3/myself"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().status, 401);
  // The sentence is chosen from the X-Seraph-LoginReason header and not from the errorMessages in
  // the body.
  EXPECT_EQ(answer.error().message, jira_auth_error_text(std::string("AUTHENTICATION_DENIED")));
  EXPECT_EQ(sent_to("acme.atlassian.net").size(), 1u);
  EXPECT_EQ(item("jira"), std::nullopt);
  EXPECT_TRUE(account("jira")->needs_relogin);
  EXPECT_EQ(notices().size(), 1u);
}

// npm oauth2-mock-server as Google's token endpoint, and an upload server that
// reads multipart bodies with npm busboy (tests/account_peers/peer.mjs): one
// process for the suite, told what to answer through its standard input.
class AccountPeer {
 public:
  // Nothing is thrown when the start fails. The reason goes to failure_ and the constructor
  // returns early, leaving child_ and lines_ null; SetUp checks ready() before it uses either.
  AccountPeer() : certificate_(testing::make_test_certificate({"oauth2.googleapis.com", "api.telegram.org"})) {
    const auto dir = std::filesystem::path(VANTREL_TESTS_DIR) / "account_peers";
    const std::vector<std::filesystem::path> needed = {testing::pinned_node(), dir / "node_modules" / "oauth2-mock-server",
                                                       dir / "node_modules" / "busboy"};
    if (auto missing = testing::missing_install(kName, needed)) {
      failure_ = *missing;
      return;
    }
    const auto key = files_.path() / "key.pem";
    const auto cert = files_.path() / "cert.pem";
    // The peer gets its key and certificate as file paths. The temporary streams are closed at the
    // end of each statement, so both files are complete before the child is started.
    std::ofstream(key) << certificate_.key_pem;
    std::ofstream(cert) << certificate_.cert_pem;
    // The working directory is the peer's own, so the bare name peer.mjs is found there.
    auto child = mcp::ChildProcess::start(
        mcp::ChildCommand{testing::pinned_node(), {"peer.mjs", key.string(), cert.string()}, std::nullopt, dir});
    if (!child) {
      failure_ = fmt::format(testing::kPeerNotStarted, kName) + ": " + child.error();
      return;
    }
    child_ = std::make_unique<mcp::ChildProcess>(std::move(*child));
    lines_ = std::make_unique<mcp::LineReader>(child_->stdout_fd());
    // The child prints its ports once it listens. Waiting for that line means that no request is
    // routed to a port that isn't open yet, and other lines before it are passed over.
    auto ports = testing::next_peer_line(*child_, *lines_, kName,
                                         [](const std::string& line) { return line.contains("\"token_port\""); });
    if (!ports) {
      failure_ = ports.error();
      return;
    }
    // A line that can't be parsed becomes an empty object, and a port it doesn't name becomes 0.
    const Json hello = parse_json(*ports).value_or(Json::object());
    token_port_ = hello.value("token_port", std::uint16_t{0});
    upload_port_ = hello.value("upload_port", std::uint16_t{0});
  }
  // child_ is null when the start failed, so there is nothing to end then.
  ~AccountPeer() {
    if (child_) child_->end(system_clock());
  }

  bool ready() const { return failure_.empty(); }
  // Why it isn't ready; empty while it answers.
  const std::string& failure() const { return failure_; }
  // Both hosts were already routed to the loopback server by the fixture's constructor. This has
  // to run after it, so that these two go to the peer while the other hosts stay where they were.
  void route() const {
    testing::route_host("oauth2.googleapis.com", 443, token_port_, certificate_.ca_pem);
    testing::route_host("api.telegram.org", 443, upload_port_, certificate_.ca_pem);
  }

  // One command is one line, and the newline tells the peer that it is complete. A short write
  // counts as a failure, because half a command would stay in the pipe and run into the next.
  void tell(const Json& command) {
    const std::string line = write_json(command) + "\n";
    ASSERT_EQ(::write(child_->stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Every token request the server answered since the last call: the form,
  // the Accept header, the status and the body it answered.
  std::vector<Json> token_requests() {
    // A numbered ping marks the end of what has happened so far. Lines are read until the pong
    // with the same number, and token events on the way are collected. A pong left from an earlier
    // call has a lower number and is passed over, so the list needs no timeout to be complete.
    const int ping = ++pings_;
    tell({{"ping", ping}});
    std::vector<Json> out;
    auto pong = testing::next_peer_line(*child_, *lines_, kName, [&](const std::string& line) {
      const Json event = parse_json(line).value_or(Json());
      if (event.contains("token")) out.push_back(event["token"]);
      return event.contains("pong") && event["pong"] == ping;
    });
    if (!pong) {
      // Setting failure_ makes ready() false, so the remaining tests of the suite stop in SetUp
      // with this reason and don't each wait for a peer that has gone.
      failure_ = pong.error();
      ADD_FAILURE() << failure_;
    }
    return out;
  }

 private:
  static constexpr char kName[] = "the account peers (tests/account_peers)";

  // The directory with the key files is declared before the process, and the reader after the
  // process whose output it reads. Destruction runs the other way, so neither loses what it
  // depends on.
  testing::TempDir files_;
  testing::TestCertificate certificate_;
  std::unique_ptr<mcp::ChildProcess> child_;
  std::unique_ptr<mcp::LineReader> lines_;
  std::uint16_t token_port_ = 0;
  std::uint16_t upload_port_ = 0;
  std::string failure_;
  int pings_ = 0;
};

// Adds the peer to the fixture: API hosts such as Gmail are still answered by the loopback server
// and its handlers, while token exchanges and Telegram uploads go to the child process.
class AccountRequestPeers : public AccountRequests {
 protected:
  // Starting a Node process is slow, so one is shared by the tests of the suite. What it was told
  // in one test therefore lasts into the next, and SetUp has to clear it.
  static void SetUpTestSuite() { peer_ = new AccountPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(peer_->ready()) << peer_->failure();
    peer_->route();
    // A null answer takes back the one a previous test set. The events are then read off, so that
    // the first count in a test covers its own requests alone.
    peer_->tell({{"token_answer", nullptr}});
    (void)peer_->token_requests();
  }
  // What busboy read from the body the upload server was sent.
  static Json read_back(const HttpAnswer& answer) {
    // A failed send is turned into a small object with its message, so a mismatch in the test
    // prints the reason and doesn't dereference a missing answer.
    if (!answer) return Json{{"failed", answer.error().message}};
    return answer->json.value("result", Json()).value("parts", Json());
  }

  static inline AccountPeer* peer_ = nullptr;
};

TEST_F(AccountRequestPeers, ADueTokenIsRenewedOnceThoughTwoRequestsRace) {
  // Sixty seconds before expiry is the last moment that still counts as due. Both threads
  // therefore find a token to renew, and the second has to use the first one's result.
  add_oauth_account("g", "google", "builtin-google", kNow + 60'000);
  std::vector<std::thread> racers;
  std::vector<HttpAnswer> answers(2);
  for (int i = 0; i < 2; ++i) {
    // Each thread writes its own slot of a vector that was sized beforehand, so the answers need
    // no lock.
    racers.emplace_back([&, i] { answers[i] = send("g", get("https://gmail.googleapis.com/gmail/v1/users/me/labels")); });
  }
  // Both threads are joined before the first ASSERT. Leaving the test with one still running would
  // end the whole program, because a joinable thread may not be destroyed.
  for (auto& t : racers) t.join();
  for (const auto& a : answers) ASSERT_TRUE(a) << a.error().message;
  const auto exchanges = peer_->token_requests();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0]["accept"], "application/json");
  // The form is compared as a whole, so an extra field would fail the test as well as a missing
  // one. The client secret comes from the built-in client and not from the stored credential.
  EXPECT_EQ(exchanges[0]["form"], Json({{"grant_type", "refresh_token"},
                                        {"refresh_token", "refresh-1"},
                                        {"client_id", "builtin-google"},
                                        {"client_secret", "google-secret"}}));
  const Json& issued = exchanges[0]["answer"];
  const std::string access = issued.value("access_token", "");
  ASSERT_FALSE(access.empty());
  const auto api = sent_to("gmail.googleapis.com");
  ASSERT_EQ(api.size(), 2u);
  for (const auto& r : api) EXPECT_EQ(r.header("authorization"), "Bearer " + access);
  auto stored = parse_oauth_credential(item("g").value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, access);
  EXPECT_EQ(stored->refresh_token, issued.value("refresh_token", ""));  // the server's new one
  EXPECT_EQ(stored->account, "new@example.com");                        // from the id_token
  EXPECT_EQ(stored->expires_at_ms, kNow + 3'600'000);
  EXPECT_EQ(account("g")->last_refreshed_ms, kNow);

  // One ms more margin and nothing is renewed.
  EXPECT_EQ(refresh_account(*service_, "g", kNow + 3'600'000 - 60'001, false), access);
  EXPECT_TRUE(peer_->token_requests().empty());
}

// The first half shows what does not end a sign-in: an invalid_grant marked temporary, 5xx answers
// whatever they say, and invalid_request. The second half sends a plain invalid_grant with 400,
// which does.
TEST_F(AccountRequestPeers, InvalidGrantEndsTheSignInOncePassingFailuresChangeNothing) {
  const struct {
    std::string answer;
    std::string sentence;
  } passing[] = {
      {R"({"status":400,"body":{"error":"invalid_grant","error_description":"Busy","temporary":true}})",
       "Busy (temporarily_unavailable, HTTP 400)"},
      {R"({"status":503,"body":"oops"})", "sign-in failed (HTTP 503)"},
      {R"({"status":500,"body":{"error":"server_error"}})", "server_error (HTTP 500)"},
      {R"({"status":400,"body":{"error":"invalid_request"}})", "invalid_request (HTTP 400)"},
      // A server error that words itself as a refusal isn't one.
      {R"({"status":500,"body":{"error":"invalid_grant","error_description":"Backend down"}})",
       "Backend down (invalid_grant, HTTP 500)"},
  };
  // The token expires at kNow and each renewal fails, so it stays due and every pass of the loop
  // makes a new attempt.
  add_oauth_account("g", "google", "builtin-google", kNow);
  const auto before = item("g");
  for (const auto& c : passing) {
    SCOPED_TRACE(c.sentence);
    peer_->tell({{"token_answer", Json::parse(c.answer)}});
    auto answer = send("g", get("https://gmail.googleapis.com/gmail/v1/users/me/labels"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, c.sentence);
    EXPECT_EQ(item("g"), before);
    EXPECT_FALSE(account("g")->needs_relogin);
    // Reading the events also empties them, so each pass sees its own single exchange. More than
    // one would mean that a failed renewal was repeated within the request.
    EXPECT_EQ(peer_->token_requests().size(), 1u);
  }
  EXPECT_TRUE(sent_to("gmail.googleapis.com").empty());
  EXPECT_EQ(accounts_events_, 0);
  EXPECT_TRUE(notices().empty());

  // Own client, signed in 6 days ago: the Testing note is added.
  ASSERT_TRUE(fixture_.access().db().exec("INSERT INTO oauth_clients VALUES ('google', 'own-google', 1)"));
  backend_->put(kKeychainService, "pipelines-client-google", "own-secret");
  // 518,400,000 ms are 6 days of 86,400,000 ms, which falls within the 7 days the note speaks of.
  add_oauth_account("own", "google", "own-google", kNow, "refresh-own", "signed_in_ms = 1700000000000 - 518400000");
  peer_->tell({{"token_answer",
                {{"status", 400},
                 {"body", {{"error", "invalid_grant"}, {"error_description", "Token has been expired or revoked."}}}}}});
  auto ended = send("own", get("https://gmail.googleapis.com/gmail/v1/users/me/labels"));
  ASSERT_FALSE(ended);
  const std::string sentence =
      "Google ended this sign-in (revoked, expired or the password changed). Sign in again. If your Google project "
      "is in Testing, Google ends this sign-in after 7 days. Publish it (Audience → Publish app) to stay signed in.";
  EXPECT_EQ(ended.error().message, sentence);
  const auto exchanges = peer_->token_requests();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0]["form"]["client_secret"], "own-secret");
  EXPECT_EQ(item("own"), std::nullopt);
  EXPECT_TRUE(account("own")->needs_relogin);
  // The row keeps the full sentence, and the credential is gone from the keychain. Later requests
  // can thus explain themselves without asking the token endpoint again.
  EXPECT_EQ(account("own")->status_message, sentence);
  EXPECT_EQ(accounts_events_, 1);
  EXPECT_EQ(notices().size(), 1u);
  // Asked again: the account says what to do, nothing more is sent or raised.
  auto again = send("own", get("https://gmail.googleapis.com/gmail/v1/users/me/labels"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, fmt::format(kSignInAgain, "ann@example.com"));
  EXPECT_FALSE(nodes::http_error_to_step_error(again.error()).retryable) << "only the user can mend it";
  EXPECT_EQ(notices().size(), 1u);
  EXPECT_TRUE(peer_->token_requests().empty());
}

// What a bot's upload reaches the service as, read by a real multipart parser.
TEST_F(AccountRequestPeers, MultipartBodiesReadBackPartForPart) {
  add_bot("tg", "telegram", kTelegramBot, "1:t", "-100200");
  // The 19 bytes are 4 for PNG and the zero, 2 for a line break, 10 for --vantrel-, 2 for another
  // line break and 1 for 0xff. A parser that stopped at the zero or at the boundary's beginning
  // would return fewer.
  const std::string bytes("PNG\0\r\n--vantrel-\r\n\xff", 19);
  nodes::HttpRequest photo;
  photo.method = "POST";
  photo.url = "https://api.telegram.org/sendPhoto";
  photo.body = nodes::MultipartBody{{{"chat_id", "me", std::nullopt, std::nullopt},
                                     {"cap\"tion", "a \"quoted\"\r\nline", std::nullopt, std::nullopt},
                                     {"photo", bytes, "my \"best\"\r\nshot.png", "image/png"},
                                     {"empty", "", std::nullopt, std::nullopt}}};
  const Json parts = read_back(send("tg", photo));
  // Names and values are treated differently: cap"tion and the file name come back with
  // underscores for each quote, CR and LF, while the caption's value keeps its quotes and line
  // break. The empty part is still a part.
  EXPECT_EQ(parts, Json::parse(R"([
    {"name": "chat_id", "value": "-100200", "type": "text/plain"},
    {"name": "cap_tion", "value": "a \"quoted\"\r\nline", "type": "text/plain"},
    {"name": "photo", "filename": "my _best___shot.png", "type": "image/png", "data": ")" +
                                  base64_encode(bytes) + R"("},
    {"name": "empty", "value": "", "type": "text/plain"}])"));
}

// The first boundaries drawn are inside the data; the one sent is not, and
// the parser finds every part whole.
TEST_F(AccountRequestPeers, ACollidingBoundaryIsDrawnAgain) {
  // The first part holds a whole delimiter line for boundary 1 and the second a closing delimiter
  // for boundary 2. Had either been used, the parser would have split or ended the body there.
  const std::vector<nodes::MultipartPart> parts = {
      {"a", "before\r\n--vantrel-1\r\nafter", std::nullopt, std::nullopt},
      {"b", "--vantrel-2--\r\n", "b.bin", "application/octet-stream"}};
  std::vector<std::string> draws = {"1", "2", "3"};
  std::size_t drawn = 0;
  const MultipartEncoding encoded = encode_multipart(parts, [&] { return draws.at(drawn++); });
  EXPECT_EQ(drawn, 3u);
  EXPECT_EQ(encoded.content_type, "multipart/form-data; boundary=vantrel-3");

  HttpRequest upload;
  upload.method = "POST";
  upload.url = "https://api.telegram.org/upload";
  upload.headers = {{"Content-Type", encoded.content_type}};
  upload.body = encoded.bytes;
  // The bytes go out through the service's HTTP client directly and not as an account request,
  // because the test has to supply the draws itself.
  auto answer = service_->http().send(upload);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(parse_json(answer->body).value_or(Json())["result"]["parts"], Json::parse(R"([
    {"name": "a", "value": "before\r\n--vantrel-1\r\nafter", "type": "text/plain"},
    {"name": "b", "filename": "b.bin", "type": "application/octet-stream", "data": ")" +
                                  base64_encode("--vantrel-2--\r\n") + R"("}])"));
}

// The four accounts cover OAuth, a pasted token, a bot and Jira, whose credentials are stored in
// different forms. None of them may take an unavailable keychain for a missing item.
TEST_F(AccountRequests, AKeychainThatCannotAnswerRetiresNothing) {
  add_oauth_account("g", "google", "builtin-google", kNow);
  add_token_account("gh", "github", "t");
  add_bot("tg", "telegram", kTelegramBot, "1:t");
  add_jira("jira");
  backend_->set_unavailable(true);
  make_service();  // a fresh keychain with nothing cached
  for (const char* id : {"g", "gh", "tg", "jira"}) {
    SCOPED_TRACE(id);
    const char* url = std::string_view(id) == "g"    ? "https://gmail.googleapis.com/x"
                      : std::string_view(id) == "gh" ? "https://api.github.com/user"
                      : std::string_view(id) == "tg" ? "https://api.telegram.org/getMe"
                                                     : "https://jira-site.invalid/rest/api/3/myself";
    auto answer = send(id, get(url));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, kSignInKeyringUnavailable);
    EXPECT_TRUE(answer.error().refused_locally);
    EXPECT_FALSE(nodes::http_error_to_step_error(answer.error()).retryable);
    EXPECT_FALSE(account(id)->needs_relogin);
  }
  // The backend has to answer again before item() can look, since it reads from the same one.
  backend_->set_unavailable(false);
  for (const char* id : {"g", "gh", "tg", "jira"}) EXPECT_TRUE(item(id)) << id;
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(notices().empty());
}

TEST_F(AccountRequests, ASlowTokenEndpointHoldsNoCallerThread) {
  add_oauth_account("g", "google", "builtin-google", kNow);
  // The future is shared because the handler that holds it is copied for each request, and a plain
  // future can't be copied.
  std::promise<void> release;
  auto released = release.get_future().share();
  on("oauth2.googleapis.com", [released](const ReceivedRequest&) {
    released.wait();
    return json_reply(200, R"({"access_token":"late"})");
  });
  std::vector<AnswerReceiver<HttpAnswer>> waiting;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto [answer_to, answer] = answer_channel<HttpAnswer>();
    // The answer comes through a channel, so the call needs no thread waiting for it. If it did
    // wait, the loop would never reach the release below, because the token endpoint answers only
    // after that.
    account_request_sender(service_)("g", get("https://gmail.googleapis.com/x"), std::move(answer_to));
    waiting.push_back(std::move(answer));
  }
  // The sender only queued the work: the caller (a command, the page) goes on.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  release.set_value();
  for (auto& answer : waiting) {
    auto got = answer.wait();
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << (*got).error().message;
  }
  // The three requests were queued while no valid token existed, yet they share one renewal, and
  // each API request carries its result.
  EXPECT_EQ(sent_to("oauth2.googleapis.com").size(), 1u);
  for (const auto& r : sent_to("gmail.googleapis.com")) EXPECT_EQ(r.header("authorization"), "Bearer late");
}

// Azure management needs a token of its own, obtained with the account's refresh token. It depends
// on the scope and the directory, so one directory's token must not be used for another.
TEST_F(AccountRequests, AzureDirectoryTokensAreCachedPerScopeAndDirectory) {
  add_oauth_account("ms", "microsoft", "builtin-ms", kNow + 3'600'000);
  // Each issued token gets the next number, so the header of a later request tells whether the
  // token was cached or new.
  auto issued = std::make_shared<std::atomic<int>>(0);
  on("login.microsoftonline.com", [issued](const ReceivedRequest&) {
    return json_reply(200, fmt::format(R"({{"access_token":"arm-{}","expires_in":3600}})", ++*issued));
  });
  auto arm = [&](std::optional<std::string> tenant) {
    auto r = get("https://management.azure.com/subscriptions?api-version=2022-12-01");
    if (tenant) r.headers = {{"x-vantrel-tenant", *tenant}};
    auto answer = send("ms", r);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
    return server_.requests().back().header("authorization").value_or("");
  };
  // The two directories take turns. A cache with a single slot would pass the first two lines and
  // fail the third, where arm-1 is expected and arm-3 would come.
  EXPECT_EQ(arm(std::nullopt), "Bearer arm-1");
  EXPECT_EQ(arm("contoso.onmicrosoft.com"), "Bearer arm-2");
  EXPECT_EQ(arm(std::nullopt), "Bearer arm-1");
  EXPECT_EQ(arm("contoso.onmicrosoft.com"), "Bearer arm-2");
  const auto exchanges = sent_to("login.microsoftonline.com");
  ASSERT_EQ(exchanges.size(), 2u);
  // Without a tenant header the exchange goes to "organizations"; otherwise the header's value
  // becomes the first part of the path.
  EXPECT_EQ(exchanges[0].target, "/organizations/oauth2/v2.0/token");
  EXPECT_EQ(exchanges[1].target, "/contoso.onmicrosoft.com/oauth2/v2.0/token");
  EXPECT_NE(exchanges[0].body.find("scope=https%3A%2F%2Fmanagement.azure.com%2F.default+offline_access"),
            std::string::npos);
  // Graph itself takes the account's own token, and the directory header never leaves.
  auto graph = get("https://graph.microsoft.com/v1.0/me");
  graph.headers = {{"x-vantrel-tenant", "contoso.onmicrosoft.com"}};
  ASSERT_TRUE(send("ms", graph));
  EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer access-1");

  auto bad = get("https://management.azure.com/subscriptions");
  // The value is put into the path of the token address, where a slash would lead to another
  // endpoint. It is therefore refused with 400 before an exchange is made.
  bad.headers = {{"x-vantrel-tenant", "a/b"}};
  auto refused = send("ms", bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().message, "That isn't a Microsoft directory id.");
}

// A registry read takes three steps: a Microsoft token, its exchange for a registry refresh token,
// and from that an access token for one repository. After a 401 the registry's two exchanges are
// made again before the second read.
TEST_F(AccountRequests, RegistryReadsExchangeTheSignInAndRenewOnceAfterA401) {
  add_oauth_account("ms", "microsoft", "builtin-ms", kNow + 3'600'000);
  on("login.microsoftonline.com", [](const ReceivedRequest& r) {
    // The management scope is refused; the registry scope is given.
    if (r.body.find("management.azure.com") != std::string::npos) {
      return json_reply(400, R"({"error":"invalid_scope","error_description":"AADSTS70011 bad scope"})");
    }
    return json_reply(200, R"({"access_token":"aad","expires_in":3600})");
  });
  auto tokens = std::make_shared<std::atomic<int>>(0);
  // The statuses and the position are shared with the handler, so the second half can change both
  // without setting a new one. As with replies(), the last status keeps answering.
  auto reads = std::make_shared<std::vector<int>>(std::vector<int>{401, 200});
  auto read_at = std::make_shared<std::atomic<std::size_t>>(0);
  on("acme12345.azurecr.io", [tokens, reads, read_at](const ReceivedRequest& r) {
    if (r.target == "/oauth2/exchange") return json_reply(200, R"({"refresh_token":"registry-refresh"})");
    if (r.target == "/oauth2/token") {
      return json_reply(200, fmt::format(R"({{"access_token":"registry-{}"}})", ++*tokens));
    }
    const std::size_t i = read_at->fetch_add(1);
    const int status = (*reads)[std::min(i, reads->size() - 1)];
    if (status == 200) return json_reply(200, R"({"name":"team/app","tags":["v1"]})");
    return json_reply(status, R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})");
  });
  auto tags = get("https://acme12345.azurecr.io/acr/v1/team%2Fapp/_tags");
  // Accept is passed on and X-Other is not, so unlike ordinary account requests this road doesn't
  // forward a node's own headers.
  tags.headers = {{"Accept", "application/json"}, {"X-Other", "dropped"}};
  auto answer = send("ms", tags);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->json["tags"], Json::array({"v1"}));
  const auto sent = sent_to("acme12345.azurecr.io");
  std::vector<std::string> targets;
  for (const auto& r : sent) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/oauth2/exchange", "/oauth2/token", "/acr/v1/team%2Fapp/_tags",
                                               "/oauth2/exchange", "/oauth2/token", "/acr/v1/team%2Fapp/_tags"}));
  // The scope names the repository and the single right to read its metadata. The %2F of the
  // address is decoded to team/app first and then encoded again with the rest of the form.
  EXPECT_NE(sent[1].body.find("scope=repository%3Ateam%2Fapp%3Ametadata_read"), std::string::npos);
  EXPECT_EQ(sent[2].header("authorization"), "Bearer registry-1");
  EXPECT_EQ(sent[5].header("authorization"), "Bearer registry-2");
  EXPECT_EQ(sent[5].header("accept"), "application/json");
  EXPECT_EQ(sent[5].header("x-other"), std::nullopt);

  // Refused twice: the AcrPull sentence, no third read.
  *read_at = 0;
  *reads = {401};
  auto refused = send("ms", tags);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(refused.error().message,
            "acme12345.azurecr.io didn't let ann@example.com read it (authentication required (UNAUTHORIZED)). In the "
            "Azure portal, give the account the AcrPull role on the registry (Container Registry Repository Reader "
            "on registries with repository permissions).");
  // The position was set back to 0, so 2 means the first read and one more after the new exchange.
  EXPECT_EQ(read_at->load(), 2u);

  // The host is a registry, but the path lacks the ending of a read such as _tags. The refusal is
  // for the address as a whole.
  auto not_registry = send("ms", get("https://acme12345.azurecr.io/acr/v1/app"));
  ASSERT_FALSE(not_registry);
  EXPECT_EQ(not_registry.error().message, "Not an Azure Container Registry address.");
  // An escape that is cut short or isn't hexadecimal stays as it was written: %41 becomes A, while
  // %4 at the end and %zz are kept.
  EXPECT_EQ(percent_decode("%41%4"), "A%4");
  EXPECT_EQ(percent_decode("%zz%C3%A9"), "%zz\xC3\xA9");
}

TEST(TokenExchange, ErrorsAndJwtReading) {
  // Status 0 means no answer was received, so no HTTP number is added. When the message is the
  // error code itself, the code isn't repeated in the brackets.
  EXPECT_EQ(token_error_text({"couldn't reach the sign-in server: x", std::nullopt, 0}),
            "couldn't reach the sign-in server: x");
  EXPECT_EQ(token_error_text({"invalid_grant", "invalid_grant", 400}), "invalid_grant (HTTP 400)");
  EXPECT_EQ(token_error_text({"Bad", "invalid_grant", 400}), "Bad (invalid_grant, HTTP 400)");

  const std::string payload = base64url_encode(R"({"email":"a@b.c","exp":1700000000})");
  // The claims are the middle piece between the dots. Reading them takes no signature, and padding
  // at the end is accepted; a missing dot or text that can't be decoded gives no claims.
  EXPECT_EQ(jwt_claims("h." + payload), Json({{"email", "a@b.c"}, {"exp", 1700000000}}));
  EXPECT_EQ(jwt_claims("h." + payload + "==.sig"), Json({{"email", "a@b.c"}, {"exp", 1700000000}}));
  EXPECT_EQ(jwt_claims("no-dot"), std::nullopt);
  EXPECT_EQ(jwt_claims("h.!!!.s"), std::nullopt);
  // exp is in seconds and the result in milliseconds, so 1,700,000,000 becomes 1,700,000,000,000.
  // A negative exp counts as none.
  EXPECT_EQ(jwt_expiry_ms("h." + payload), 1'700'000'000'000u);
  EXPECT_EQ(jwt_expiry_ms("h." + base64url_encode(R"({"exp":-1})")), std::nullopt);

  const OAuthCredential stored{"c", "old", "refresh-old", 1, "s-old", "old@example.com", 99};
  TokenResponse plain;
  plain.access_token = "new";
  auto kept = email_from_id_token(plain, "c", stored, 1000);
  // What the response leaves out is kept from the stored credential: refresh token, scope, address
  // and the refresh token's expiry. A missing lifetime counts as one hour, so the expiry is 1,000
  // + 3,600,000.
  EXPECT_EQ(kept, (OAuthCredential{"c", "new", "refresh-old", 1000 + 3'600'000, "s-old", "old@example.com", 99}));
  TokenResponse rotated = plain;
  rotated.refresh_token = "refresh-new";
  auto fresh = email_from_id_token(rotated, "c", stored, 1000);
  EXPECT_EQ(fresh.refresh_token, "refresh-new");
  // The stored expiry of 99 belonged to the old refresh token. It must not be carried over to a
  // new one, which would otherwise seem to have run out already.
  EXPECT_EQ(fresh.refresh_expires_at_ms, std::nullopt);
}

// The address must match from its start and to its end. A capital letter, another path segment,
// two dots in the project, a different host in front and a region beginning with a digit each make
// it fail.
TEST(CloudRunAddresses, OnlyRevisionAddressesOfARegionPass) {
  const struct {
    const char* address;
    bool passes;
  } cases[] = {
      {"https://europe-west1-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/my-proj/revisions/svc-00001-abc", true},
      {"https://europe-west1-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/org%3Aproj/revisions/svc-1", true},
      {"https://europe-west1-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/my-proj/revisions/Svc-1", false},
      {"https://europe-west1-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/my-proj/revisions/svc/x", false},
      {"https://europe-west1-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/my..proj/revisions/svc", false},
      {"https://evil.example/europe-west1-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/p/revisions/s", false},
      {"https://1europe-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/p/revisions/s", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_cloud_run_revision_url(c.address), c.passes) << c.address;
  EXPECT_TRUE(is_gcp_region("us-central1"));
  // A region needs at least one hyphen, must not have an empty piece between two hyphens, and
  // can't run to five pieces.
  EXPECT_FALSE(is_gcp_region("us"));
  EXPECT_FALSE(is_gcp_region("a-b-c-d-e"));
  EXPECT_FALSE(is_gcp_region("us--central1"));
}

// Hours and days are rounded down, so the text doesn't promise more time than there is: 90 minutes
// are 1 hour, and 50 hours are 2 days. At 47 hours it still counts in hours.
TEST(SignInWatcherWording, WhenTheSignInEnds) {
  constexpr std::uint64_t minute = 60'000;
  EXPECT_EQ(sign_in_ends_when(0), "within the hour");
  EXPECT_EQ(sign_in_ends_when(30 * minute), "within the hour");
  EXPECT_EQ(sign_in_ends_when(90 * minute), "in 1 hour");
  EXPECT_EQ(sign_in_ends_when(47 * 60 * minute), "in 47 hours");
  EXPECT_EQ(sign_in_ends_when(50 * 60 * minute), "in 2 days");
}

// Five accounts sit on both sides of the watcher's limits, measured at the time of its first pass.
// The access tokens have hours left, so a renewal here comes from the age of the last one and not
// from expiry.
TEST_F(AccountRequests, WatcherEndsRenewsAndWarnsOnItsHours) {
  constexpr std::uint64_t hour = 3'600'000;
  auto clock = std::make_shared<testing::FakeClock>(kNow);
  const std::uint64_t first = kNow + kWatcherFirstPassMs;
  // Ended at the first pass exactly.
  add_oauth_account("ended", "microsoft", "builtin-ms", first + hour, "r", fmt::format("sign_in_expires_ms = {}", first));
  // Renewed 23 h before the first pass: left alone; 24 h: renewed.
  add_oauth_account("fresh", "google", "builtin-google", first + 10 * hour, "r",
                    fmt::format("last_refreshed_ms = {}", first - 23 * hour));
  // Exactly 24 hours since the last renewal is enough to renew again.
  add_oauth_account("stale", "google", "builtin-google", first + 10 * hour, "r",
                    fmt::format("last_refreshed_ms = {}", first - 24 * hour));
  // Ends in 90 minutes; reminded 23 h ago (quiet) or 24 h ago (warned).
  add_oauth_account("soon", "google", "builtin-google", first + 10 * hour, "r",
                    fmt::format("last_refreshed_ms = {0}, sign_in_expires_ms = {1}, reminded_ms = {2}", first,
                                first + 90 * 60'000, first - 24 * hour));
  // last_refreshed_ms is set to the first pass for this account and for "soon", so neither is
  // renewed and the count of token requests belongs to "stale" alone.
  add_oauth_account("reminded", "google", "builtin-google", first + 10 * hour, "r",
                    fmt::format("last_refreshed_ms = {0}, sign_in_expires_ms = {1}, reminded_ms = {2}", first,
                                first + 90 * 60'000, first - 23 * hour));
  reply("oauth2.googleapis.com", json_reply(200, R"({"access_token":"renewed","expires_in":3600})"));

  SignInWatcher watcher(service_, clock);
  // The watcher runs on its own thread. Moving the clock before it waits would let it begin its
  // first wait from the later time, and the pass would come too late.
  ASSERT_TRUE(clock->wait_for_waiters(1));
  // One millisecond short of the first pass nothing may happen yet. The count of waits begun is
  // still 1, which shows that the watcher hasn't woken and started another.
  clock->advance(std::chrono::milliseconds(kWatcherFirstPassMs - 1));
  ASSERT_TRUE(clock->wait_for_waits_begun(1));
  EXPECT_FALSE(account("ended")->needs_relogin);
  clock->advance(std::chrono::milliseconds(1));
  // The second wait begins after the pass is finished, so from here the accounts and notices can
  // be read without racing the watcher.
  ASSERT_TRUE(clock->wait_for_waits_begun(2));

  EXPECT_TRUE(account("ended")->needs_relogin);
  EXPECT_EQ(account("ended")->status_message, "Microsoft ended this sign-in after the time it allows.");
  EXPECT_EQ(item("ended"), std::nullopt);
  EXPECT_EQ(account("fresh")->last_refreshed_ms, first - 23 * hour);
  EXPECT_EQ(account("stale")->last_refreshed_ms, first);
  EXPECT_EQ(sent_to("oauth2.googleapis.com").size(), 1u);
  EXPECT_EQ(account("soon")->reminded_ms, first);
  // The reminder time is unchanged, so this account was passed over although its sign-in ends at
  // the same moment as that of "soon".
  EXPECT_EQ(account("reminded")->reminded_ms, first - 23 * hour);
  const auto raised = notices();
  ASSERT_EQ(raised.size(), 2u);  // the ended sign-in's, then the warning
  EXPECT_EQ(raised[1],
            "Google sign-in ends soon|ann@example.com stops working in 1 hour. In Vantrel, open Pipelines → Accounts "
            "and choose Sign in again.");

  // The next pass is an hour later; the one warned isn't warned again that day.
  clock->advance(std::chrono::milliseconds(kWatcherPassMs));
  ASSERT_TRUE(clock->wait_for_waits_begun(3));
  EXPECT_EQ(notices().size(), 3u);  // "reminded" is now 24 h past its last warning
  // The stamp still shows the first pass. The third notice therefore came from the other account,
  // and "soon" was left alone with its warning one hour old.
  EXPECT_EQ(account("soon")->reminded_ms, first);
}

}  // namespace road_test
}  // namespace
}  // namespace vantrel
