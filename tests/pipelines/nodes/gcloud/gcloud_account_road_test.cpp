// The read-logs step through a real Google account: the accounts service
// renews the due token at Google's token endpoint and the step's one
// entries:list call reaches the Cloud Logging host with it.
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
#include "pipelines/nodes/deploy/deploy.hpp"
#include "pipelines/nodes/gcloud/gcloud.hpp"
#include "platform/keychain.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/logging_budget.hpp"
#include "support/store_fixture.hpp"

#include "gcloud_fake.hpp"

namespace vantrel {
namespace {

// Runs two Google Cloud steps with an account whose row sits in a test database and whose
// credential sits in a fake keyring. GoogleRoad wires these to an AccountService and to a host
// that signs each request through it, so a step's call passes through the real credential handling
// before it reaches a fake Google service. The expiry given to GoogleRoad, measured against
// kRoadNow, decides whether a token renewal comes first. The tests then compare what the fakes
// received and what stayed in the keyring.
constexpr std::uint64_t kRoadNow = 1'700'000'000'000;

// Node requests go out the way the program sends them: signed by the
// accounts service for the step's account.
class AccountRoadHost final : public PipelineHost {
 public:
  // The base class gets an unavailable pipelines store, so a step here can work only from its
  // settings and account.
  AccountRoadHost(std::shared_ptr<AccountService> accounts, Clock& clock)
      : PipelineHost(PipelinesStore::unavailable("no pipelines in this test"), clock),
        accounts_(std::move(accounts)) {}
  HttpAnswer send_request(std::string_view account, nodes::HttpRequest request) override {
    // Expiry is judged against the fixed kRoadNow, not the machine's time, which keeps the renewal
    // decision the same on every run.
    return send_account_request(request, *accounts_, account, kRoadNow);
  }

 private:
  std::shared_ptr<AccountService> accounts_;
};

// A Google account signed in through the accounts service and the keyring,
// its token good until `expires_at_ms`.
struct GoogleRoad {
  explicit GoogleRoad(std::uint64_t expires_at_ms) {
    // The endpoint hands out access-2 while the keyring starts with access-1, so the authorization
    // header shows which token a request carried.
    tokens.on("POST", "/token",
              testing::ServerReply{200, {{"Content-Type", "application/json"}},
                                   R"({"access_token":"access-2","expires_in":3600,"token_type":"Bearer"})"});
    // The row's id g, its provider and its client id have to agree with the keyring item and the
    // built-in client set up below, or the service couldn't join them into one account.
    EXPECT_TRUE(fixture.access().db().exec(
        "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, created_ms, "
        "updated_ms) VALUES ('g', 'google', 'sub-g', 'Ann', 'ann@example.com', '', 'connected', 'builtin-google', "
        "1, 1)"));
    backend->put(kKeychainService, account_item_name("g"),
                 oauth_credential_json(OAuthCredential{"builtin-google", "access-1", "refresh-1", expires_at_ms,
                                                       "scope-a", "ann@example.com", std::nullopt}));
    accounts = std::make_shared<AccountService>(
        fixture.shared(), SecretStore(std::make_shared<Keychain>(backend)), find_provider,
        [](std::string_view provider) -> std::optional<BuiltinClient> {
          // Only Google has a built-in client here; another provider gets none.
          if (provider == "google") return BuiltinClient{"builtin-google", "google-secret"};
          return std::nullopt;
        },
        keep_alive_client());
    // The callback keeps a pointer to this object, so a GoogleRoad has to stay where it was built.
    // The count lets a test show that no account change was announced.
    accounts->set_accounts_changed([this](const std::vector<Account>&) { ++account_events; });
    context.account = "g";
    context.host = std::make_shared<AccountRoadHost>(accounts, clock);
    context.attempt_ms = kRoadNow;
  }

  testing::FakeService tokens{"oauth2.googleapis.com"};
  testing::StoreFixture fixture;
  std::shared_ptr<testing::FakeSecretBackend> backend = std::make_shared<testing::FakeSecretBackend>();
  std::shared_ptr<AccountService> accounts;
  // Declared before context, so it is destroyed after it: the host in context was given this clock
  // by reference.
  testing::FakeClock clock{kRoadNow};
  RunContext context;
  int account_events = 0;
};

TEST(GcloudAccountRoad, ReadLogsCarriesTheRenewedTokenAndTheExactBody) {
  // Logging reads are counted per project across tests in the same process, so reads of p1 made
  // elsewhere could otherwise get this one refused.
  testing::fresh_logging_budget();
  testing::GcloudFake google;
  // One minute before kRoadNow, well inside the hour that the step asks for.
  google.entries.push_back({{"insertId", "i1"},
                            {"timestamp", nodes::iso_time_from_ms(static_cast<std::int64_t>(kRoadNow) - 60'000)},
                            {"severity", "ERROR"},
                            {"textPayload", "boom"}});
  // Expired a minute ago: the first request renews it.
  GoogleRoad road(kRoadNow - 60'000);
  RunContext& context = road.context;
  testing::FakeService& tokens = road.tokens;

  auto read = nodes::run_gcloud_read_logs(
      context, Json{{"project", "p1"}, {"service", "project"}, {"severity", "ERROR"}, {"max", 20}}, Json());
  ASSERT_TRUE(read) << read.error().message;
  const Json& out = std::get<StepOutput::Output>(read->result).value;
  EXPECT_EQ(out["count"], 1);
  EXPECT_EQ(out["entries"][0]["text"], "boom");

  // One renewal for the whole step: a second token request would mean the new token wasn't used.
  ASSERT_EQ(tokens.requests().size(), 1u);
  const auto sent = google.logging_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v2/entries:list");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer access-2");
  // kRoadNow is 22:13:20 UTC on that day, so the bound of 21:13:20 is one hour back. The max of 20
  // becomes pageSize, and the service "project" adds no resource clause.
  EXPECT_EQ(sent[0].body,
            R"({"filter":"severity>=ERROR AND timestamp>=\"2023-11-14T21:13:20.000Z\"","orderBy":"timestamp desc",)"
            R"("pageSize":20,"resourceNames":["projects/p1"]})");
}

// A Cloud Run service the account may not read is the account's to fix in
// the project: the sign-in and the keyring stay as they were.
TEST(GcloudAccountRoad, ACloudRunRefusalLeavesTheSignInAlone) {
  testing::GcloudFake google;
  google.run.on("GET", "/v2/projects/p1/locations/europe-west1/services/web",
                testing::ServerReply{403, {{"Content-Type", "application/json"}},
                                     R"({"error":{"code":403,"message":"Permission denied","status":"PERMISSION_DENIED"}})"});
  // Good for another hour, so no renewal is due and a token request could only come from the
  // handling of the 403.
  GoogleRoad road(kRoadNow + 3'600'000);
  // Taken before the step runs, to compare the stored credential as a whole afterwards.
  const auto item = road.backend->get(kKeychainService, account_item_name("g"));
  // The resource is split at the slash into location and service name, which gives the path routed
  // above.
  auto out = nodes::deploy_run(road.context, Json{{"project", "p1"}, {"resource", "europe-west1/web"}}, Json(),
                               nodes::cloudrun_deploy_source());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message,
            "Your account can't read this Cloud Run service. Give it the Cloud Run Viewer role (roles/run.viewer) in "
            "the project.");
  EXPECT_EQ(road.backend->get(kKeychainService, account_item_name("g")), item);
  EXPECT_FALSE(account_by_id(*road.accounts, "g").value_or(Account{}).needs_relogin);
  EXPECT_EQ(road.account_events, 0);
  EXPECT_TRUE(road.tokens.requests().empty());
}

}  // namespace
}  // namespace vantrel
