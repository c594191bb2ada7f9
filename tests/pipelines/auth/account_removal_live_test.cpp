// Runs under scripts/with-keyring: removing and checking accounts while the
// real keyring's daemon is gone.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/auth/account_checks.hpp"
#include "pipelines/auth/account_removal.hpp"
#include "platform/keychain.hpp"
#include "platform/secret_service.hpp"
#include "support/live_keyring.hpp"
#include "support/loopback_server.hpp"
#include "support/service_routes.hpp"
#include "support/store_fixture.hpp"

namespace vantrel {
namespace {

// A Google sign-in and a mail account in the real keyring; with the daemon
// stopped, removal (even with force) and the check answer the keyring's
// sentence, nothing is sent, and the rows and items are all still there.
TEST(AccountRemovalLive, AStoppedKeyringRemovesNothing) {
  testing::LoopbackServer server(
      [](const testing::ReceivedRequest&) { return testing::ServerReply{200, {}, ""}; },
      {.tls = true, .dns_names = {"oauth2.googleapis.com"}});
  testing::route_host("oauth2.googleapis.com", server);

  testing::StoreFixture fixture;
  Keychain writer(platform::make_secret_service_backend());
  const std::map<std::string, std::string> accounts = {{"g", "google"}, {"m", "mail"}};
  for (const auto& [id, provider] : accounts) {
    ASSERT_TRUE(fixture.access().db().exec(fmt::format(
        "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, created_ms, "
        "updated_ms) VALUES ('{}', '{}', 's', 'Ann', 'ann@example.com', '', 'connected', 'builtin-google', 1, 1)",
        id, provider)));
    ASSERT_TRUE(writer.write(account_item_name(id),
                             oauth_credential_json(OAuthCredential{"builtin-google", "access-1", "refresh-1",
                                                                   UINT64_MAX, "", std::nullopt, std::nullopt})));
  }

  testing::stop_secret_service();
  AccountService service(fixture.shared(),
                         SecretStore(std::make_shared<Keychain>(platform::make_secret_service_backend())),
                         find_provider, [](std::string_view) -> std::optional<BuiltinClient> { return std::nullopt; },
                         keep_alive_client());
  for (const auto& [id, provider] : accounts) {
    SCOPED_TRACE(id);
    for (bool force : {false, true}) {
      auto removed = remove_account(service, id, force);
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error(), kSignInKeyringUnavailable);
    }
    EXPECT_TRUE(account_by_id(service, id));
  }
  EXPECT_EQ(check_account(service, "m", 2).error(), kSignInKeyringUnavailable);
  EXPECT_TRUE(server.requests().empty());

  testing::restart_secret_service();
  for (const auto& [id, provider] : accounts) {
    EXPECT_TRUE(testing::secret_tool_lookup(kKeychainService, account_item_name(id))) << id;
  }
  testing::clear_routes();
}

}  // namespace
}  // namespace vantrel
