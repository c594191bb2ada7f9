// The read-logs step through a real Microsoft account: the accounts service
// gets each directory's token at Microsoft's token endpoint, Resource Manager
// and the Log Analytics query service see only the token, never the
// directory header.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "net/http_client.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/auth/account_requests.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/azure/azure.hpp"
#include "pipelines/nodes/deploy/deploy.hpp"
#include "platform/keychain.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/store_fixture.hpp"
#include "support/workspace_caches.hpp"

#include "azure_fake.hpp"

namespace vantrel {
namespace {

// Runs Azure read and deploy steps through the real account service, with the token endpoint,
// Resource Manager and the query service replaced by local fakes. A step's request goes to
// AzureRoadHost, which passes it to send_account_request; that gets a token for the directory and
// resource in question and attaches it. The token endpoint builds each token from the directory
// and the resource, so the authorization header a fake receives tells which token was chosen. The
// one fixed time is shared by the host, the fake clock, the stored credential and the run context.
constexpr std::uint64_t kAzureRoadNow = 1'700'000'000'000;

// Replaces only the sending of requests, so that they pass through the account service. The base
// class gets an unavailable store because these steps run without any saved pipeline.
class AzureRoadHost final : public PipelineHost {
 public:
  AzureRoadHost(std::shared_ptr<AccountService> accounts, Clock& clock)
      : PipelineHost(PipelinesStore::unavailable("no pipelines in this test"), clock),
        accounts_(std::move(accounts)) {}
  HttpAnswer send_request(std::string_view account, nodes::HttpRequest request) override {
    // Uses the fixed time and not the system clock, so the stored credential, which runs out an
    // hour after it, always counts as current.
    return send_account_request(request, *accounts_, account, kAzureRoadNow);
  }

 private:
  std::shared_ptr<AccountService> accounts_;
};

// A token per directory and resource: "<directory>-arm" or "<directory>-logs".
testing::ServerReply directory_token(const testing::ReceivedRequest& request) {
  // The target starts with a slash, and the directory runs up to the next one: in
  // /t1/oauth2/v2.0/token that slash is at index 3, so two characters from index 1 give t1.
  const std::string directory = request.target.substr(1, request.target.find('/', 1) - 1);
  // The form body names the resource the token is for; a request that doesn't mention loganalytics
  // is answered with a Resource Manager token.
  const bool logs = request.body.find("loganalytics") != std::string::npos;
  return testing::ServerReply{200,
                              {{"Content-Type", "application/json"}},
                              Json{{"access_token", directory + (logs ? "-logs" : "-arm")},
                                   {"expires_in", 3600},
                                   {"token_type", "Bearer"}}
                                  .dump()};
}

// A Microsoft account signed in through the accounts service and the keyring.
struct AzureRoad {
  AzureRoad() {
    // Only these two directories have a token route. organizations is the one used when a
    // subscription names no directory.
    for (const char* directory : {"t1", "organizations"}) {
      login.on("POST", std::string("/") + directory + "/oauth2/v2.0/token", directory_token);
    }
    // The row, the keychain item and the context must agree on the id ms, and the row, the
    // credential and the built-in client on builtin-ms, because the account service joins them by
    // these values.
    EXPECT_TRUE(fixture.access().db().exec(
        "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, created_ms, "
        "updated_ms) VALUES ('ms', 'microsoft', 'sub-ms', 'Ann', 'ann@example.com', '', 'connected', 'builtin-ms', "
        "1, 1)"));
    // access-1 is still valid for an hour, yet the tests expect the tokens from the endpoint. A
    // request that carried access-1 would show that the directory was ignored.
    backend->put(kKeychainService, account_item_name("ms"),
                 oauth_credential_json(OAuthCredential{"builtin-ms", "access-1", "refresh-1",
                                                       kAzureRoadNow + 3'600'000, "scope-a", "ann@example.com",
                                                       std::nullopt}));
    accounts = std::make_shared<AccountService>(
        fixture.shared(), SecretStore(std::make_shared<Keychain>(backend)), find_provider,
        [](std::string_view provider) -> std::optional<BuiltinClient> {
          if (provider == "microsoft") return BuiltinClient{"builtin-ms", ""};
          return std::nullopt;
        },
        keep_alive_client());
    context.account = "ms";
    context.host = std::make_shared<AzureRoadHost>(accounts, clock);
    context.attempt_ms = kAzureRoadNow;
  }

  testing::FakeService login{"login.microsoftonline.com"};
  testing::StoreFixture fixture;
  std::shared_ptr<testing::FakeSecretBackend> backend = std::make_shared<testing::FakeSecretBackend>();
  std::shared_ptr<AccountService> accounts;
  // Declared before context, and so destroyed after it: the host that context holds was given a
  // reference to this clock.
  testing::FakeClock clock{kAzureRoadNow};
  RunContext context;
};

TEST(AzureAccountRoad, RequestsCarryTheNamedDirectorysTokenAndNeverTheHeader) {
  testing::AzureFake azure;
  // One row as the query service would return it, dated a minute before the fixed time so that it
  // falls within the period read.
  azure.rows.push_back({{"FxTime", nodes::iso_time_from_ms(static_cast<std::int64_t>(kAzureRoadNow) - 60'000)},
                        {"FxArrived", nodes::iso_time_from_ms(static_cast<std::int64_t>(kAzureRoadNow) - 59'000)},
                        {"FxId", "l1"},
                        {"FxResource", "/subscriptions/sub-1/resourceGroups/rg1/providers/Microsoft.Web/sites/shop"},
                        {"FxName", "shop"},
                        {"FxTable", "AppTraces"},
                        {"FxLevel", "ERROR"},
                        {"FxText", "boom"}});
  AzureRoad road;
  RunContext& context = road.context;

  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"t1/sub-1", "Bearer t1-arm", "Bearer t1-logs"},
      {"sub-1", "Bearer organizations-arm", "Bearer organizations-logs"},
  };
  for (const auto& [subscription, arm_token, logs_token] : cases) {
    SCOPED_TRACE(subscription);
    // Without this the second case would find the workspace and its tables remembered from the
    // first, and the count of five Resource Manager requests would not hold.
    testing::fresh_workspace_caches();
    // The fakes keep their requests across both cases, so the checks below look only at what was
    // added since these counts.
    const std::size_t arm_before = azure.arm.requests().size();
    const std::size_t logs_before = azure.logs.requests().size();
    const Json settings{{"subscription", subscription}, {"resourceGroup", "*"}, {"service", "web"},
                        {"resource", "*"},              {"workspace", testing::kAzWorkspace}};
    auto read = nodes::azure_read_logs_run(context, settings, Json());
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(std::get<StepOutput::Output>(read->result).value["count"], 1);

    const auto arm = azure.arm.requests();
    ASSERT_EQ(arm.size(), arm_before + 5);  // the workspace and the four tables of apps
    for (std::size_t i = arm_before; i < arm.size(); ++i) {
      EXPECT_EQ(arm[i].header("authorization"), arm_token) << arm[i].target;
      EXPECT_EQ(arm[i].header("x-vantrel-tenant"), std::nullopt);
    }
    const auto logs = azure.logs.requests();
    ASSERT_EQ(logs.size(), logs_before + 1);
    // The same step needs two tokens, since the query service is a different resource from
    // Resource Manager. The directory part must be the same in both.
    EXPECT_EQ(logs.back().header("authorization"), logs_token);
    EXPECT_EQ(logs.back().header("x-vantrel-tenant"), std::nullopt);
  }
}

// The Container Apps deploy watcher names the app's directory; Resource
// Manager sees that directory's token and never the header.
TEST(AzureAccountRoad, DeployWatcherReadsTheAppWithItsDirectorysToken) {
  testing::AzureFake azure;
  // The app's path holds the subscription but not the directory; t1 comes only from the
  // subscription setting passed to the run.
  const std::string app = "/subscriptions/sub-1/resourceGroups/rg1/providers/Microsoft.App/containerApps/shop";
  auto reply = [](const Json& body) {
    return testing::ServerReply{200, {{"Content-Type", "application/json"}}, body.dump()};
  };
  azure.arm.on("GET", app, reply(Json{{"properties", {{"latestReadyRevisionName", "shop--r1"}}}}));
  // The image is read from the revision that the app's own reply names as latest and ready, hence
  // the two requests counted below.
  azure.arm.on("GET", app + "/revisions/shop--r1",
               reply(Json{{"properties", {{"template", {{"containers", {{{"name", "shop"}, {"image", "shop:v1"}}}}}}}}}));
  AzureRoad road;
  auto out = nodes::deploy_run(road.context, Json{{"subscription", "t1/sub-1"}, {"resource", app}}, Json(),
                               nodes::aca_deploy_source());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(std::get<StepOutput::Output>(out->result).value["text"], "shop on Container Apps: now shop:v1");
  const auto arm = azure.arm.requests();
  ASSERT_EQ(arm.size(), 2u);
  for (const auto& request : arm) {
    EXPECT_EQ(request.header("authorization"), "Bearer t1-arm") << request.target;
    EXPECT_EQ(request.header("x-vantrel-tenant"), std::nullopt);
  }
}

// Resource Manager's AuthorizationFailed asks for a role on the app; the
// sign-in stays as it was.
TEST(AzureAccountRoad, ARefusedAppLeavesTheSignInAlone) {
  testing::AzureFake azure;
  const std::string app = "/subscriptions/sub-1/resourceGroups/rg1/providers/Microsoft.App/containerApps/shop";
  // The refusal comes from Resource Manager after a token was granted, so it concerns rights on
  // the app and not the sign-in.
  azure.arm.on("GET", app,
               testing::ServerReply{403, {{"Content-Type", "application/json"}},
                                    R"({"error":{"code":"AuthorizationFailed","message":"no access"}})"});
  AzureRoad road;
  auto out = nodes::deploy_run(road.context, Json{{"subscription", "t1/sub-1"}, {"resource", app}}, Json(),
                               nodes::aca_deploy_source());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, nodes::kArmRole);
  // Treating this 403 as an expired sign-in would ask the user to sign in again, which can't grant
  // a missing role. The account must stay unmarked and its credential must remain in the keychain.
  EXPECT_FALSE(account_by_id(*road.accounts, "ms").value_or(Account{}).needs_relogin);
  EXPECT_TRUE(road.backend->get(kKeychainService, account_item_name("ms")));
}

}  // namespace
}  // namespace vantrel
