// Runs under scripts/with-keyring: account requests while the real keyring's
// daemon is gone.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/auth/account_requests.hpp"
#include "platform/keychain.hpp"
#include "platform/secret_service.hpp"
#include "support/live_keyring.hpp"
#include "support/loopback_server.hpp"
#include "support/service_routes.hpp"
#include "support/store_fixture.hpp"

namespace vantrel {
namespace {

// A due Google sign-in and a pasted GitHub token, both in the real keyring;
// the daemon stopped, each request is refused here, no account is marked,
// nothing is sent, and both items are still there once it is back.
TEST(AccountRequestsLive, AStoppedKeyringRetiresNothing) {
  const std::vector<std::string> hosts = {"api.github.com", "gmail.googleapis.com", "oauth2.googleapis.com"};
  // The reply is the one that ends a sign-in when it comes from the token endpoint. If a renewal
  // did go out, the recorded requests and the retired account would both show it.
  testing::LoopbackServer server(
      [](const testing::ReceivedRequest&) {
        return testing::ServerReply{400, {{"Content-Type", "application/json"}}, R"({"error":"invalid_grant"})"};
      },
      {.tls = true, .dns_names = hosts});
  for (const auto& host : hosts) testing::route_host(host, server);

  testing::StoreFixture fixture;
  const std::uint64_t now = wall_ms();
  struct Case {
    std::string id, provider, url;
    OAuthCredential credential;
  };
  // The two rows take different paths. The Google credential expires at now, so it needs a renewal
  // before it can be used. The GitHub token has expiry 0 and no refresh token, so it needs nothing
  // but the keyring read.
  const std::vector<Case> cases = {
      {"g", "google", "https://gmail.googleapis.com/gmail/v1/users/me/labels",
       OAuthCredential{"builtin-google", "access-1", "refresh-1", now, "scope", "ann@example.com", std::nullopt}},
      {"gh", "github", "https://api.github.com/user",
       OAuthCredential{kPersonalAccessToken, "ghp_1", std::nullopt, 0, "", std::nullopt, std::nullopt}},
  };
  Keychain writer(platform::make_secret_service_backend());
  std::map<std::string, std::string> stored;
  for (const auto& c : cases) {
    ASSERT_TRUE(fixture.access().db().exec(fmt::format(
        "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, created_ms, "
        "updated_ms) VALUES ('{}', '{}', 's', 'Ann', 'ann@example.com', '', 'connected', '{}', 1, 1)",
        c.id, c.provider, c.credential.client_id)));
    // The exact JSON is kept so that the comparison after the restart is byte for byte, not just a
    // check that an item exists.
    stored[c.id] = oauth_credential_json(c.credential);
    ASSERT_TRUE(writer.write(account_item_name(c.id), stored[c.id]));
  }

  testing::stop_secret_service();
  // The service is built after the stop and on a Keychain of its own, so it can't answer from what
  // the writer above may still hold.
  AccountService service(fixture.shared(),
                         SecretStore(std::make_shared<Keychain>(platform::make_secret_service_backend())),
                         find_provider,
                         [](std::string_view provider) -> std::optional<BuiltinClient> {
                           if (provider == "google") return BuiltinClient{"builtin-google", "google-secret"};
                           return std::nullopt;
                         },
                         keep_alive_client());
  int events = 0;
  int notices = 0;
  // The counters are plain ints captured by reference. They are declared before the loop and read
  // after it, so an event from either request would count.
  service.set_accounts_changed([&](const std::vector<Account>&) { ++events; });
  service.set_desktop_notice([&](std::string_view, std::string_view) { ++notices; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    nodes::HttpRequest request;
    request.url = c.url;
    auto answer = send_account_request(request, service, c.id, now);
    // The refusal has to be told apart from a service's answer: refused_locally says the request
    // never left, and the message names the keyring, not the account.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, kSignInKeyringUnavailable);
    EXPECT_TRUE(answer.error().refused_locally);
    auto account = account_by_id(service, c.id);
    ASSERT_TRUE(account);
    // An unreadable item must not be taken for a missing or revoked one. A retired account would
    // make the user sign in again although the credential is intact.
    EXPECT_FALSE(account->needs_relogin);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(events, 0);
  EXPECT_EQ(notices, 0);

  // The daemon must be back before the lookups. They go through secret_tool_lookup and not through
  // the service's Keychain, so they show what the keyring itself holds.
  testing::restart_secret_service();
  for (const auto& c : cases) EXPECT_EQ(testing::secret_tool_lookup(kKeychainService, account_item_name(c.id)), stored[c.id]);
  testing::clear_routes();
}

}  // namespace
}  // namespace vantrel
