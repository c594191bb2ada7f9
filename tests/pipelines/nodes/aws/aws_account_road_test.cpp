// Every AWS step and trigger through the real account road to the python3
// AWS of aws_fake.py, which checks each signature with botocore: a clock 20
// minutes off, throttling and a refused key, and what each leaves behind; and
// AWS's own JavaScript clients on the same routes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/auth/account_requests.hpp"
#include "pipelines/auth/aws_sso.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/nodes/aws/aws.hpp"
#include "pipelines/nodes/aws/aws_fake_process.hpp"
#include "pipelines/nodes/containers/containers.hpp"
#include "pipelines/nodes/deploy/deploy.hpp"
#include "platform/keychain.hpp"
#include "support/child_process.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/loopback_server.hpp"
#include "support/service_routes.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

namespace vantrel {
namespace {
namespace aws_road_test {

// The one time, in milliseconds, at which requests go out in these tests. The fake's clock is set
// relative to it, and credential expiries are counted from it, so nothing depends on the real
// date.
constexpr std::uint64_t kRoadNow = 1'700'000'000'000;
using testing::AwsFakeProcess;

// A host on which only the requests are real: they go through the account service, while memory
// and trigger state are dropped. A trigger therefore starts with nothing remembered, and whatever
// it knows at its second check, such as how long to hold back, it has kept in its own object.
class RoadHost final : public PipelineHost {
 public:
  // The clock goes to the base by reference, so it has to outlive the host.
  RoadHost(std::shared_ptr<AccountService> accounts, Clock& clock)
      : PipelineHost(PipelinesStore::unavailable("no pipelines in this test"), clock), accounts_(std::move(accounts)) {}
  // The time passed on is kRoadNow even when a trigger is checked with a later one. A check at
  // kRoadNow + 30'000 thus still sends a request dated kRoadNow.
  HttpAnswer send_request(std::string_view account, nodes::HttpRequest request) override {
    return send_account_request(request, *accounts_, account, kRoadNow);
  }
  std::optional<std::string> memory_get(std::string_view) override { return std::nullopt; }
  void memory_put(std::string_view, std::string_view) override {}
  std::optional<std::string> trigger_state_get(std::string_view) override { return std::nullopt; }
  void trigger_state_put(std::string_view, const std::optional<std::string>&) override {}

 private:
  std::shared_ptr<AccountService> accounts_;
};

// One call of a node through the road: empty when it succeeded, else its failure.
using NodeCall = std::function<std::optional<nodes::StepError>(const std::string& account)>;

// Used both for the route and as the name in the portal's certificate, so TLS to it can succeed.
// Its region has to match the sso_region that add_sso stores.
constexpr char kPortal[] = "portal.sso.eu-west-1.amazonaws.com";
// The resource is a cluster and a service, the same pair that appears in the service revision ARNs
// below.
const Json kDeploySettings{{"region", "eu-west-1"}, {"resource", "prod/web"}};

// Joins the account service to two local servers: the shared fake AWS, and a small TLS portal that
// hands out role keys. A test stores a credential, tells the fake which key to accept and calls
// nodes with the account's id. It then looks at three things: the answer, the requests the fake
// saw, and whether the keychain item, the account or the notices changed.
class AwsNodeRoad : public ::testing::Test {
 protected:
  AwsNodeRoad()
      : portal_(
            [](const testing::ReceivedRequest&) {
              // The portal gives the same role keys whatever is asked. They have to equal those
              // add_sso gives the fake, or the signatures made with them would be refused. They
              // last an hour from kRoadNow, so they are still good when the nodes run.
              const Json role{{"roleCredentials",
                               {{"accessKeyId", "ASIAROLE"},
                                {"secretAccessKey", "secret-of-ASIAROLE"},
                                {"sessionToken", "token-of-ASIAROLE"},
                                {"expiration", kRoadNow + 3'600'000}}}};
              return testing::ServerReply{200, {{"Content-Type", "application/json"}}, write_json(role)};
            },
            {.tls = true, .dns_names = {kPortal}}) {
    testing::route_host(kPortal, portal_);
    fake_ = &AwsFakeProcess::shared();
    // A constructor can't stop a test with ASSERT, so it leaves service_ and host_ null here. Each
    // test has to begin by asserting that the fake is running, before it touches either.
    if (!fake_->running()) return;
    fake_->route_all();
    // The keychain sits on backend_, which lets a test read the stored item directly and compare
    // it before and after a call.
    service_ = std::make_shared<AccountService>(fixture_.shared(), SecretStore(std::make_shared<Keychain>(backend_)),
                                                find_provider, builtin_oauth_client, keep_alive_client());
    // Counts what the user would notice: changes to the account list, and desktop notices.
    // Failures that aren't the key's fault have to leave both at zero.
    service_->set_accounts_changed([this](const std::vector<Account>&) { ++accounts_events_; });
    service_->set_desktop_notice([this](std::string_view, std::string_view) { ++notices_; });
    host_ = std::make_shared<RoadHost>(service_, clock_);
    // The fake process is shared between tests, so a clock set by an earlier one is undone and the
    // requests it left are thrown away.
    fake_->clock(std::nullopt);
    fake_->take();
  }
  // Routes are global, not part of the fixture. They are cleared before portal_ is destroyed, so
  // that no later test is sent to a server that has gone.
  ~AwsNodeRoad() override { testing::clear_routes(); }

  // Writes both halves of an account: the row in the store and the secret in the keychain, under
  // one id. It doesn't tell the fake about the key; without known_key as well, the fake refuses
  // it, which the refused-key test relies on.
  void add_keys(std::string_view id, const std::string& key_id) {
    // A failed ASSERT returns from this helper only; the test that called it goes on.
    ASSERT_TRUE(fixture_.access().db().exec(fmt::format(
        "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, created_ms, "
        "updated_ms) VALUES ('{}', 'aws', 'sub-{}', 'Ann', 'ann@example.com', '', 'connected', '{}', 1, 1)",
        id, id, kAwsKeysKind)));
    AwsCredential c;
    c.core.client_id = kAwsKeysKind;
    c.access_key_id = key_id;
    // The same rule as in known_key, so the fake can work out the signature from the key id's own
    // secret.
    c.secret_access_key = "secret-of-" + key_id;
    backend_->put(kKeychainService, account_item_name(id), aws_credential_json(c));
  }
  // An IAM Identity Center sign-in whose role keys come from the portal.
  void add_sso(std::string_view id) {
    ASSERT_TRUE(fixture_.access().db().exec(fmt::format(
        "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, created_ms, "
        "updated_ms) VALUES ('{}', 'aws', 'sub-{}', 'Ann', 'ann@example.com', '', 'connected', '{}', 1, 1)",
        id, id, kAwsSsoKind)));
    // Holds no access key at all, only the portal sign-in. To sign anything, the service first has
    // to trade it for the ASIAROLE keys.
    AwsCredential c;
    c.core.client_id = kAwsSsoKind;
    c.core.access_token = "portal-token-1";
    c.core.refresh_token = "refresh-1";
    // An hour ahead of kRoadNow, so the token is still good and no refresh is needed before the
    // portal is asked.
    c.core.expires_at_ms = kRoadNow + 3'600'000;
    c.account_id = "111122223333";
    c.start_url = "https://acme.awsapps.com/start";
    c.sso_region = "eu-west-1";
    c.oidc_client_id = "oidc-client";
    c.oidc_client_secret = "oidc-secret";
    c.oidc_client_expires_at_ms = kRoadNow + 86'400'000;
    c.role_name = "ReadOnly";
    c.session = "s1";
    backend_->put(kKeychainService, account_item_name(id), aws_credential_json(c));
    Json keys = Json::object();
    keys["ASIAROLE"] = Json{{"secret", "secret-of-ASIAROLE"}, {"token", "token-of-ASIAROLE"}, {"expired", false}};
    fake_->keys(keys);
  }
  void known_key(const std::string& key_id) {
    Json keys = Json::object();
    // The null token marks a long-lived key, which is sent without a session token. It shows up
    // again as "AKIDNODES/null" among the signers.
    keys[key_id] = Json{{"secret", "secret-of-" + key_id}, {"token", nullptr}, {"expired", false}};
    fake_->keys(keys);
  }

  // Wraps a step so that it can be called with nothing but an account id. The operation and
  // settings are copied into the closure, as it is called after this function has returned.
  NodeCall run(nodes::RunOperation op, Json settings) {
    return [this, op, settings](const std::string& account) -> std::optional<nodes::StepError> {
      RunContext context;
      context.account = account;
      context.host = host_;
      context.attempt_ms = kRoadNow;
      auto out = op(context, settings, Json());
      if (out) return std::nullopt;
      return out.error();
    };
  }
  // The trigger is made anew inside the call, so each call is a first check and no back-off is
  // carried from one call to the next.
  NodeCall check(nodes::MakeTriggerOperation make, Json settings) {
    return [this, make, settings](const std::string& account) -> std::optional<nodes::StepError> {
      auto trigger = make(settings, TriggerContext{"p/n", account, host_});
      auto out = trigger->check(kRoadNow);
      if (out) return std::nullopt;
      return out.error();
    };
  }
  // Eighteen calls: five for logs and alarms, a run and a check for each of four health services,
  // two for ECR and three for ECS deployments. The clock test and the comparison with AWS's
  // clients both go through this list, so a node added here is covered by both. The names are more
  // than labels: the clock test picks out those that start with "ec2".
  std::vector<std::pair<std::string, NodeCall>> every_node() {
    const Json logs{{"region", "eu-west-1"}, {"logGroup", "/app/web"}, {"severity", "ERROR"}};
    auto health = [](std::string service) {
      return Json{{"region", "eu-west-1"}, {"service", service}, {"resource", "*"}};
    };
    std::vector<std::pair<std::string, NodeCall>> calls = {
        {"read logs", run(nodes::aws_read_logs_run, logs)},
        {"log sample", run(nodes::aws_log_trigger_run, logs)},
        {"new kind check", check(nodes::aws_new_error_kind_factory, logs)},
        {"alarm check", check(nodes::aws_alarm_trigger_factory, Json{{"region", "eu-west-1"}})},
        {"alarm run", run(nodes::aws_alarm_run, Json{{"region", "eu-west-1"}})},
    };
    for (std::string service : {"ec2", "rds", "lambda", "ecs"}) {
      calls.emplace_back(service + " health run", run(nodes::aws_health_run, health(service)));
      calls.emplace_back(service + " health check", check(nodes::aws_health_trigger_factory, health(service)));
    }
    const Json images{{"region", "eu-west-1"}, {"repository", "api"}, {"tags", "*"}};
    // Written out because make_image_watcher takes a source and a flag that check() has no place
    // for. The flag is false here and true for the tag sample below.
    calls.emplace_back("ecr image check", [this, images](const std::string& account) -> std::optional<nodes::StepError> {
      auto trigger = nodes::make_image_watcher(nodes::kEcrSource, false, images, TriggerContext{"p/i", account, host_});
      auto out = trigger->check(kRoadNow);
      if (out) return std::nullopt;
      return out.error();
    });
    const Json tag{{"region", "eu-west-1"}, {"repository", "api"}, {"tag", "prod"}};
    calls.emplace_back("ecr tag sample", [this, tag](const std::string& account) -> std::optional<nodes::StepError> {
      RunContext context;
      context.account = account;
      context.host = host_;
      context.attempt_ms = kRoadNow;
      auto out = nodes::image_sample_run(context, tag, Json(), nodes::kEcrSource, true);
      if (out) return std::nullopt;
      return out.error();
    });
    calls.emplace_back("ecs deploy run", [this](const std::string& account) -> std::optional<nodes::StepError> {
      RunContext context;
      context.account = account;
      context.host = host_;
      context.attempt_ms = kRoadNow;
      auto out = nodes::deploy_run(context, kDeploySettings, Json(), nodes::ecs_deploy_source());
      if (out) return std::nullopt;
      return out.error();
    });
    calls.emplace_back("ecs deploy check", [this](const std::string& account) -> std::optional<nodes::StepError> {
      auto watcher = nodes::make_deploy_watcher(nodes::ecs_deploy_source(), kDeploySettings,
                                                TriggerContext{"p/d", account, host_});
      auto out = watcher->check(kRoadNow);
      if (out) return std::nullopt;
      return out.error();
    });
    // A later check lists the deployments since the last one.
    calls.emplace_back("ecs deploy later", [this](const std::string& account) -> std::optional<nodes::StepError> {
      // With a current revision already in the scratch, fetch takes the path of a later check. The
      // deploy check above starts without one, so it doesn't reach that path.
      Json scratch{{"current", nodes::rev_to_json(nodes::Rev{"arn:aws:ecs:eu-west-1:111122223333:service-revision/prod/web/1",
                                                             "web:1", {}, {}, "", 100})}};
      auto out = nodes::ecs_deploy_source().fetch(*host_, account, kDeploySettings, kRoadNow, scratch);
      if (out) return std::nullopt;
      // fetch fails with an HTTP error, not a step error. Converting it lets the tests look at
      // message and retryable as they do for the other calls.
      return nodes::http_error_to_step_error(out.error());
    });
    return calls;
  }
  // An id the service doesn't know gives a default Account, not a failure, so this is only worth
  // asking about an id that was added.
  Account account(std::string_view id) { return account_by_id(*service_, id).value_or(Account{}); }

  // The order of the fields matters: service_ is built on fixture_ and backend_, and host_ is
  // given clock_ by reference. Members are destroyed from the last to the first, so both go before
  // what they use.
  testing::LoopbackServer portal_;
  AwsFakeProcess* fake_ = nullptr;
  testing::FakeClock clock_;
  testing::StoreFixture fixture_;
  std::shared_ptr<testing::FakeSecretBackend> backend_ = std::make_shared<testing::FakeSecretBackend>();
  std::shared_ptr<AccountService> service_;
  std::shared_ptr<RoadHost> host_;
  // Atomic so that the callbacks may count from any thread.
  std::atomic<int> accounts_events_{0};
  std::atomic<int> notices_{0};
};

TEST_F(AwsNodeRoad, AClockTwentyMinutesOffFailsEveryNodeAndKeepsTheKey) {
  ASSERT_TRUE(fake_->running()) << fake_->failure();
  known_key("AKIDNODES");
  add_keys("k1", "AKIDNODES");
  // Kept to compare with afterwards. A wrong clock says nothing about the key, so the stored item
  // has to come through unchanged.
  const auto item = backend_->get(kKeychainService, account_item_name("k1"));
  const std::string hint = " (is this computer's clock right?)";
  // The fake's clock runs 20 minutes ahead of the time the requests carry, which is more than it
  // accepts.
  fake_->clock(kRoadNow + 20 * 60'000);
  for (auto& [name, call] : every_node()) {
    SCOPED_TRACE(name);
    auto failed = call("k1");
    ASSERT_TRUE(failed);
    // Trying again with the same clock would fail the same way, so the failure isn't marked as
    // worth retrying.
    EXPECT_FALSE(failed->retryable);
    EXPECT_TRUE(failed->message.ends_with(hint)) << failed->message;
    // The services word this refusal differently, so only the hint is checked for all of them. The
    // full text is pinned down for EC2 alone.
    if (name.starts_with("ec2")) {
      EXPECT_EQ(failed->message, "Request has expired." + hint);
    }
  }
  EXPECT_EQ(backend_->get(kKeychainService, account_item_name("k1")), item);
  EXPECT_FALSE(account("k1").needs_relogin);
  EXPECT_EQ(accounts_events_, 0);
  EXPECT_EQ(notices_, 0);
  // The signatures were right, so the failures above came from the time and not from the signing.
  // take() also empties the list, so the sets collected below hold only the calls made after this.
  for (const auto& seen : fake_->take()) EXPECT_EQ(seen["signature"], "ok") << seen.dump();

  // The same key works at once when the clock is right, without signing in again: the failures
  // left nothing behind that blocks the account.
  fake_->clock(kRoadNow);
  for (auto& [name, call] : every_node()) {
    SCOPED_TRACE(name);
    // The message is read only if the expectation fails, which is when there is an error to read
    // it from.
    auto failed = call("k1");
    EXPECT_FALSE(failed) << failed->message;
  }
  add_sso("s1");
  for (auto& [name, call] : every_node()) {
    SCOPED_TRACE(name + " as the role");
    auto failed = call("s1");
    EXPECT_FALSE(failed) << failed->message;
  }
  std::set<std::string> actions;
  std::set<std::string> signers;
  for (const auto& seen : fake_->take()) {
    EXPECT_EQ(seen["signature"], "ok") << seen.dump();
    actions.insert(seen["service"].get<std::string>() + ":" + seen["action"].get<std::string>());
    // dump() keeps the two kinds of key apart: a null token gives null, a session token comes out
    // in quotes. A token field that is absent would give "" and so not pass for null.
    signers.insert(seen["keyId"].get<std::string>() + "/" + seen.value("token", Json("")).dump());
  }
  // Exactly two signers over both rounds: the stored key, and the role's key together with its
  // session token.
  EXPECT_EQ(signers, (std::set<std::string>{"AKIDNODES/null", "ASIAROLE/\"token-of-ASIAROLE\""}));
  // An exact set, so a node that begins to call another action has to be added here. There is no
  // STS call in it: the key is only looked into after a refusal.
  EXPECT_EQ(actions, (std::set<std::string>{"logs:FilterLogEvents", "monitoring:DescribeAlarmHistory",
                                            "monitoring:DescribeAlarms", "ec2:DescribeInstances",
                                            "ec2:DescribeInstanceStatus", "rds:DescribeDBInstances",
                                            "lambda:ListFunctions", "ecs:ListClusters", "ecs:ListServices",
                                            "ecs:ListTasks", "ecs:DescribeTasks", "ecr:DescribeImages",

                                            "ecs:DescribeServices",
                                            "ecs:DescribeServiceDeployments", "ecs:ListServiceDeployments",
                                            "ecs:DescribeServiceRevisions"}));
}

TEST_F(AwsNodeRoad, ThrottlingBacksOffAndARefusedKeyRetiresOnce) {
  ASSERT_TRUE(fake_->running()) << fake_->failure();
  known_key("AKIDNODES");
  add_keys("k1", "AKIDNODES");
  const Json logs{{"region", "eu-west-1"}, {"logGroup", "/app/web"}};
  // Answers one request with this failure; later ones are answered normally again.
  fake_->fail({{{"status", 400}, {"code", "ThrottlingException"}, {"message", "Rate exceeded"}}});
  auto trigger = nodes::aws_new_error_kind_factory(logs, TriggerContext{"p/n", "k1", host_});
  auto slow = trigger->check(kRoadNow);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "CloudWatch Logs asked Vantrel to slow down: Rate exceeded");
  EXPECT_EQ(slow.error().wait, 30'000u);
  // At 29 seconds the trigger refuses by itself: the fake still counts one request in all. At 30
  // seconds, the exact end of the wait, it asks again and succeeds.
  EXPECT_FALSE(trigger->check(kRoadNow + 29'000));
  EXPECT_EQ(fake_->take().size(), 1u);
  EXPECT_TRUE(trigger->check(kRoadNow + 30'000));

  // The deploy watcher holds itself and tells the scheduler when to come back.
  fake_->take();
  fake_->fail({{{"status", 400}, {"code", "ThrottlingException"}, {"message", "Rate exceeded"}}});
  auto deploys = nodes::make_deploy_watcher(nodes::ecs_deploy_source(), kDeploySettings,
                                            TriggerContext{"p/d", "k1", host_});
  auto held = deploys->check(kRoadNow);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "Amazon ECS asked Vantrel to slow down: Rate exceeded");
  // The wait is given here as a point in time, where the log trigger's error carries a length:
  // 30'000 from kRoadNow. A check that succeeds clears it again, as the last line of this part
  // shows.
  EXPECT_EQ(deploys->wait_until(), kRoadNow + 30'000);
  EXPECT_FALSE(deploys->check(kRoadNow + 29'000));
  EXPECT_EQ(fake_->take().size(), 1u);
  EXPECT_TRUE(deploys->check(kRoadNow + 30'000));
  EXPECT_EQ(deploys->wait_until(), std::nullopt);

  // EC2 signals the same thing with another status and another code, and both have to be taken as
  // a request to slow down.
  fake_->fail({{{"status", 503}, {"code", "RequestLimitExceeded"}, {"message", "Request limit exceeded."}}});
  auto health = nodes::aws_health_trigger_factory(Json{{"region", "eu-west-1"}, {"service", "ec2"}},
                                                  TriggerContext{"p/h", "k1", host_});
  auto ec2 = health->check(kRoadNow);
  ASSERT_FALSE(ec2);
  EXPECT_EQ(ec2.error().message, "AWS asked Vantrel to slow down: Request limit exceeded.");
  // Being throttled, three times by now, doesn't cost the account its key.
  EXPECT_TRUE(backend_->get(kKeychainService, account_item_name("k1")));
  EXPECT_EQ(accounts_events_, 0);

  // This key was never made known to the fake, so it is really refused. The first failure deletes
  // the keychain item and marks the account as needing a new sign-in.
  add_keys("gone", "AKIDUNKNOWN");
  auto first = run(nodes::aws_read_logs_run, logs)("gone");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message, kAwsKeyRefused);
  EXPECT_FALSE(backend_->get(kKeychainService, account_item_name("gone")));
  EXPECT_TRUE(account("gone").needs_relogin);
  // How many events one retirement causes is left open, as long as there is at least one. What
  // counts is that the second call, which fails too, adds neither an event nor a notice.
  const int events = accounts_events_;
  EXPECT_GE(events, 1);
  const int notices = notices_;
  EXPECT_TRUE(run(nodes::aws_read_logs_run, logs)("gone"));
  EXPECT_EQ(accounts_events_, events);
  EXPECT_EQ(notices_, notices);
}

// A policy without ecs:ListServiceDeployments is the account's to fix: the
// key, the account and its notices stay as they were.
TEST_F(AwsNodeRoad, ADeniedDeploymentListLeavesTheKeyAlone) {
  ASSERT_TRUE(fake_->running()) << fake_->failure();
  known_key("AKIDNODES");
  add_keys("k1", "AKIDNODES");
  const auto item = backend_->get(kKeychainService, account_item_name("k1"));
  const std::string denied =
      "User: arn:aws:iam::111122223333:user/ann is not authorized to perform: ecs:ListServiceDeployments";
  fake_->fail({{{"status", 400}, {"code", "AccessDeniedException"}, {"message", denied}}});
  Json scratch{{"current", nodes::rev_to_json(nodes::Rev{"arn:aws:ecs:eu-west-1:111122223333:service-revision/prod/web/1",
                                                         "web:1", {}, {}, "", 100})}};
  // fetch may write to scratch, so a copy is taken first. After a failure it has to be unchanged,
  // or the next check would start from a different revision.
  const Json before = scratch;
  auto out = nodes::ecs_deploy_source().fetch(*host_, "k1", kDeploySettings, kRoadNow, scratch);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message.find("ecs:ListServiceDeployments"), std::string::npos) << out.error().message;
  EXPECT_EQ(scratch, before);
  EXPECT_EQ(backend_->get(kKeychainService, account_item_name("k1")), item);
  EXPECT_FALSE(account("k1").needs_relogin);
  EXPECT_EQ(accounts_events_, 0);
  EXPECT_EQ(notices_, 0);
}

// A region the account hasn't switched on refuses every key ("the security
// token is invalid"), as a signature refused on the way does: STS still takes
// the key, so the key, the account and its notices stay, and the step says
// what AWS said.
TEST_F(AwsNodeRoad, AKeyOneServiceRefusesButStsTakesIsKept) {
  ASSERT_TRUE(fake_->running()) << fake_->failure();
  known_key("AKIDNODES");
  add_keys("k1", "AKIDNODES");
  const auto item = backend_->get(kKeychainService, account_item_name("k1"));
  const Json logs{{"region", "eu-west-1"}, {"logGroup", "/app/web"}};
  struct Case {
    // The code the fake sends, and the whole message the step should end with. Only the signature
    // refusal is expected to carry the clock hint.
    const char* code;
    std::string message;
  };
  for (const Case& c : {Case{"UnrecognizedClientException", "The security token included in the request is invalid."},
                        Case{"SignatureDoesNotMatch", "The request signature we calculated does not match the "
                                                      "signature you provided. (is this computer's clock right?)"}}) {
    SCOPED_TRACE(c.code);
    fake_->take();
    // AWS doesn't send the hint, so it is cut off to get what the fake should say. In the first
    // case find() gives npos, and substr then keeps the whole message.
    const std::string said = c.message.substr(0, c.message.find(" (is this"));
    fake_->fail({{{"status", 400}, {"code", c.code}, {"message", said}}});
    auto out = run(nodes::aws_read_logs_run, logs)("k1");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->message, c.message);
    std::vector<std::string> asked;
    for (const auto& seen : fake_->take()) asked.push_back(seen.value("service", ""));
    // Logs refuses, STS is asked once about the key and takes it, and Logs isn't tried again. The
    // failure was meant for one request, so STS answers normally.
    EXPECT_EQ(asked, (std::vector<std::string>{"logs", "sts"}));
    EXPECT_EQ(backend_->get(kKeychainService, account_item_name("k1")), item);
    EXPECT_FALSE(account("k1").needs_relogin);
    EXPECT_EQ(accounts_events_, 0);
    EXPECT_EQ(notices_, 0);
  }
}

// The shape of each request the fake read. AWS takes the function list with or
// without its closing slash, and a form with or without its charset.
std::set<std::string> aws_request_shapes(const std::vector<Json>& seen) {
  std::set<std::string> shapes;
  for (const auto& request : seen) {
    std::string path = request.value("path", "");
    // The length test keeps a bare "/" from becoming an empty path.
    if (path.size() > 1 && path.ends_with('/')) path.pop_back();
    std::string media = request.value("contentType", "");
    // "application/json; charset=utf-8" becomes "application/json". Without a semicolon find()
    // gives npos, and the whole value stays.
    media = media.substr(0, media.find(';'));
    // A field the request lacks goes in as empty text, so a missing target or version is still
    // part of the shape. As this is a set, repeats and order don't count.
    shapes.insert(fmt::format("{} {} {} {} {} {}", request.value("service", ""), request.value("method", ""), path,
                              request.value("target", ""), request.value("version", ""), media));
  }
  return shapes;
}

// AWS's own clients, on every route the nodes use: botocore accepts their
// signatures, they read every answer, and they send what the nodes send.
// ECR's client asks for the tagged images and then one tag, as the image
// trigger and the tag-moved sample do.
TEST_F(AwsNodeRoad, AwsOwnClientsReadTheFakeAndSendWhatTheNodesSend) {
  ASSERT_TRUE(fake_->running()) << fake_->failure();
  const auto peer = std::filesystem::path(VANTREL_TESTS_DIR) / "aws_js" / "call_every_route.mjs";
  // The clients come from node_modules, so a missing install is reported as that and not as a
  // failed comparison later.
  ASSERT_TRUE(std::filesystem::exists(peer.parent_path() / "node_modules")) << "run scripts/bootstrap";
  known_key("AKIDNODES");
  add_keys("k1", "AKIDNODES");
  for (auto& [name, call] : every_node()) {
    SCOPED_TRACE(name);
    auto failed = call("k1");
    // Stops at the first failure: a node that broke off early would leave routes out of the set
    // the clients are compared with.
    ASSERT_FALSE(failed) << failed->message;
  }
  // Taken before the clients run, as both sides' requests collect in the same fake.
  const auto ours = aws_request_shapes(fake_->take());

  known_key("AKIDPEER");
  testing::TempDir dir;
  const auto ca = dir.path() / "ca.pem";
  // The stream is a temporary and closes at the end of this statement, so the certificate is
  // completely written before node reads it.
  std::ofstream(ca) << fake_->ca_pem();
  // Error output is joined to the normal output, so that when the parsing below fails, the message
  // shows what node complained about.
  const auto printed = testing::run_peer(fmt::format("node '{}' {} '{}' AKIDPEER secret-of-AKIDPEER 2>&1",
                                                        peer.string(), fake_->port(), ca.string()));
  ASSERT_TRUE(printed) << printed.error();
  // Takes the last line only, so warnings printed earlier do no harm. The search starts before the
  // closing newline: from "note\n{}\n" it finds the first break and keeps "{}\n". With no earlier
  // break, npos + 1 is 0 and the whole text is kept.
  const std::string last = printed->substr(printed->find_last_of('\n', printed->size() - 2) + 1);
  auto parsed = parse_json(last);
  ASSERT_TRUE(parsed) << *printed;
  // Expected twice below, once from the list of tagged images and once from the request for one
  // tag.
  const Json image = Json::array({"sha256:" + std::string(64, 'a'), Json::array({"v1", "prod"}), 52428800, true});
  // The arrays of pairs are spelled out with Json::array, since nlohmann reads a braced list of
  // string-first pairs as an object: {{"cpu", true}} would become {"cpu": true}.
  EXPECT_EQ(*parsed, (Json{{"events", {"ERROR boom"}},
                           {"history", Json::array({Json::array({"cpu", true})})},
                           {"alarms", Json::array({Json::array({"cpu", "ALARM"})})},
                           {"instance", {"i-0abc", "stopped", "Server.InternalError", "web"}},
                           {"statuses", 0},
                           {"databases", {"db1"}},
                           {"functions", {"api"}},
                           {"clusters", {"arn:aws:ecs:eu-west-1:111122223333:cluster/prod"}},
                           {"services", {"arn:aws:ecs:eu-west-1:111122223333:service/prod/web"}},
                           {"tasks", Json::array({Json::array({"TaskFailedToStart", true})})},
                           {"images", Json::array({image, image})},

                           {"deployments", Json::array({Json::array({"SUCCESSFUL", true})})},
                           {"revisions", Json::array({Json::array(
                                             {"arn:aws:ecs:eu-west-1:111122223333:task-definition/web:2", 71})})}}));
  const auto theirs = fake_->take();
  // Looked at before the shapes, as a client whose signature was refused wouldn't show that the
  // fake checks signatures properly.
  for (const auto& seen : theirs) EXPECT_EQ(seen["signature"], "ok") << seen.dump();
  // Equal in both directions: a route that only the nodes use fails this, and so does one that
  // only the clients use.
  EXPECT_EQ(aws_request_shapes(theirs), ours);
}

}  // namespace aws_road_test
}  // namespace
}  // namespace vantrel
