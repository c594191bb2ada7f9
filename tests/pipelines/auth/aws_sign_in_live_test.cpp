// Runs under scripts/with-keyring: both kinds of AWS sign-in in the real
// keyring as another program reads them, and a session reuse while its
// daemon is gone.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <string>

#include "base/json.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/auth/aws_accounts.hpp"
#include "platform/keychain.hpp"
#include "platform/secret_service.hpp"
#include "support/live_keyring.hpp"
#include "support/loopback_server.hpp"
#include "support/service_routes.hpp"
#include "support/store_fixture.hpp"

namespace vantrel {
namespace {

constexpr char kLiveSts[] = "sts.us-east-1.amazonaws.com";
constexpr char kLiveOidc[] = "oidc.eu-west-1.amazonaws.com";
constexpr char kLivePortal[] = "portal.sso.eu-west-1.amazonaws.com";

testing::ServerReply live_aws_answer(const testing::ReceivedRequest& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  const auto json = [](const Json& body) {
    return testing::ServerReply{200, {{"Content-Type", "application/json"}}, write_json(body)};
  };
  if (request.header("host") == kLiveSts) {
    return testing::ServerReply{
        200,
        {{"Content-Type", "text/xml"}},
        "<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>arn:aws:iam::123456789012:user/reader</Arn>"
        "<UserId>AIDAEXAMPLE</UserId><Account>123456789012</Account></GetCallerIdentityResult>"
        "</GetCallerIdentityResponse>"};
  }
  if (path == "/client/register") {
    return json({{"clientId", "oidc-client-1"}, {"clientSecret", "oidc-secret-1"}, {"clientSecretExpiresAt", 2000000000}});
  }
  if (path == "/device_authorization") {
    return json({{"deviceCode", "device-code-1"}, {"userCode", "ABCD-EFGH"},
                 {"verificationUri", "https://device.sso.eu-west-1.amazonaws.com/"}, {"expiresIn", 600},
                 {"interval", 1}});
  }
  if (path == "/token") return json({{"accessToken", "portal-token-1"}, {"refreshToken", "refresh-1"}, {"expiresIn", 20}});
  if (path == "/assignment/accounts") return json({{"accountList", {{{"accountId", "111122223333"}, {"accountName", "Prod"}}}}});
  if (path == "/assignment/roles") return json({{"roleList", {{{"roleName", "ReadOnly"}}}}});
  return json({{"roleCredentials",
                {{"accessKeyId", "ASIAROLE1"}, {"secretAccessKey", "role-secret-1"}, {"sessionToken", "t"},
                 {"expiration", 4000000000000}}}});
}

TEST(AwsSignInLive, BothKindsAreInTheKeyringAndAStoppedDaemonChangesNothing) {
  testing::LoopbackServer server(live_aws_answer, {.tls = true, .dns_names = {kLiveSts, kLiveOidc, kLivePortal}});
  for (const char* host : {kLiveSts, kLiveOidc, kLivePortal}) testing::route_host(host, server);
  testing::StoreFixture fixture;
  AccountService service(fixture.shared(),
                         SecretStore(std::make_shared<Keychain>(platform::make_secret_service_backend())),
                         find_provider, [](std::string_view) -> std::optional<BuiltinClient> { return std::nullopt; },
                         keep_alive_client());

  auto keys = add_aws_keys(service, "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", false,
                           std::nullopt);
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(testing::secret_tool_lookup(kKeychainService, account_item_name(keys->id)),
            "{\"clientId\":\"aws-keys\",\"accessToken\":\"\",\"refreshToken\":null,"
            "\"expiresAtMs\":18446744073709551615,\"scope\":\"default\",\"account\":\"123456789012\","
            "\"refreshExpiresAtMs\":null,\"accountId\":\"123456789012\",\"accessKeyId\":\"AKIAIOSFODNN7EXAMPLE\","
            "\"secretAccessKey\":\"wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY\",\"startUrl\":\"\",\"ssoRegion\":\"\","
            "\"oidcClientId\":\"\",\"oidcClientSecret\":\"\",\"oidcClientExpiresAtMs\":0,\"roleName\":\"\","
            "\"session\":\"\"}");

  auto offer = aws_sso_start(
      service, [](std::string_view) -> std::expected<void, std::string> { return {}; },
      "https://acme.awsapps.com/start", "eu-west-1", std::nullopt);
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(aws_sso_wait(service));
  auto role = aws_sso_finish(service, "111122223333", "ReadOnly");
  ASSERT_TRUE(role) << role.error();
  const auto item = testing::secret_tool_lookup(kKeychainService, account_item_name(role->id));
  ASSERT_TRUE(item);
  const auto read = parse_aws_credential_text(*item);
  ASSERT_TRUE(read);
  EXPECT_EQ(*item, aws_credential_json(*read)) << "members in the stored order";
  EXPECT_TRUE(item->starts_with(
      "{\"clientId\":\"aws-sso\",\"accessToken\":\"portal-token-1\",\"refreshToken\":\"refresh-1\",\"expiresAtMs\":"));
  EXPECT_NE(item->find(",\"startUrl\":\"https://acme.awsapps.com/start\",\"ssoRegion\":\"eu-west-1\","
                       "\"oidcClientId\":\"oidc-client-1\",\"oidcClientSecret\":\"oidc-secret-1\","
                       "\"oidcClientExpiresAtMs\":2000000000000,\"roleName\":\"ReadOnly\",\"session\":\""),
            std::string::npos)
      << *item;

  // The token has 20 s left, so a reuse would renew it; with the daemon gone it
  // answers the keyring's sentence, sends nothing and changes no account.
  const auto before = list_accounts(service);
  ASSERT_TRUE(before);
  const auto sent_before = server.requests().size();
  testing::stop_secret_service();
  // A keychain of its own, so nothing read before answers for the daemon.
  AccountService cold(fixture.shared(), SecretStore(std::make_shared<Keychain>(platform::make_secret_service_backend())),
                      find_provider, [](std::string_view) -> std::optional<BuiltinClient> { return std::nullopt; },
                      keep_alive_client());
  auto reused = aws_sso_reuse(cold, "https://acme.awsapps.com/start", "eu-west-1");
  testing::restart_secret_service();
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error(), kSignInKeyringUnavailable);
  EXPECT_EQ(server.requests().size(), sent_before);
  const auto after = list_accounts(service);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), before->size());
  for (std::size_t i = 0; i < after->size(); ++i) {
    EXPECT_EQ((*after)[i].needs_relogin, (*before)[i].needs_relogin);
    EXPECT_EQ((*after)[i].updated_ms, (*before)[i].updated_ms);
  }
  EXPECT_EQ(testing::secret_tool_lookup(kKeychainService, account_item_name(role->id)), item);
  aws_sso_cancel(service);
  testing::clear_routes();
}

}  // namespace
}  // namespace vantrel
