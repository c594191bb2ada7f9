// The AWS drop-downs through the real account road to the python3 AWS of
// aws_fake.py, which checks every signature with botocore: regions, log
// groups, resources and ECR repositories with their pages, the earlier
// choices that send nothing, a clock 20 minutes off; and AWS's own clients
// reading the same lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/auth/account_requests.hpp"
#include "pipelines/auth/aws_sso.hpp"
#include "pipelines/choices/choices.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/nodes/aws/aws_fake_process.hpp"
#include "platform/keychain.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "choice_listing.hpp"

namespace vantrel {
namespace {
namespace aws_choices_test {

// One fixed time for the host's clock and for every signature, so the result of a signature check
// doesn't depend on when the tests run.
constexpr std::uint64_t kNow = 1'700'000'000'000;
using testing::AwsFakeProcess;
using Parent = testing::ChoiceParent;

// Gives the drop-downs a host whose requests go out signed through the account service. It has no
// pipelines behind it: the store is created as unavailable, and listing choices doesn't need one.
class SigningHost final : public PipelineHost {
 public:
  SigningHost(std::shared_ptr<AccountService> accounts, Clock& clock)
      : PipelineHost(PipelinesStore::unavailable("no pipelines in this test"), clock), accounts_(std::move(accounts)) {}
  HttpAnswer send_request(std::string_view account, nodes::HttpRequest request) override {
    return send_account_request(request, *accounts_, account, kNow);
  }

 private:
  std::shared_ptr<AccountService> accounts_;
};

// The fake is one process shared by the tests, so what one test sets is still there for the next.
// The constructor therefore resets its routes, clock, lists and keys before it sets up account k1,
// and the destructor empties the lists again.
class AwsChoices : public testing::ChoiceListingTest {
 protected:
  AwsChoices() : ChoiceListingTest("k1") {
    clock_.set_wall_ms(kNow);
    fake_ = &AwsFakeProcess::shared();
    // Leaves service_ and host_ unset when the fake didn't start. A test must therefore begin with
    // NEEDS_THE_FAKE before it lists anything.
    if (!fake_->running()) return;
    fake_->route_all();
    // Drops a time that an earlier test may have set on the shared process.
    fake_->clock(std::nullopt);
    fake_->command({{"lists", Json::object()}});
    Json keys = Json::object();
    // The same id and secret go into the keychain below. If the two differed, the fake would not
    // find the signatures "ok".
    keys["AKIDCHOICES"] = Json{{"secret", "secret-of-AKIDCHOICES"}, {"token", nullptr}, {"expired", false}};
    fake_->keys(keys);
    // The account row and the keychain item are two halves of one account. They must agree on the
    // id k1 and on the kind kAwsKeysKind.
    EXPECT_TRUE(fixture_.access().db().exec(
        fmt::format("INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, "
                    "created_ms, updated_ms) VALUES ('k1', 'aws', 'sub-k1', 'Ann', 'ann@example.com', '', "
                    "'connected', '{}', 1, 1)",
                    kAwsKeysKind)));
    AwsCredential c;
    c.core.client_id = kAwsKeysKind;
    c.access_key_id = "AKIDCHOICES";
    c.secret_access_key = "secret-of-AKIDCHOICES";
    backend_->put(kKeychainService, account_item_name("k1"), aws_credential_json(c));
    service_ = std::make_shared<AccountService>(fixture_.shared(), SecretStore(std::make_shared<Keychain>(backend_)),
                                                find_provider, builtin_oauth_client, keep_alive_client());
    signing_host_ = std::make_shared<SigningHost>(service_, clock_);
    // host_ is a plain pointer that the base class uses, so signing_host_ has to keep the object
    // alive for as long as the test runs.
    host_ = signing_host_.get();
    // Empties the fake's record, so that calls() counts only what the test itself causes.
    fake_->take();
  }
  // The lists can be cleared only in a running process, but the routes are cleared either way, so
  // that no later test is sent to the fake by accident.
  ~AwsChoices() override {
    if (fake_->running()) fake_->command({{"lists", Json::object()}});
    testing::clear_routes();
  }

  // The one list the fake answers from; the other actions get its own answers.
  void put(const std::string& action, Json items, std::size_t page = 1000, bool endless = false,
           std::optional<std::size_t> refuse_from = std::nullopt) {
    // `page` is the most the fake puts in one answer; the client may ask for less. "refuse_from"
    // is sent only when it is given, so that ordinary lists are never refused.
    Json listing{{"items", std::move(items)}, {"page", page}, {"endless", endless}};
    if (refuse_from) listing["refuse_from"] = *refuse_from;
    fake_->command(Json{{"lists", {{action, listing}}}});
  }
  // What the fake read, each call checked as signed by the account's key.
  std::vector<std::string> calls() {
    // take() hands over the record and empties it, so a second calls() sees only what came after
    // the first.
    std::vector<std::string> out;
    for (const auto& seen : fake_->take()) {
      EXPECT_EQ(seen["signature"], "ok") << seen.dump();
      out.push_back(seen.value("service", "") + ":" + seen.value("action", ""));
    }
    return out;
  }

  AwsFakeProcess* fake_ = nullptr;
  testing::StoreFixture fixture_;
  std::shared_ptr<testing::FakeSecretBackend> backend_ = std::make_shared<testing::FakeSecretBackend>();
  std::shared_ptr<AccountService> service_;
  std::shared_ptr<SigningHost> signing_host_;
};

// ASSERT_TRUE returns from the function it stands in, so this must be used in the test body itself
// and before anything else. In a helper it would end only the helper.
#define NEEDS_THE_FAKE() ASSERT_TRUE(fake_->running()) << fake_->failure()

TEST_F(AwsChoices, SentencesBeforeAnyCall) {
  NEEDS_THE_FAKE();
  EXPECT_EQ(list_as(std::nullopt, "aws", "services"),
            (std::vector<Choice>{{"ec2", "EC2 instances", std::nullopt},
                                 {"ecs", "ECS services", std::nullopt},
                                 {"lambda", "Lambda functions", std::nullopt},
                                 {"rds", "RDS databases", std::nullopt}}));
  // The rows also fix the order of the checks: the account first, then the region, then the name
  // of the list. "boards" with region "europe" asks for the region, and only with eu-west-1 does
  // it say that there are no boards. Region text such as eu-west-100, EU-west-1 or ../eu-west-1 is
  // turned down in the same way as a missing one.
  const testing::SentenceCase cases[] = {
      {"aws", "regions", {}, std::nullopt, "Connect this step to an AWS account first."},
      {"ecs", "regions", {}, std::nullopt, "Connect this step to an AWS account first."},
      {"ecr", "repositories", {}, std::nullopt, "Connect this step to an AWS account first."},
      {"aws", "logGroups", {{"region", "europe"}}, "k1", "Choose the region first."},
      {"aws", "logGroups", {}, "k1", "Choose the region first."},
      {"aws", "boards", {{"region", "europe"}}, "k1", "Choose the region first."},
      {"aws", "boards", {{"region", "eu-west-1"}}, "k1", "AWS has no boards to choose."},
      {"aws", "resources", {{"region", "eu-west-1"}}, "k1", "Choose the service first."},
      {"aws", "resources", {{"region", "eu-west-1"}, {"service", "s3"}}, "k1", "Vantrel can't list s3 resources."},
      {"ecs", "logGroups", {{"region", "eu-west-1"}}, "k1", "ECS has no logGroups to choose."},
      {"ecs", "resources", {{"region", "eu-west-100"}}, "k1", "Choose the region first."},
      {"ecr", "logGroups", {{"region", "eu-west-1"}}, "k1", "ECR has no logGroups to choose."},
      {"ecr", "repositories", {{"region", "EU-west-1"}}, "k1", "Choose the region first."},
      {"ecr", "repositories", {{"region", "../eu-west-1"}}, "k1", "Choose the region first."},
  };
  expect_sentences(cases);
  // The point of the test: each of these answers is given without a single request to AWS.
  EXPECT_TRUE(calls().empty());
}

TEST_F(AwsChoices, RegionsAreTheAccountsElseTheBuiltInOnes) {
  NEEDS_THE_FAKE();
  // Out of order and with one name that isn't a region, so the expected list shows both the
  // sorting and the dropping of "Bogus-1".
  put("DescribeRegions", {"us-west-2", "eu-west-1", "Bogus-1", "af-south-1", "me-central-1"});
  const std::vector<Choice> own = {{"af-south-1", "af-south-1", std::nullopt},
                                   {"eu-west-1", "eu-west-1", std::nullopt},
                                   {"me-central-1", "me-central-1", std::nullopt},
                                   {"us-west-2", "us-west-2", std::nullopt}};
  for (const char* source : {"aws", "ecs", "ecr"}) EXPECT_EQ(listed(source, "regions"), own) << source;
  // One call for each of the three sources: nothing is reused from the source before.
  EXPECT_EQ(calls(), std::vector<std::string>(3, "ec2:DescribeRegions"));

  // An account that may not list regions still gets a drop-down: the refusal leads to the built-in
  // 33 and isn't shown as an error.
  fake_->fail({{{"status", 403}, {"code", "UnauthorizedOperation"}, {"message", "You are not authorized."}}});
  const auto built_in = listed("aws", "regions");
  ASSERT_EQ(built_in.size(), 33u);
  EXPECT_EQ(built_in.front(), (Choice{"af-south-1", "af-south-1", std::nullopt}));
  EXPECT_EQ(built_in.back().id, "us-west-2");
  EXPECT_TRUE(std::is_sorted(built_in.begin(), built_in.end(),
                             [](const Choice& a, const Choice& b) { return a.id < b.id; }));
  // The call succeeds, but no usable region is left once "nowhere" is dropped. That counts like a
  // refusal, so the built-in list is used here too and never an empty one.
  put("DescribeRegions", Json::array({"nowhere"}));
  EXPECT_EQ(listed("ecr", "regions"), built_in);
}

TEST_F(AwsChoices, LogGroupsPageOnAndNameTheirService) {
  NEEDS_THE_FAKE();
  // Eight groups at three a page take three calls. "/app/has space" is dropped, which leaves
  // seven. /aws/ecs-like gets no service, because the prefix must end at a slash. The list is
  // sorted by the shown name without regard to case: "alpha" comes before "Zeta-fn", where byte
  // order would put the capital first.
  put("DescribeLogGroups",
      {"/aws/lambda/Zeta-fn", "/aws/ecs/web", "/ecs/api", "/aws/rds/instance/db/error", "/app/has space", "/app/web",
       "/aws/lambda/alpha", "/aws/ecs-like"},
      3);
  EXPECT_EQ(listed("aws", "logGroups", {{"region", "eu-west-1"}}),
            (std::vector<Choice>{{"/app/web", "/app/web", std::nullopt},
                                 {"/aws/ecs-like", "/aws/ecs-like", std::nullopt},
                                 {"/aws/ecs/web", "/aws/ecs/web", "ECS"},
                                 {"/aws/rds/instance/db/error", "/aws/rds/instance/db/error", "RDS"},
                                 {"/ecs/api", "/ecs/api", "ECS"},
                                 {"/aws/lambda/alpha", "alpha", "Lambda function"},
                                 {"/aws/lambda/Zeta-fn", "Zeta-fn", "Lambda function"}}));
  EXPECT_EQ(calls(), std::vector<std::string>(3, "logs:DescribeLogGroups"));

  std::vector<std::string> many;
  for (int i = 0; i < 120; ++i) many.push_back(fmt::format("/app/g{:03}", i));
  // 120 groups at 50 a page fit in three pages, but an endless list goes on offering another one.
  // The client stops after ten, and the count stays at 120, so nothing is listed twice.
  put("DescribeLogGroups", many, 1000, true);
  EXPECT_EQ(listed("aws", "logGroups", {{"region", "eu-west-1"}}).size(), 120u);
  EXPECT_EQ(calls().size(), 10u);  // 50 a page as asked, and no eleventh page

  // The pages starting at 0 and 50 are answered, and the one starting at 100 is refused. The whole
  // list then fails with AWS's own message; the 100 groups already read aren't shown as if they
  // were all.
  put("DescribeLogGroups", many, 1000, false, 100);
  auto failed = list("aws", "logGroups", {{"region", "eu-west-1"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Rate exceeded");
  EXPECT_EQ(calls().size(), 3u);  // the third page is refused
}

TEST_F(AwsChoices, ResourcesOfEachService) {
  NEEDS_THE_FAKE();
  // Covers the gaps an instance can have. The terminated one is left out, one without a name is
  // shown by its id, and one without a state keeps the separator with nothing after it. Four at
  // two a page make two calls.
  put("DescribeInstances", Json::array({Json{{"id", "i-1"}, {"state", "running"}, {"name", "web"}},
                                        Json{{"id", "i-2"}, {"state", "terminated"}, {"name", "old"}},
                                        Json{{"id", "i-3"}, {"state", "stopped"}},
                                        Json{{"id", "i-4"}, {"name", "Api"}}}),
      2);
  // `source` and `parent` are what the step has chosen so far. The source "aws" needs a service to
  // be chosen, while "ecs" implies its own and gives the same list from the region alone.
  struct Case {
    std::string source;
    Parent parent;
    std::vector<Choice> choices;
  } cases[] = {
      {"aws",
       {{"region", "eu-west-1"}, {"service", "ec2"}},
       {{"i-4", "Api", "i-4 \u00b7 "}, {"i-3", "i-3", "i-3 \u00b7 stopped"}, {"i-1", "web", "i-1 \u00b7 running"}}},
      {"aws", {{"region", "eu-west-1"}, {"service", "ecs"}}, {{"prod/web", "web", "cluster prod"}}},
      {"ecs", {{"region", "eu-west-1"}}, {{"prod/web", "web", "cluster prod"}}},
      {"aws", {{"region", "eu-west-1"}, {"service", "lambda"}}, {{"api", "api", "nodejs20.x"}}},
      {"aws", {{"region", "eu-west-1"}, {"service", "rds"}}, {{"db1", "db1", " \u00b7 "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + Json(c.parent).dump());
    EXPECT_EQ(listed(c.source, "resources", c.parent), c.choices);
  }
  // The record covers all five cases in order: two pages of instances, then two calls for each of
  // the two ECS cases, as the clusters must be known before their services can be listed, then one
  // call each for Lambda and RDS.
  EXPECT_EQ(calls(), (std::vector<std::string>{"ec2:DescribeInstances", "ec2:DescribeInstances", "ecs:ListClusters",
                                               "ecs:ListServices", "ecs:ListClusters", "ecs:ListServices",
                                               "lambda:ListFunctions", "rds:DescribeDBInstances"}));
}

TEST_F(AwsChoices, EcrRepositoriesSortByteByByte) {
  NEEDS_THE_FAKE();
  // "Team/api" and "-bad" aren't accepted as repository names and drop out. In bytes "-" comes
  // before "/" and before letters, so team-x precedes team/api and a-b precedes api.
  put("DescribeRepositories", {"web", "Team/api", "team/api", "api", "zeta", "a-b", "team-x", "-bad"}, 3);
  EXPECT_EQ(listed("ecr", "repositories", {{"region", "eu-west-1"}}),
            (std::vector<Choice>{{"a-b", "a-b", std::nullopt},
                                 {"api", "api", std::nullopt},
                                 {"team-x", "team-x", std::nullopt},
                                 {"team/api", "team/api", std::nullopt},
                                 {"web", "web", std::nullopt},
                                 {"zeta", "zeta", std::nullopt}}));
  EXPECT_EQ(calls(), std::vector<std::string>(3, "ecr:DescribeRepositories"));

  // One name a page, and always another page on offer: the client stops after three pages and
  // shows those three names without an error. The limit is lower than the ten pages allowed for
  // log groups.
  put("DescribeRepositories", {"a", "b", "c", "d", "e"}, 1, true);
  EXPECT_EQ(listed("ecr", "repositories", {{"region", "eu-west-1"}}).size(), 3u);
  EXPECT_EQ(calls().size(), 3u);
}

// AWS refuses a request signed 20 minutes from its own clock: the list says
// the clock may be wrong, and the key stays where it is.
TEST_F(AwsChoices, AClockTwentyMinutesOffKeepsTheKey) {
  NEEDS_THE_FAKE();
  put("DescribeRepositories", {"web"});
  // Read before the refusal, so that the stored credential can be compared with itself afterwards.
  const auto item = backend_->get(kKeychainService, account_item_name("k1"));
  // Only the fake's clock moves, 20 x 60,000 = 1,200,000 ms ahead. The requests are still signed
  // at kNow and so look expired.
  fake_->clock(kNow + 20 * 60'000);
  auto refused = list("ecr", "repositories", {{"region", "eu-west-1"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().ends_with(" (is this computer's clock right?)")) << refused.error();
  EXPECT_TRUE(refused.error().starts_with("Signature expired: ")) << refused.error();
  EXPECT_EQ(backend_->get(kKeychainService, account_item_name("k1")), item);
  // A wrong clock also ends in a refused signature, but it says nothing about the key. The account
  // must not be marked as needing a new login.
  EXPECT_FALSE(account_by_id(*service_, "k1").value_or(Account{}).needs_relogin);
  // With the clocks in step again, the same key works without any repair.
  fake_->clock(kNow);
  EXPECT_EQ(listed("ecr", "repositories", {{"region", "eu-west-1"}}).size(), 1u);
}

// Reduces each request to service, method, target, version and media type, and collects these in a
// set. Several pages of one list become one entry, so two clients can be compared by how they ask.
// The media type is cut at the first ";", so a charset parameter makes no difference.
std::set<std::string> shapes(const std::vector<Json>& seen) {
  std::set<std::string> out;
  for (const auto& request : seen) {
    EXPECT_EQ(request["signature"], "ok") << request.dump();
    std::string media = request.value("contentType", "");
    out.insert(fmt::format("{} {} {} {} {}", request.value("service", ""), request.value("method", ""),
                           request.value("target", ""), request.value("version", ""), media.substr(0, media.find(';'))));
  }
  return out;
}

// AWS's own clients read every page of the same lists, and send them as the
// drop-downs do.
TEST_F(AwsChoices, AwsOwnClientsReadTheSameLists) {
  NEEDS_THE_FAKE();
  const auto peer = std::filesystem::path(VANTREL_TESTS_DIR) / "aws_js" / "list_choices.mjs";
  // The peer is a Node script that needs its installed packages. Without them it would fail
  // further down with a message that is harder to read.
  ASSERT_TRUE(std::filesystem::exists(peer.parent_path() / "node_modules")) << "run scripts/bootstrap";
  Json all{{"lists",
            {{"DescribeRegions", {{"items", {"eu-west-1", "us-east-1"}}}},
             {"DescribeInstances",
              {{"items", Json::array({Json{{"id", "i-1"}, {"state", "running"}, {"name", "web"}},
                                      Json{{"id", "i-2"}, {"state", "stopped"}}})},
               {"page", 1}}},
             {"DescribeLogGroups", {{"items", {"/app/web", "/aws/lambda/api", "/ecs/x"}}, {"page", 2}}},
             {"DescribeRepositories", {{"items", {"web", "api"}}, {"page", 1}}}}}};
  fake_->command(all);
  Json keys = Json::object();
  keys["AKIDPEER"] = Json{{"secret", "secret-of-AKIDPEER"}, {"token", nullptr}, {"expired", false}};
  fake_->keys(keys);
  testing::TempDir dir;
  const auto ca = dir.path() / "ca.pem";
  // The stream is a temporary, so it is closed at the end of this statement and the certificate is
  // on disk before node opens it.
  std::ofstream(ca) << fake_->ca_pem();
  // "|| true" makes the shell succeed even when the script fails, and 2>&1 joins its error text to
  // the output, so the reason can be shown when parsing fails.
  const auto printed = testing::run_command(fmt::format("node '{}' {} '{}' AKIDPEER secret-of-AKIDPEER 2>&1 || true",
                                                        peer.string(), fake_->port(), ca.string()));
  ASSERT_TRUE(printed);
  // Takes only the last line, so warnings printed before it do no harm. The search starts at size
  // - 2 to step over the final newline. When there is no earlier newline, npos + 1 wraps to 0 and
  // the whole output is used.
  auto parsed = parse_json(printed->substr(printed->find_last_of('\n', printed->size() - 2) + 1));
  ASSERT_TRUE(parsed) << *printed;
  EXPECT_EQ(*parsed, (Json{{"regions", {"eu-west-1", "us-east-1"}},
                           {"instances", Json::array({Json::array({"i-1", "running", "web"}),
                                                      Json::array({"i-2", "stopped", nullptr})})},
                           {"groups", {"/app/web", "/aws/lambda/api", "/ecs/x"}},
                           {"repositories", {"web", "api"}}}));
  const auto seen = fake_->take();
  const auto theirs = shapes(seen);
  EXPECT_EQ(seen.size(), 7u);  // one region call, two pages of each list

  // The same four lists through the drop-downs. The take() above has emptied the record, so what
  // follows holds these requests alone.
  ASSERT_EQ(listed("aws", "regions").size(), 2u);
  ASSERT_EQ(listed("aws", "resources", {{"region", "eu-west-1"}, {"service", "ec2"}}).size(), 2u);
  ASSERT_EQ(listed("aws", "logGroups", {{"region", "eu-west-1"}}).size(), 3u);
  ASSERT_EQ(listed("ecr", "repositories", {{"region", "eu-west-1"}}).size(), 2u);
  const auto ours = fake_->take();
  // Equal counts show that the drop-downs read as many pages as AWS's own clients, which the sets
  // of shapes alone can't tell.
  EXPECT_EQ(ours.size(), seen.size());
  EXPECT_EQ(shapes(ours), theirs);
}

}  // namespace aws_choices_test
}  // namespace
}  // namespace vantrel
