/*
 * Runs AWS accounts from a node's request to the signed call, with fake servers in place of AWS. A
 * test adds an account, sets what the servers will answer and sends a request through
 * AccountService. Access keys sign directly; an IAM Identity Center sign-in is renewed if due,
 * then traded at the portal for role keys, which are cached and sign the request. The tests
 * compare what the servers received with what is left in the store, the keychain and the notices.
 * Time is passed in with each request, so expiry needs no waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/auth/account_requests.hpp"
#include "pipelines/auth/aws_sso.hpp"
#include "pipelines/auth/token_refresh.hpp"
#include "pipelines/nodes/aws/aws_fake_process.hpp"
#include "platform/keychain.hpp"
#include "support/child_process.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/loopback_server.hpp"
#include "support/service_routes.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

namespace vantrel {
namespace {
namespace aws_accounts_test {

using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::ServerReply;

// In UTC this is 2023-11-14 22:13:20, the 20231114T221320Z quoted by the signature sentences
// below.
constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr char kPortal[] = "portal.sso.eu-west-1.amazonaws.com";
constexpr char kOidc[] = "oidc.eu-west-1.amazonaws.com";
constexpr char kLogsUrl[] = "https://logs.eu-west-1.amazonaws.com/";
constexpr char kEc2[] = "ec2.eu-west-1.amazonaws.com";
constexpr char kRds[] = "rds.eu-west-1.amazonaws.com";

using testing::AwsFakeProcess;

ServerReply json_reply(int status, Json body, testing::HeaderPairs headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return ServerReply{status, std::move(headers), write_json(body)};
}

// Secret and token are built from the key id just as in fake_key, so keys handed out by the portal
// verify on the fake under the same id. Passing std::nullopt leaves the expiration member out
// instead of writing null.
Json role_keys(std::string key_id, std::optional<std::uint64_t> expiration = kNow + 3'600'000) {
  Json role = {{"accessKeyId", key_id}, {"secretAccessKey", "secret-of-" + key_id}, {"sessionToken", "token-of-" + key_id}};
  if (expiration) role["expiration"] = *expiration;
  return {{"roleCredentials", role}};
}

// A key the python fake accepts: role keys carry their session token.
Json fake_key(const std::string& key_id, bool expired = false) {
  // AKIDKEYS gets a null token, ASIAROLE1 gets token-of-ASIAROLE1.
  const bool role = key_id.starts_with("ASIA");
  return {{key_id,
           {{"secret", "secret-of-" + key_id}, {"token", role ? Json("token-of-" + key_id) : Json()},
            {"expired", expired}}}};
}

// Real store, fake keychain, the IAM Identity Center portal and OIDC endpoint
// on a loopback TLS server, STS and Logs on the python fake.
class AwsAccounts : public ::testing::Test {
 protected:
  // One TLS server plays both hosts, so it is given both DNS names, and answer tells them apart by
  // the Host header.
  AwsAccounts()
      : sso_([this](const ReceivedRequest& request) { return answer(request); },
             {.tls = true, .dns_names = {kPortal, kOidc}}) {
    testing::route_host(kPortal, sso_);
    testing::route_host(kOidc, sso_);
    service_ = std::make_shared<AccountService>(fixture_.shared(), SecretStore(std::make_shared<Keychain>(backend_)),
                                                find_provider, builtin_oauth_client, keep_alive_client());
    service_->set_accounts_changed([this](const std::vector<Account>&) { ++accounts_events_; });
    service_->set_desktop_notice([this](std::string_view title, std::string_view body) {
      std::lock_guard lock(mutex_);
      notices_.push_back(std::string(title) + "|" + std::string(body));
    });
  }
  // The routes live outside the fixture and point at sso_. A destructor body runs before the
  // members are destroyed, so they are gone before the server is.
  ~AwsAccounts() override { testing::clear_routes(); }

  // The process is shared, so a test that needs it starts here: the routes are set again after the
  // last fixture cleared them, a clock set by an earlier test is undone, and requests already
  // recorded are dropped, which would otherwise spoil the counts. If the process isn't running,
  // the exception ends the test with the reason.
  AwsFakeProcess& fake() {
    AwsFakeProcess& fake = AwsFakeProcess::shared();
    if (!fake.running()) throw std::runtime_error(fake.failure());
    fake.route_all();
    fake.clock(std::nullopt);
    fake.take();
    return fake;
  }

  // Shares replies_ with the test, hence the lock. With {A, B} set, the first request gets A and
  // later ones get B, because a list is never emptied here. A host without replies gets a 500 that
  // says so.
  ServerReply answer(const ReceivedRequest& request) {
    std::lock_guard lock(mutex_);
    auto& list = replies_[request.header("host").value_or("")];
    if (list.empty()) return json_reply(500, {{"message", "no reply set"}});
    ServerReply reply = list.front();
    if (list.size() > 1) list.erase(list.begin());
    return reply;
  }
  // Answers in turn; the last one keeps answering.
  void replies(const std::string& host, std::vector<ServerReply> list) {
    std::lock_guard lock(mutex_);
    replies_[host] = std::move(list);
  }
  // Nothing here empties the server's record, so counts run from the start of the test, and a loop
  // has to subtract the count it took before its step.
  std::vector<ReceivedRequest> sent_to(std::string_view host) const {
    std::vector<ReceivedRequest> out;
    for (auto& r : sso_.requests()) {
      if (r.header("host") == host) out.push_back(r);
    }
    return out;
  }

  // Makes both halves of an account: the row that lists it and the keychain item that holds its
  // secrets. ASSERT_TRUE leaves only this helper, so after a failed insert the test goes on
  // without the keychain item.
  void add_account(std::string_view id, std::string_view client_id, const AwsCredential& credential,
                   std::string_view name = "Ann") {
    ASSERT_TRUE(fixture_.access().db().exec(fmt::format(
        "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, created_ms, "
        "updated_ms) VALUES ('{}', 'aws', 'sub-{}', '{}', 'ann@example.com', '', 'connected', '{}', 1, 1)",
        id, id, name, client_id)));
    backend_->put(kKeychainService, account_item_name(id), aws_credential_json(credential));
  }
  // The secret follows the pattern in fake_key, so the signature fits once the fake knows the same
  // id. A test that wants a refused key just doesn't tell the fake about it.
  void add_keys(std::string_view id, std::string key_id) {
    AwsCredential c;
    c.core.client_id = kAwsKeysKind;
    c.access_key_id = key_id;
    c.secret_access_key = "secret-of-" + key_id;
    add_account(id, kAwsKeysKind, c);
  }
  // A sign-in holds no AWS keys, only a portal token to trade for role keys and a refresh token to
  // renew it. Accounts with the same session share one sign-in, so renewing or ending it reaches
  // each of them. By default the token has an hour left at kNow.
  static AwsCredential sso_credential(std::string session = "s1", std::uint64_t expires_at_ms = kNow + 3'600'000) {
    AwsCredential c;
    c.core.client_id = kAwsSsoKind;
    c.core.access_token = "portal-token-1";
    c.core.refresh_token = "refresh-1";
    c.core.expires_at_ms = expires_at_ms;
    c.account_id = "111122223333";
    c.start_url = "https://acme.awsapps.com/start";
    c.sso_region = "eu-west-1";
    c.oidc_client_id = "oidc-client";
    c.oidc_client_secret = "oidc-secret";
    c.oidc_client_expires_at_ms = kNow + 86'400'000;
    c.role_name = "ReadOnly";
    c.session = std::move(session);
    return c;
  }
  void add_sso(std::string_view id, const AwsCredential& credential) { add_account(id, kAwsSsoKind, credential); }

  // Passing now in lets a test stand exactly on an expiry limit and gives signatures a fixed time.
  HttpAnswer send(std::string_view account, const nodes::HttpRequest& request, std::uint64_t now = kNow) {
    return send_account_request(request, *service_, account, now);
  }
  static nodes::HttpRequest describe_log_groups() {
    nodes::HttpRequest r;
    r.method = "POST";
    r.url = kLogsUrl;
    r.headers = {{"X-Amz-Target", "Logs_20140328.DescribeLogGroups"},
                 {"Content-Type", "application/x-amz-json-1.1"}};
    r.body = nodes::JsonBody{Json::object()};
    return r;
  }
  static nodes::HttpRequest caller_identity() {
    nodes::HttpRequest r;
    r.method = "POST";
    r.url = "https://sts.us-east-1.amazonaws.com/";
    r.body = nodes::FormBody{{{"Action", "GetCallerIdentity"}, {"Version", "2011-06-15"}}};
    return r;
  }
  // The query APIs: an action and a version in a form body, XML answers.
  static nodes::HttpRequest query_call(std::string host, std::string action, std::string version) {
    nodes::HttpRequest r;
    r.method = "POST";
    r.url = "https://" + host + "/";
    r.body = nodes::FormBody{{{"Action", std::move(action)}, {"Version", std::move(version)}}};
    return r;
  }
  static nodes::HttpRequest describe_instances() { return query_call(kEc2, "DescribeInstances", "2016-11-15"); }
  static nodes::HttpRequest describe_db_instances() { return query_call(kRds, "DescribeDBInstances", "2014-10-31"); }
  // A missing account is recorded as a failure without stopping the test; the blank Account
  // returned keeps later checks from reading an empty optional.
  Account account(std::string_view id) {
    auto found = account_by_id(*service_, id);
    EXPECT_TRUE(found.has_value());
    return found ? *found : Account{};
  }
  // Reads the keychain directly, not through the service, so it shows what was really saved. A
  // missing item and one that doesn't parse both give std::nullopt.
  std::optional<AwsCredential> stored(std::string_view id) {
    auto text = backend_->get(kKeychainService, account_item_name(id));
    if (!text) return std::nullopt;
    auto read = parse_aws_credential_text(*text);
    return read ? std::optional(*read) : std::nullopt;
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }

  testing::StoreFixture fixture_;
  std::shared_ptr<testing::FakeSecretBackend> backend_ = std::make_shared<testing::FakeSecretBackend>();
  std::mutex mutex_;
  std::map<std::string, std::vector<ServerReply>> replies_;
  std::vector<std::string> notices_;
  std::atomic<int> accounts_events_{0};
  // Declared after mutex_ and replies_, which its handler uses, so it is destroyed before them.
  LoopbackServer sso_;
  std::shared_ptr<AccountService> service_;
};

// Sends a JSON body to Logs and a form body to STS, because the signature covers the payload and
// both encodings have to match what is sent.
TEST_F(AwsAccounts, AccessKeysSignRequestsThatBotocoreAccepts) {
  auto& aws = fake();
  aws.keys(fake_key("AKIDKEYS"));
  add_keys("k1", "AKIDKEYS");

  auto logs = send("k1", describe_log_groups());
  ASSERT_TRUE(logs) << logs.error().message;
  EXPECT_EQ(logs->status, 200);
  EXPECT_EQ(logs->json["logGroups"][0]["logGroupName"], "/app/web");
  auto sts = send("k1", caller_identity());
  ASSERT_TRUE(sts) << sts.error().message;
  EXPECT_EQ(sts->json["GetCallerIdentityResponse"]["GetCallerIdentityResult"]["Account"], "111122223333");

  const auto seen = aws.take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["action"], "DescribeLogGroups");
  EXPECT_EQ(seen[1]["action"], "GetCallerIdentity");
  for (const auto& request : seen) {
    EXPECT_EQ(request["signature"], "ok");
    EXPECT_EQ(request["keyId"], "AKIDKEYS");
    EXPECT_TRUE(request["token"].is_null());
  }
  EXPECT_TRUE(sso_.requests().empty()) << "access keys need no sign-in";
}

TEST_F(AwsAccounts, RoleKeysAreFetchedOnceAndSignWithTheirSessionToken) {
  auto& aws = fake();
  aws.keys(fake_key("ASIAROLE1"));
  add_sso("r1", sso_credential());
  // This one reply would serve any number of fetches, so only the count of portal requests shows
  // that the cache was used.
  replies(kPortal, {json_reply(200, role_keys("ASIAROLE1"))});

  for (int i = 0; i < 2; ++i) {
    auto answer = send("r1", describe_log_groups());
    ASSERT_TRUE(answer) << answer.error().message;
  }
  const auto seen = aws.take();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen) {
    EXPECT_EQ(request["signature"], "ok");
    EXPECT_EQ(request["token"], "token-of-ASIAROLE1");
  }
  const auto portal = sent_to(kPortal);
  ASSERT_EQ(portal.size(), 1u) << "the second request uses the cached keys";
  EXPECT_EQ(portal[0].method, "GET");
  EXPECT_EQ(portal[0].target, "/federation/credentials?account_id=111122223333&role_name=ReadOnly");
  EXPECT_EQ(portal[0].header("x-amz-sso_bearer_token"), "portal-token-1");
  EXPECT_TRUE(sent_to(kOidc).empty()) << "the sign-in had an hour left";
}

// Each case sends twice and counts portal fetches. Keys are reused only while more than
// kRoleKeyMarginMs is left: exactly at the margin both sends fetch, and with one millisecond more
// the second send finds them cached. Without an expiry there is nothing to judge by, so each send
// fetches.
TEST_F(AwsAccounts, RoleKeysAreUsedUntilFiveMinutesBeforeTheyExpire) {
  fake().keys(fake_key("ASIAROLE1"));
  struct Case {
    std::optional<std::uint64_t> expiration;  // none: the portal named no expiry
    std::size_t fetches;
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{
           {kNow + kRoleKeyMarginMs, 2}, {kNow + kRoleKeyMarginMs + 1, 1}, {std::nullopt, 2}}) {
    SCOPED_TRACE(n);
    // Each case needs a new account, since keys cached by the case before would lower its count.
    const std::string id = "r" + std::to_string(++n);
    add_sso(id, sso_credential());
    replies(kPortal, {json_reply(200, role_keys("ASIAROLE1", c.expiration))});
    const auto before = sent_to(kPortal).size();
    ASSERT_TRUE(send(id, describe_log_groups()));
    ASSERT_TRUE(send(id, describe_log_groups()));
    EXPECT_EQ(sent_to(kPortal).size() - before, c.fetches);
  }
}

// The portal gives ASIAOLD an hour, so the local check passes and only AWS's refusal shows that it
// has expired. The service then fetches ASIANEW and signs the same request again: two fetches, two
// AWS requests.
TEST_F(AwsAccounts, ExpiredRoleKeysAreFetchedAgainAndSignedOnceMore) {
  auto& aws = fake();
  aws.keys(fake_key("ASIAOLD", true));
  aws.keys(fake_key("ASIANEW"));
  add_sso("r1", sso_credential());
  replies(kPortal, {json_reply(200, role_keys("ASIAOLD")), json_reply(200, role_keys("ASIANEW"))});

  auto answer = send("r1", describe_log_groups());
  ASSERT_TRUE(answer) << answer.error().message;
  auto seen = aws.take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["keyId"], "ASIAOLD");
  EXPECT_EQ(seen[1]["keyId"], "ASIANEW");
  EXPECT_EQ(seen[1]["signature"], "ok");
  EXPECT_EQ(sent_to(kPortal).size(), 2u);

  // A second expiry in one request is an ordinary error.
  service_->forget_role_keys("r1");
  // The only reply keeps answering, so the first attempt and the repeat both get expired keys.
  replies(kPortal, {json_reply(200, role_keys("ASIAOLD"))});
  auto refused = send("r1", describe_log_groups());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The security token included in the request is expired");
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().body, Json({{"code", "ExpiredTokenException"}}));
  EXPECT_EQ(aws.take().size(), 2u);
  // Expired role keys say nothing about the sign-in behind them, so the user isn't asked to sign
  // in again.
  EXPECT_FALSE(account("r1").needs_relogin);
}

// Access keys can't be renewed, so a confirmed refusal ends the account. The keychain item is
// deleted, while the row stays, marked needs_relogin and carrying the reason, and the user gets
// one notice.
TEST_F(AwsAccounts, RefusedAccessKeysRetireTheAccount) {
  auto& aws = fake();
  aws.keys(fake_key("AKIDEXPIRED", true));
  // An unknown key, and a key AWS calls expired: neither request is sent
  // twice, and STS is asked before the key is given up.
  for (const auto& key : {"AKIDUNKNOWN", "AKIDEXPIRED"}) {
    SCOPED_TRACE(key);
    const std::string id = std::string("k-") + key;
    add_keys(id, key);
    const auto notices_before = notices().size();
    auto refused = send(id, describe_log_groups());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kAwsKeyRefused);
    std::vector<std::string> asked;
    for (const auto& seen : aws.take()) asked.push_back(seen.value("service", ""));
    EXPECT_EQ(asked, (std::vector<std::string>{"logs", "sts"}));
    EXPECT_FALSE(backend_->get(kKeychainService, account_item_name(id)));
    const Account retired = account(id);
    EXPECT_TRUE(retired.needs_relogin);
    EXPECT_EQ(retired.status_message, kAwsKeyRefused);
    EXPECT_EQ(notices().size(), notices_before + 1);
  }
}

// AWS refuses a signing time more than five minutes off with codes that also
// name refused keys; the key stays, and the user hears about the clock.
TEST_F(AwsAccounts, AClockMinutesOffNeverRetiresAKey) {
  auto& aws = fake();
  aws.keys(fake_key("AKIDKEYS"));
  add_keys("k1", "AKIDKEYS");
  // Kept as raw text, so the later comparison catches a rewritten item as well as a removed one.
  const auto item_before = backend_->get(kKeychainService, account_item_name("k1"));
  ASSERT_TRUE(item_before);
  const Account account_before = account("k1");
  constexpr std::uint64_t kTwentyMinutes = 20 * 60'000;
  const std::string hint = " (is this computer's clock right?)";
  struct Road {
    std::string name;
    std::function<std::expected<std::string, std::string>()> call;  // the failure's sentence
  };
  // Success and failure are turned round here: the value is the refusal's sentence, and a request
  // that goes through is the error. The request is copied into the callable because it runs later,
  // once for each skew.
  auto node = [this](nodes::HttpRequest request) {
    return [this, request]() -> std::expected<std::string, std::string> {
      auto answer = send("k1", request);
      if (answer) return std::unexpected("the request went through");
      return answer.error().message;
    };
  };
  const std::vector<Road> roads = {
      {"Logs", node(describe_log_groups())},
      {"STS", node(caller_identity())},
      {"EC2", node(describe_instances())},
      {"RDS", node(describe_db_instances())},
      {"account check", [this]() -> std::expected<std::string, std::string> {
         auto checked = refresh_account(*service_, "k1", kNow, true);
         if (checked) return std::unexpected("the check passed");
         return checked.error().message;
       }},
  };
  struct Skew {
    std::uint64_t aws_now;
    std::string logs_sentence;
  };
  // The request is signed at 22:13:20. With AWS's clock at 22:33:20 the oldest time allowed is
  // 22:28:20, so it counts as expired. At 21:53:20 the latest time allowed is 21:58:20, so it
  // counts as not yet current.
  const std::vector<Skew> skews = {
      {kNow + kTwentyMinutes,  // this computer is behind
       "Signature expired: 20231114T221320Z is now earlier than 20231114T222820Z (20231114T223320Z - 5 min.)"},
      {kNow - kTwentyMinutes,  // this computer is ahead
       "Signature not yet current: 20231114T221320Z is still later than 20231114T215820Z (20231114T215320Z + 5 min.)"},
  };
  for (const auto& skew : skews) {
    aws.clock(skew.aws_now);
    for (const auto& road : roads) {
      SCOPED_TRACE(road.name + (skew.aws_now > kNow ? ", behind" : ", ahead"));
      auto sentence = road.call();
      ASSERT_TRUE(sentence) << sentence.error();
      // EC2 uses the same sentence in both directions, so it doesn't tell which way the clock is
      // off.
      const std::string expected = road.name == "EC2" ? "Request has expired." : skew.logs_sentence;
      EXPECT_EQ(*sentence, expected + hint);
      EXPECT_EQ(backend_->get(kKeychainService, account_item_name("k1")), item_before);
      const Account now = account("k1");
      EXPECT_FALSE(now.needs_relogin);
      EXPECT_EQ(now.status_message, account_before.status_message);
    }
  }
  EXPECT_TRUE(notices().empty());
  // Five roads under two skews make ten requests. Asking STS afterwards, as happens for a refused
  // key, would raise the count.
  EXPECT_EQ(aws.take().size(), roads.size() * skews.size()) << "each road asked AWS once";

  // With the clock right, a key AWS doesn't know still retires the account, on
  // the query APIs too.
  aws.clock(kNow);
  int n = 0;
  for (const auto& request : {describe_instances(), describe_db_instances()}) {
    SCOPED_TRACE(request.url);
    const std::string id = "gone-" + std::to_string(++n);
    add_keys(id, "AKIDGONE");
    auto refused = send(id, request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kAwsKeyRefused);
    EXPECT_FALSE(backend_->get(kKeychainService, account_item_name(id)));
    EXPECT_TRUE(account(id).needs_relogin);
  }
  ASSERT_TRUE(send("k1", describe_instances()));
  ASSERT_TRUE(send("k1", describe_db_instances()));
}

// Nesting this deep can exhaust the stack of a parser that recurses, so it has to end in an
// ordinary error, under a success status as much as under a failure. The key isn't at fault, and
// the account keeps working.
TEST_F(AwsAccounts, AnAnswerNestedWithoutEndGetsASentence) {
  auto& aws = fake();
  aws.keys(fake_key("AKIDKEYS"));
  add_keys("k1", "AKIDKEYS");
  for (int status : {200, 400}) {
    SCOPED_TRACE(status);
    aws.fail(Json::array({{{"status", status}, {"deep", 100'000}}}));
    auto refused = send("k1", describe_instances());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "AWS sent an answer Vantrel can't read.");
    EXPECT_EQ(refused.error().status, status);
    EXPECT_EQ(write_json(refused.error().body), R"({"code":""})");
  }
  EXPECT_FALSE(account("k1").needs_relogin);
  ASSERT_TRUE(send("k1", describe_instances()));
}

// Sets one error on the fake per case and follows it to what a node gets. The code can outweigh
// AWS's status: AccessDeniedException arrives as 400 and becomes 403, and ThrottlingException
// arrives as 400 and becomes 429 with a wait of 30'000. The signature and parameter errors keep
// their 400.
TEST_F(AwsAccounts, RefusalsAreWordedForTheUser) {
  auto& aws = fake();
  aws.keys(fake_key("AKIDKEYS"));
  aws.keys(fake_key("ASIAROLE1"));
  add_keys("k1", "AKIDKEYS");
  add_sso("r1", sso_credential());
  replies(kPortal, {json_reply(200, role_keys("ASIAROLE1"))});
  struct Case {
    std::string account;
    nodes::HttpRequest request;
    Json error;
    std::string sentence;
    std::uint16_t status;
    std::optional<std::uint64_t> wait;
  };
  // AWS's own message is just "no" in these cases, so the sentence names the permission from the
  // request instead, as service:action.
  const std::string policy = ". Add it to its policy (Pipelines → Accounts → AWS shows the read-only policy Vantrel "
                             "needs).";
  const std::vector<Case> cases = {
      {"k1", describe_log_groups(), {{"status", 400}, {"code", "AccessDeniedException"}, {"message", "no"}},
       "AWS didn't allow logs:DescribeLogGroups for the IAM user Ann" + policy, 403, std::nullopt},
      {"r1", caller_identity(), {{"status", 403}, {"code", "AccessDenied"}, {"message", "no"}},
       "AWS didn't allow sts:GetCallerIdentity for the role Vantrel signed in with" + policy, 403, std::nullopt},
      {"k1", describe_log_groups(), {{"status", 400}, {"code", "ThrottlingException"}, {"message", "Rate exceeded"}},
       "Rate exceeded", 429, 30'000},
      {"r1", describe_log_groups(),
       {{"status", 400}, {"code", "InvalidSignatureException"}, {"message", "Signature expired: 20231114T221320Z"}},
       "Signature expired: 20231114T221320Z (is this computer's clock right?)", 400, std::nullopt},
      {"k1", describe_log_groups(),
       {{"status", 400}, {"code", "InvalidParameterException"}, {"message", "1 validation error detected"}},
       "1 validation error detected", 400, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    aws.fail(Json::array({c.error}));
    auto refused = send(c.account, c.request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.sentence);
    EXPECT_EQ(refused.error().status, c.status);
    EXPECT_EQ(refused.error().wait, c.wait);
    // The body passes on the code alone; AWS's message isn't repeated there.
    EXPECT_EQ(refused.error().body, Json({{"code", c.error["code"]}}));
  }
  EXPECT_FALSE(account("k1").needs_relogin);
  EXPECT_FALSE(account("r1").needs_relogin);
}

// Each request breaks one rule and is otherwise well formed, so its sentence shows which check
// refused it. Status 0 stands for having no HTTP answer.
TEST_F(AwsAccounts, WhatIsNotAnAwsCallIsRefusedBeforeAnythingIsSent) {
  add_keys("k1", "AKIDKEYS");
  nodes::HttpRequest files = describe_log_groups();
  files.body = nodes::MultipartBody{};
  struct Case {
    nodes::HttpRequest request;
    std::string sentence;
  };
  nodes::HttpRequest global = caller_identity();
  // The same call works with a regional host; this one names no region and is refused.
  global.url = "https://sts.amazonaws.com/";
  nodes::HttpRequest elsewhere = caller_identity();
  elsewhere.url = "https://user:pw@example.com/logs?token=secret";
  for (const auto& c : std::vector<Case>{
           {global, "https://sts.amazonaws.com/ isn't an AWS address Vantrel reads."},
           {elsewhere, "https://example.com/logs isn't an AWS address Vantrel reads."},
           {files, "AWS calls don't send files."}}) {
    auto refused = send("k1", c.request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.sentence);
    EXPECT_EQ(refused.error().status, 0);
  }
}

// A renewal is due once no more than kTokenMarginMs is left. These sign-ins end at kNow +
// kTokenMarginMs + 1, so at kNow there is one millisecond to spare, and at kNow + 1 the margin is
// reached and the token renewed.
TEST_F(AwsAccounts, SignInIsRenewedAtTheMarginAndSharedWithItsSession) {
  fake().keys(fake_key("ASIAROLE1"));
  replies(kPortal, {json_reply(200, role_keys("ASIAROLE1"))});
  // No refreshToken and no expiresIn: the old refresh token stays, an hour is assumed.
  replies(kOidc, {json_reply(200, {{"accessToken", "portal-token-2"}, {"tokenType", "Bearer"}})});
  add_sso("r1", sso_credential("s1", kNow + kTokenMarginMs + 1));
  add_sso("r2", sso_credential("s1", kNow + kTokenMarginMs + 1));
  add_sso("other", sso_credential("s2", kNow + kTokenMarginMs + 1));

  ASSERT_TRUE(send("r1", describe_log_groups()));
  EXPECT_TRUE(sent_to(kOidc).empty()) << "a minute and a millisecond left needs no renewal";

  // With role keys in the cache, the next send wouldn't need the sign-in, and no renewal would be
  // seen.
  service_->forget_role_keys("r1");
  ASSERT_TRUE(send("r1", describe_log_groups(), kNow + 1));
  const auto renewals = sent_to(kOidc);
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals[0].target, "/token");
  EXPECT_EQ(renewals[0].header("content-type"), "application/json");
  EXPECT_EQ(renewals[0].body,
            R"({"clientId":"oidc-client","clientSecret":"oidc-secret","grantType":"refresh_token","refreshToken":"refresh-1"})");
  // The renewal comes before the fetch, so the portal already gets the new token.
  EXPECT_EQ(sent_to(kPortal).back().header("x-amz-sso_bearer_token"), "portal-token-2");

  // r2 sent nothing but shares session s1, so its stored tokens change too. The expiry is the time
  // of the renewal, kNow + 1, plus the assumed hour.
  for (const char* id : {"r1", "r2"}) {
    auto credential = stored(id);
    ASSERT_TRUE(credential);
    EXPECT_EQ(credential->core.access_token, "portal-token-2") << id;
    EXPECT_EQ(credential->core.refresh_token, "refresh-1") << id;
    EXPECT_EQ(credential->core.expires_at_ms, kNow + 1 + 3'600'000) << id;
  }
  EXPECT_EQ(stored("other")->core.access_token, "portal-token-1");
  EXPECT_EQ(account("r1").last_refreshed_ms, kNow + 1);
}

// An OIDC endpoint that can't be reached is not a refusal. With two minutes left the request goes
// through on the old token; with half a minute left it fails, but the stored token stays and no
// new sign-in is asked for.
TEST_F(AwsAccounts, RenewalWithoutAnAnswerUsesTheOldTokenWhileItLasts) {
  std::uint16_t dead_port = 0;
  {
    // Started only to get a port number; leaving the block destroys the server, so nothing should
    // be listening there.
    LoopbackServer gone([](const ReceivedRequest&) { return ServerReply{}; });
    dead_port = gone.port();
  }
  // Takes the place of the constructor's route for the OIDC host alone; the portal still answers.
  testing::route_host(kOidc, 443, dead_port, sso_.ca_pem());
  fake().keys(fake_key("ASIAROLE1"));
  replies(kPortal, {json_reply(200, role_keys("ASIAROLE1"))});
  add_sso("two-minutes", sso_credential("", kNow + 120'000));
  add_sso("half-minute", sso_credential("", kNow + 30'000));

  auto kept = send("two-minutes", describe_log_groups());
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(sent_to(kPortal).back().header("x-amz-sso_bearer_token"), "portal-token-1");

  auto failed = send("half-minute", describe_log_groups());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Couldn't reach AWS: ")) << failed.error().message;
  EXPECT_EQ(failed.error().status, 0);
  EXPECT_FALSE(account("half-minute").needs_relogin);
  EXPECT_EQ(stored("half-minute")->core.access_token, "portal-token-1");
}

// One refused renewal ends the sign-in for each account of the same session, even those with an
// hour left and role keys in the cache. The sentence counts them: two give "2 others", one gives
// "1 other", none gives kSsoSignInEnded.
TEST_F(AwsAccounts, RefusedRenewalEndsTheSignInForEveryAccountOfIt) {
  struct Case {
    std::size_t others;
    std::string sentence;
  };
  for (const auto& c : std::vector<Case>{
           {2, "Your AWS sign-in (IAM Identity Center) has ended for this role and 2 others. Sign in again once for "
               "all of them."},
           {1, "Your AWS sign-in (IAM Identity Center) has ended for this role and 1 other. Sign in again once for "
               "all of them."},
           {0, kSsoSignInEnded}}) {
    SCOPED_TRACE(c.others);
    // Each case has its own session, or accounts left from the case before would be counted among
    // the others.
    const std::string session = "session-" + std::to_string(c.others);
    const std::string me = "me-" + std::to_string(c.others);
    add_sso(me, sso_credential(session, kNow));
    std::vector<std::string> ids = {me};
    for (std::size_t i = 0; i < c.others; ++i) {
      ids.push_back(me + "-other-" + std::to_string(i));
      add_sso(ids.back(), sso_credential(session, kNow + 3'600'000));
      // Gives the others keys to lose; with an empty cache the check below would prove nothing.
      service_->cache_role_keys(ids.back(), AwsKeys{"ASIA", "s", "t"}, kNow + 3'600'000);
    }
    replies(kOidc, {json_reply(400, {{"error", "invalid_grant"}, {"error_description", "Invalid grant provided"}})});
    const auto notices_before = notices().size();
    const auto events_before = accounts_events_.load();

    auto ended = send(me, describe_log_groups());
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message, c.sentence);
    EXPECT_EQ(account(me).status_message, c.sentence);
    for (const auto& id : ids) {
      EXPECT_TRUE(account(id).needs_relogin) << id;
      auto credential = stored(id);
      ASSERT_TRUE(credential) << id;
      // Unlike a refused access key, the keychain item stays. Its tokens and expiry are cleared,
      // so the ended sign-in can't be used again.
      EXPECT_EQ(credential->core.access_token, "") << id;
      EXPECT_FALSE(credential->core.refresh_token) << id;
      EXPECT_EQ(credential->core.expires_at_ms, 0u) << id;
      EXPECT_FALSE(service_->cached_role_keys(id, kNow, 0)) << id;
      if (id != me) {
        EXPECT_EQ(account(id).status_message, kSsoSignInEnded);
      }
    }
    // The whole session makes one notice and one change event, so the user isn't told once per
    // role.
    EXPECT_EQ(notices().size(), notices_before + 1);
    EXPECT_EQ(accounts_events_.load(), events_before + 1);
  }
  EXPECT_TRUE(sent_to(kPortal).empty());
}

// The portal can refuse in two ways. A 403 concerns this role alone and leaves the sign-in as it
// is; a 401 means that the portal no longer accepts the token, which ends the sign-in.
TEST_F(AwsAccounts, RoleRefusalsFromThePortal) {
  add_sso("r1", sso_credential(""));
  replies(kPortal, {json_reply(403, {{"message", "No access"}}, {{"x-amzn-ErrorType", "ForbiddenException"}})});
  auto refused = send("r1", describe_log_groups());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "IAM Identity Center no longer lets you use the role ReadOnly in 111122223333. Ask your administrator, or "
            "sign in again and choose another.");
  EXPECT_FALSE(account("r1").needs_relogin);

  replies(kPortal, {json_reply(401, {{"message", "Session token not found or invalid"}},
                               {{"x-amzn-ErrorType", "UnauthorizedException"}})});
  auto ended = send("r1", describe_log_groups());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, kSsoSignInEnded);
  EXPECT_TRUE(account("r1").needs_relogin);
  // The account is now marked, so this call is refused without asking the portal, and the count
  // below stays at two.
  auto again = send("r1", describe_log_groups());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Ann needs you to sign in again (Pipelines → Accounts).");
  EXPECT_FALSE(nodes::http_error_to_step_error(again.error()).retryable) << "only the user can mend it";
  EXPECT_EQ(sent_to(kPortal).size(), 2u);
}

TEST_F(AwsAccounts, CredentialsThatCantBeUsed) {
  OAuthCredential google;
  google.client_id = "google";
  google.access_token = "t";
  // Written by hand because add_account stores an AwsCredential. The row says aws-keys while the
  // keychain holds a record of another kind, and the service treats that as having no AWS sign-in.
  ASSERT_TRUE(fixture_.access().db().exec(
      "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, created_ms, "
      "updated_ms) VALUES ('g1', 'aws', 'sub-g1', 'Ann', 'ann@example.com', '', 'connected', 'aws-keys', 1, 1)"));
  backend_->put(kKeychainService, account_item_name("g1"), oauth_credential_json(google));
  auto missing = send("g1", describe_log_groups());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Its AWS sign-in is missing from the keyring.");
  EXPECT_TRUE(account("g1").needs_relogin);

  // A keyring that can't answer says nothing about the sign-in.
  add_sso("r1", sso_credential());
  backend_->set_unavailable(true);
  auto locked = send("r1", describe_log_groups());
  // Has to come before the checks, since stored reads through the same backend.
  backend_->set_unavailable(false);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message, kSignInKeyringUnavailable);
  EXPECT_TRUE(locked.error().refused_locally);
  EXPECT_FALSE(account("r1").needs_relogin);
  EXPECT_TRUE(stored("r1"));
  EXPECT_TRUE(sso_.requests().empty());
}

// A forced check asks AWS instead of relying on local expiry times. It calls GetCallerIdentity
// and, for r1, renews the sign-in first although an hour is left. A key that AWS doesn't know is
// retired just as it is after a failed send.
TEST_F(AwsAccounts, ForcedCheckAsksStsWhoseKeysTheyAre) {
  auto& aws = fake();
  aws.keys(fake_key("AKIDKEYS"));
  aws.keys(fake_key("ASIAROLE1"));
  add_keys("k1", "AKIDKEYS");
  add_keys("gone", "AKIDGONE");
  add_sso("r1", sso_credential());
  replies(kPortal, {json_reply(200, role_keys("ASIAROLE1"))});
  replies(kOidc, {json_reply(200, {{"accessToken", "portal-token-2"}, {"expiresIn", 28800}})});

  EXPECT_EQ(refresh_account(*service_, "k1", kNow, false), std::string()) << "unforced: nothing to do";
  EXPECT_TRUE(aws.take().empty());

  for (const char* id : {"k1", "r1"}) {
    auto checked = refresh_account(*service_, id, kNow, true);
    ASSERT_TRUE(checked) << id << ": " << checked.error().message;
    EXPECT_EQ(account(id).last_refreshed_ms, kNow) << id;
  }
  const auto seen = aws.take();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen) {
    EXPECT_EQ(request["action"], "GetCallerIdentity");
    EXPECT_EQ(request["signature"], "ok");
  }
  EXPECT_EQ(sent_to(kOidc).size(), 1u) << "a forced check renews the sign-in";
  // expiresIn is in seconds, so 28800 becomes 28'800'000 milliseconds after kNow.
  EXPECT_EQ(stored("r1")->core.expires_at_ms, kNow + 28'800'000);

  auto refused = refresh_account(*service_, "gone", kNow, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kAwsKeyRefused);
  EXPECT_TRUE(account("gone").needs_relogin);
  EXPECT_FALSE(stored("gone"));
}

// This text is what the keychain holds, so renaming a member would leave items saved earlier
// without that value. Optional values that aren't set are written as null, unset strings as empty
// ones.
TEST(AwsCredentialRecord, RoundTripsAndRefusesRepeatedMembers) {
  AwsCredential c;
  c.core.client_id = kAwsSsoKind;
  c.core.access_token = "a";
  c.core.refresh_token = "r";
  c.core.expires_at_ms = 5;
  c.account_id = "111122223333";
  c.role_name = "ReadOnly";
  c.session = "s";
  c.oidc_client_expires_at_ms = 9;
  const std::string text = aws_credential_json(c);
  EXPECT_EQ(text,
            R"({"clientId":"aws-sso","accessToken":"a","refreshToken":"r","expiresAtMs":5,"scope":"","account":null,)"
            R"("refreshExpiresAtMs":null,"accountId":"111122223333","accessKeyId":"","secretAccessKey":"",)"
            R"("startUrl":"","ssoRegion":"","oidcClientId":"","oidcClientSecret":"","oidcClientExpiresAtMs":9,)"
            R"("roleName":"ReadOnly","session":"s"})");
  EXPECT_EQ(parse_aws_credential_text(text), c);
  // Members left out don't stop a record from being read.
  EXPECT_EQ(parse_aws_credential_text(R"({"clientId":"aws-keys","accessKeyId":"K"})")->access_key_id, "K");
  // A repeated member is refused, so there is no question of which roleName wins.
  EXPECT_FALSE(parse_aws_credential_text(R"({"clientId":"aws-keys","roleName":"a","roleName":"b"})"));
  // Text after the closing brace makes the whole record invalid.
  EXPECT_FALSE(parse_aws_credential_text(R"({"clientId":"aws-keys"} x)"));
}

}  // namespace aws_accounts_test
}  // namespace
}  // namespace vantrel
