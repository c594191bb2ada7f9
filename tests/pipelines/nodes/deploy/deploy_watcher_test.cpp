// The deploy watcher over a scripted source, with the host's memory and
// clock as the engine hands them over: baselines, serving moves, canary
// shares, failures, the image filter, the per-check cap and the back-off.
#include <deque>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "pipelines/nodes/deploy/deploy.hpp"
#include "support/fake_pipeline_host.hpp"

namespace vantrel::nodes {
namespace {

// Holds both sides of the fake source: the answers it will give and a record of what it was asked.
// Each fetch takes one answer from the front, so a test pushes them in the order its checks will
// run.
struct DeployScript {
  std::deque<std::expected<SourceReading, HttpError>> answers;
  std::vector<Json> scratches;  // what each fetch was handed
  // Goes up on each fetch, also when no answer is left, so an unchanged count proves that the
  // watcher sent no request.
  int calls = 0;
};
// The scripted functions are free functions without state of their own, so they reach the running
// test's script through this pointer. The fixture sets it before the test body and clears it
// afterwards; a fetch outside that span would dereference null.
DeployScript* deploy_script = nullptr;

std::expected<SourceReading, HttpError> scripted_fetch(PipelineHost&, std::string_view, const Json&, std::uint64_t,
                                                       Json& scratch) {
  ++deploy_script->calls;
  // Copied before the write further down, so the record shows what the caller passed in and not
  // what this fetch leaves behind.
  deploy_script->scratches.push_back(scratch);
  // Calling front() on an empty deque is undefined, so a fetch the test didn't plan gets a 500
  // error instead.
  if (deploy_script->answers.empty()) return std::unexpected(http_problem(500, "nothing scripted"));
  auto answer = std::move(deploy_script->answers.front());
  deploy_script->answers.pop_front();
  // Only an answer that holds a reading changes the scratch, and a busy one counts as such. After
  // an error the caller's value must still be the one it passed in. The first fetch of a test
  // leaves {"n": 1}.
  if (answer) scratch = Json{{"n", deploy_script->calls}};
  return answer;
}
// The scope becomes the second half of the stored watch: resource "svc" gives "test|svc". That is
// how a stored position is matched to the resource it belongs to.
std::string scripted_scope(const Json& settings) { return settings.value("resource", ""); }
std::string scripted_service_name(const Json&) { return "checkout"; }
std::string scripted_where(const Json&) { return "acme-prod"; }

// "Cloud Run" is the label that turns up in item texts, error messages and log lines, so the
// strings expected below depend on it.
const DeploySource kScriptedDeploy{"test", "Cloud Run", "google", scripted_fetch, scripted_scope, scripted_service_name,
                             scripted_where};

// Without an image the id becomes the tag, so revision "b" reads as "checkout:b" in the item
// texts. Passing {} for the traffic means that no share is stated, which is not the same as a
// share of 0.
Rev scripted_rev(std::string id, std::optional<std::uint32_t> traffic, std::string image = "",
        std::optional<std::string> started = std::nullopt) {
  if (image.empty()) image = "europe-docker.pkg.dev/acme/web/checkout:" + id;
  return Rev{id, id, {Ctr{"web", image, std::nullopt}}, std::move(started), "https://console/" + id, traffic};
}

SourceReading scripted_listing(std::vector<Rev> revisions, std::vector<SourceEvent> events = {}) {
  return DeployListing{std::move(revisions), std::move(events)};
}

// Each test has its own host, and the watchers made within a test share that host's memory. A
// second watcher therefore stands for the same node after its settings changed: it starts from the
// position the first one stored.
class DeployWatcherTest : public ::testing::Test {
 protected:
  DeployWatcherTest() {
    deploy_script = &script_;
    set_diag_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~DeployWatcherTest() override {
    // The sink captured this fixture, so it has to be replaced before lines_ is destroyed; a later
    // log line would otherwise go into a dead vector.
    set_diag_sink({});
    deploy_script = nullptr;
  }

  std::unique_ptr<NodeTrigger> watcher(Json settings = Json{{"resource", "svc"}},
                                       std::optional<std::string> account = "acct-1") {
    return make_deploy_watcher(kScriptedDeploy, settings, TriggerContext{"pipe-1/node-1", std::move(account), host_});
  }
  std::uint64_t now() { return host_->fake_clock().now_ms(); }
  // For checks that have to succeed. An error is recorded as a test failure and gives no items, so
  // tests that expect an error call check on the trigger themselves.
  std::vector<Json> check(NodeTrigger& trigger) {
    auto items = trigger.check(now());
    EXPECT_TRUE(items) << items.error().message;
    return items ? *items : std::vector<Json>{};
  }
  // Reads the position back from its stored text, so the tests see what the next check will start
  // from. at() throws when nothing was stored, which fails the test.
  DeployPos stored() {
    auto pos = deploy_pos_from_text(host_->memory.at(kKey));
    EXPECT_TRUE(pos) << pos.error();
    return pos ? *pos : DeployPos{};
  }
  std::vector<std::string> texts(const std::vector<Json>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item["text"]);
    return out;
  }

  // Made of the name and the account that watcher() passes. The resource isn't part of it, so a
  // watcher for another resource finds the old position under the same key.
  static constexpr char kKey[] = "deploys/pipe-1/node-1/acct-1";
  DeployScript script_;
  std::shared_ptr<testing::FakePipelineHost> host_ = std::make_shared<testing::FakePipelineHost>();
  std::vector<std::string> lines_;
};

TEST_F(DeployWatcherTest, FirstCheckOnlyTakesTheBaseline) {
  // Both options are on, and the listing holds a serving revision, a canary share and a failure,
  // so an empty result shows that the first check keeps back all three kinds.
  script_.answers.push_back(scripted_listing({scripted_rev("a", 90), scripted_rev("b", 10)}, {SourceEvent{"f1", "boom", scripted_rev("c", {}), DeployOutcome::failed}}));
  auto w = watcher(Json{{"resource", "svc"}, {"partial", true}, {"failures", true}});
  EXPECT_TRUE(check(*w).empty());
  const DeployPos pos = stored();
  EXPECT_TRUE(pos.started);
  EXPECT_EQ(pos.watch, "test|svc");
  ASSERT_TRUE(pos.current);
  EXPECT_EQ(pos.current->id, "a");
  EXPECT_EQ(pos.shared, (std::vector<std::string>{"a", "b"}));
  // The failure is remembered although it wasn't reported, so one that is older than the watcher
  // doesn't come up at a later check.
  EXPECT_EQ(pos.failed, (std::vector<std::string>{"f1"}));
  EXPECT_EQ(pos.scratch, (Json{{"n", 1}}));
  // The source's scratch comes back to it at the next check.
  script_.answers.push_back(scripted_listing({scripted_rev("a", 90), scripted_rev("b", 10)}));
  EXPECT_TRUE(check(*w).empty());
  EXPECT_EQ(script_.scratches.back(), (Json{{"n", 1}}));
}

TEST_F(DeployWatcherTest, ServingMovesAndMovesBack) {
  auto w = watcher();
  // A lone revision with no stated share counts as the serving one; the next check names it as the
  // previous revision.
  script_.answers.push_back(scripted_listing({scripted_rev("a", {})}));
  check(*w);
  script_.answers.push_back(scripted_listing({scripted_rev("b", 100), scripted_rev("a", 0)}));
  auto items = check(*w);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["outcome"], "deployed");
  EXPECT_EQ(items[0]["previousRevision"], "a");
  EXPECT_EQ(items[0]["earlierVersion"], false);
  EXPECT_EQ(items[0]["text"], "checkout on Cloud Run: now checkout:b (was checkout:a)");
  // The revision that just lost its place goes into past, which is what makes a later return to it
  // recognisable.
  EXPECT_EQ(stored().past, (std::vector<std::string>{"a"}));
  EXPECT_EQ(stored().current->id, "b");

  // "a" is in past by now, so this move is marked as going back to an earlier version.
  script_.answers.push_back(scripted_listing({scripted_rev("a", 100)}));
  items = check(*w);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["earlierVersion"], true);
  EXPECT_EQ(items[0]["text"], "checkout on Cloud Run: now checkout:a (was checkout:b), back to an earlier version");
  // Moving back swaps the two: "a" leaves past as it becomes current, and "b" takes its place
  // there.
  EXPECT_EQ(stored().past, (std::vector<std::string>{"b"}));
}

TEST_F(DeployWatcherTest, ServingRevisionRule) {
  const std::string ten = "2026-10-27T10:00:00Z", eleven = "2026-10-27T11:00:00Z";
  // Each case pairs a listing with the id that should be picked. At 50 to 50 the later start wins
  // in either list order, and a known start beats a missing one. With equal starts "b", listed
  // last, is picked. A share that isn't stated beats 99, while a share of 0 never serves, so two
  // zeros or an empty list give no revision.
  struct Case {
    std::vector<Rev> revisions;
    std::optional<std::string> serving;
  } cases[] = {
      {{scripted_rev("a", 50, "", ten), scripted_rev("b", 50, "", eleven)}, "b"},
      {{scripted_rev("b", 50, "", eleven), scripted_rev("a", 50, "", ten)}, "b"},
      {{scripted_rev("a", 50, "", ten), scripted_rev("b", 50, "", ten)}, "b"},
      {{scripted_rev("a", 50, "", ten), scripted_rev("b", 50)}, "a"},
      {{scripted_rev("a", 0), scripted_rev("b", 40)}, "b"},
      {{scripted_rev("a", 99), scripted_rev("b", {})}, "b"},
      {{scripted_rev("a", 0), scripted_rev("b", 0)}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto serving = serving_revision(c.revisions);
    // Comparing optionals covers the cases without a serving revision too, and never dereferences
    // an empty result.
    EXPECT_EQ(serving ? std::optional(serving->id) : std::nullopt, c.serving);
  }
}

TEST_F(DeployWatcherTest, NothingServingKeepsTheCurrentRevision) {
  auto w = watcher();
  script_.answers.push_back(scripted_listing({scripted_rev("a", 100)}));
  check(*w);
  script_.answers.push_back(scripted_listing({scripted_rev("a", 0)}));
  EXPECT_TRUE(check(*w).empty());
  // First "a" is listed without traffic, then it isn't listed at all. Neither counts as a
  // deployment, and current stays, so a later move still has a previous revision to compare with.
  script_.answers.push_back(scripted_listing({}));
  EXPECT_TRUE(check(*w).empty());
  EXPECT_EQ(stored().current->id, "a");
}

TEST_F(DeployWatcherTest, CanaryShareIsReportedOnceAndOnlyWhenAsked) {
  auto on = watcher(Json{{"resource", "svc"}, {"partial", true}});
  script_.answers.push_back(scripted_listing({scripted_rev("a", 100)}));
  check(*on);
  // "a" still serves with 75, so "b" is a partial share and not a move of the serving revision.
  script_.answers.push_back(scripted_listing({scripted_rev("a", 75), scripted_rev("b", 25)}));
  auto items = check(*on);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["outcome"], "partial");
  EXPECT_EQ(items[0]["earlierVersion"], false);
  EXPECT_TRUE(items[0]["reason"].is_null());
  EXPECT_EQ(items[0]["text"], "checkout on Cloud Run: checkout:b gets 25% of the traffic");
  // The same listing again: "b" was recorded as having a share at the check before, so it gives no
  // second item.
  script_.answers.push_back(scripted_listing({scripted_rev("a", 75), scripted_rev("b", 25)}));
  EXPECT_TRUE(check(*on).empty());

  // Off (or not a boolean): remembered, and not reported once turned on.
  host_->memory.clear();
  // The string "true" must count as off, just like false; only a real boolean turns the option on.
  for (const Json& partial : {Json(false), Json("true")}) {
    auto off = watcher(Json{{"resource", "svc"}, {"partial", partial}});
    script_.answers.push_back(scripted_listing({scripted_rev("a", 100)}));
    check(*off);
    script_.answers.push_back(scripted_listing({scripted_rev("a", 90), scripted_rev("c", 10)}));
    EXPECT_TRUE(check(*off).empty());
    // Without this the next pass would go on from a position that already knows "c", and an empty
    // result would prove nothing. After the last pass it gives the watcher below a fresh baseline.
    host_->memory.clear();
  }
  auto later = watcher(Json{{"resource", "svc"}});
  script_.answers.push_back(scripted_listing({scripted_rev("a", 100)}));
  check(*later);
  script_.answers.push_back(scripted_listing({scripted_rev("a", 90), scripted_rev("c", 10)}));
  check(*later);
  // The same node with the option now on. "c" was recorded while it was off, so its share is old
  // news.
  auto turned_on = watcher(Json{{"resource", "svc"}, {"partial", true}});
  script_.answers.push_back(scripted_listing({scripted_rev("a", 90), scripted_rev("c", 10)}));
  EXPECT_TRUE(check(*turned_on).empty());
}

TEST_F(DeployWatcherTest, FailureIsReportedOnce) {
  auto w = watcher(Json{{"resource", "svc"}, {"failures", true}});
  script_.answers.push_back(scripted_listing({scripted_rev("a", 100)}));
  check(*w);
  const SourceEvent failed{"dep-1", "Container failed to start", scripted_rev("b", {}), DeployOutcome::rolledBack};
  // One identical answer for each of the three checks: the first reports the failure, and the
  // other two must recognise the event by what was stored.
  for (int i = 0; i < 3; ++i) script_.answers.push_back(scripted_listing({scripted_rev("a", 100)}, {failed}));
  auto items = check(*w);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["outcome"], "rolledBack");
  EXPECT_EQ(items[0]["reason"], "Container failed to start");
  EXPECT_EQ(items[0]["previousRevision"], "a");
  EXPECT_EQ(items[0]["text"],
            "checkout on Cloud Run: deploying checkout:b failed and was rolled back: Container failed to start");
  EXPECT_TRUE(check(*w).empty());
  EXPECT_TRUE(check(*w).empty());
}

TEST_F(DeployWatcherTest, ImagesOutsideTheFilterAreRecordedNotReported) {
  // The scripted images are all under acme/web, so none matches this filter.
  auto w = watcher(Json{{"resource", "svc"}, {"repository", "acme/api"}, {"partial", true}});
  script_.answers.push_back(scripted_listing({scripted_rev("a", 100)}));
  check(*w);
  // One listing with both a serving move to "b" and a canary share for "c", so the filter is
  // tested on both kinds at once.
  script_.answers.push_back(scripted_listing({scripted_rev("b", 90), scripted_rev("c", 10)}));
  EXPECT_TRUE(check(*w).empty());
  const DeployPos pos = stored();
  EXPECT_EQ(pos.current->id, "b");
  EXPECT_EQ(pos.past, (std::vector<std::string>{"a"}));
  // Ids are added and "a" stays, although this listing no longer has it. The filtered revisions
  // are in as well, so they count as seen.
  EXPECT_EQ(pos.shared, (std::vector<std::string>{"a", "b", "c"}));
  // A revision without containers never gives an item.
  Rev bare{"d", "d", {}, std::nullopt, "", 100};
  auto open = watcher(Json{{"resource", "svc"}});
  script_.answers.push_back(scripted_listing({bare}));
  EXPECT_TRUE(check(*open).empty());
  EXPECT_EQ(stored().current->id, "d");
}

TEST_F(DeployWatcherTest, TwelveChangesGiveTenThenTwo) {
  auto w = watcher(Json{{"resource", "svc"}, {"partial", true}, {"failures", true}});
  script_.answers.push_back(scripted_listing({scripted_rev("a", 100)}));
  check(*w);
  // "b" at 89 and eleven canaries at 1 each make 100: one serving move plus eleven partial shares,
  // twelve items in all.
  std::vector<Rev> revisions{scripted_rev("b", 89)};
  for (int i = 0; i < 11; ++i) revisions.push_back(scripted_rev("c" + std::to_string(i), 1));
  script_.answers.push_back(scripted_listing(revisions));
  auto first = check(*w);
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first[0]["revision"], "b");
  // The serving move comes first, then c0 to c8 in list order, which makes ten. c9 and c10 have to
  // wait.
  EXPECT_EQ(first[9]["revision"], "c8");
  // The listing is unchanged, so the last two can only come if the first check left them
  // unrecorded when it reached the cap. Marking all twelve as seen would lose them.
  script_.answers.push_back(scripted_listing(revisions));
  auto second = check(*w);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0]["revision"], "c9");
  EXPECT_EQ(second[1]["revision"], "c10");
  script_.answers.push_back(scripted_listing(revisions));
  EXPECT_TRUE(check(*w).empty());
}

TEST_F(DeployWatcherTest, AnotherServiceStartsOver) {
  auto w = watcher(Json{{"resource", "svc"}});
  script_.answers.push_back(scripted_listing({scripted_rev("a", 100)}));
  check(*w);
  // Same node and account, so this watcher finds the position stored for "svc". Its watch doesn't
  // match, and "b" becomes a new baseline instead of a move away from "a".
  auto other = watcher(Json{{"resource", "other"}});
  script_.answers.push_back(scripted_listing({scripted_rev("b", 100)}));
  EXPECT_TRUE(check(*other).empty());
  EXPECT_EQ(stored().watch, "test|other");
  // The scratch belongs to the old resource too, so the source is handed null and not what it left
  // for "svc".
  EXPECT_TRUE(script_.scratches.back().is_null());
  // So does a position that doesn't read.
  host_->memory[kKey] = R"({"watch":"test|other","watch":"x"})";
  script_.answers.push_back(scripted_listing({scripted_rev("c", 100)}));
  EXPECT_TRUE(check(*other).empty());
  EXPECT_EQ(stored().current->id, "c");
}

TEST_F(DeployWatcherTest, BusyKeepsTheBaselineForLater) {
  auto w = watcher();
  // A busy answer is a success without a listing. The position is stored, but started stays false
  // because there was nothing to take a baseline from.
  script_.answers.push_back(SourceReading{DeployBusy{}});
  EXPECT_TRUE(check(*w).empty());
  EXPECT_FALSE(stored().started);
  // This first real listing is the baseline, so "a" isn't reported; only the move to "b" after it
  // is.
  script_.answers.push_back(scripted_listing({scripted_rev("a", 100)}));
  EXPECT_TRUE(check(*w).empty());
  EXPECT_TRUE(stored().started);
  script_.answers.push_back(scripted_listing({scripted_rev("b", 100)}));
  EXPECT_EQ(check(*w).size(), 1u);
}

TEST_F(DeployWatcherTest, SlowDownHoldsTheWatcherAndTellsTheScheduler) {
  // Pairs the wait named by the error with the time the watcher really holds, in milliseconds. 500
  // is raised to 1,000, no stated wait gives 60,000, and two days (172,800,000) are cut to one
  // (86,400,000).
  struct Case {
    std::optional<std::uint64_t> wait;
    std::uint64_t held;
  } cases[] = {{500, 1'000}, {std::nullopt, 60'000}, {172'800'000, 86'400'000}};
  for (const auto& c : cases) {
    auto w = watcher();
    HttpError error = http_problem(429, "Quota exceeded");
    error.wait = c.wait;
    script_.answers.push_back(std::unexpected(error));
    // The later times are passed to check as offsets from this one, so the end of the hold is
    // tested to the millisecond: start + held - 1 is refused, start + held goes through.
    const std::uint64_t start = now();
    auto failed = w->check(start);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Cloud Run asked Vantrel to slow down: Quota exceeded");
    EXPECT_EQ(w->wait_until(), start + c.held);
    // Held: no request until the wait is over.
    const int calls = script_.calls;
    // A held check is an error and not an empty list, so a caller can tell waiting from nothing
    // new.
    EXPECT_FALSE(w->check(start + c.held - 1));
    EXPECT_EQ(script_.calls, calls);
    script_.answers.push_back(scripted_listing({scripted_rev("a", 100)}));
    EXPECT_TRUE(w->check(start + c.held));
    EXPECT_EQ(w->wait_until(), std::nullopt);
  }
  EXPECT_EQ(lines_.front(), "pipelines: Cloud Run check failed: Cloud Run asked Vantrel to slow down: Quota exceeded");
}

TEST_F(DeployWatcherTest, OtherFailuresAndAMissingAccount) {
  auto w = watcher();
  // A 403 is no request to slow down: the message is passed on without the added wording, and no
  // wait is set.
  script_.answers.push_back(std::unexpected(http_problem(403, "No access")));
  auto failed = w->check(now());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "No access");
  EXPECT_EQ(w->wait_until(), std::nullopt);
  // The fresh state is stored, and the source's scratch is left as it was.
  EXPECT_FALSE(stored().started);
  EXPECT_TRUE(stored().scratch.is_null());

  // Emptied so that the last check of this test can show that a watcher without an account stores
  // nothing.
  host_->memory.clear();
  auto none = watcher(Json{{"resource", "svc"}}, std::nullopt);
  auto refused = none->check(now());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Connect this trigger to an account for Cloud Run.");
  EXPECT_TRUE(host_->memory.empty());
}

TEST_F(DeployWatcherTest, TestRunShowsWhatServesNow) {
  RunContext context;
  context.account = "acct-1";
  context.host = host_;
  const Json settings{{"resource", "svc"}};
  // An item that started the run is passed on.
  auto passed = deploy_run(context, settings, Json{{"x", 1}}, kScriptedDeploy);
  ASSERT_TRUE(passed);
  script_.answers.push_back(scripted_listing({scripted_rev("a", 30), scripted_rev("b", 70)}));
  auto sample = deploy_run(context, settings, Json(), kScriptedDeploy);
  ASSERT_TRUE(sample);
  // A test run neither hands over the stored scratch nor writes to memory, so trying out a step
  // can't move the watcher's position.
  EXPECT_TRUE(script_.scratches.back().is_null());
  EXPECT_TRUE(host_->memory.empty());

  // Only the 503 may be retried by itself. Busy is not marked retryable, although its message
  // tells the user to try again.
  struct Case {
    std::expected<SourceReading, HttpError> answer;
    std::string message;
    bool retryable;
  } cases[] = {
      {SourceReading{DeployBusy{}}, "Cloud Run is in the middle of a change. Try again in a minute.", false},
      {scripted_listing({scripted_rev("a", 0)}), "Nothing is getting traffic here yet.", false},
      {std::unexpected(http_problem(503, "Unavailable")), "Unavailable", true},
      {std::unexpected(http_problem(403, "Denied")), "Denied", false},
  };
  for (auto& c : cases) {
    script_.answers.push_back(c.answer);
    auto failed = deploy_run(context, settings, Json(), kScriptedDeploy);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.message);
    EXPECT_EQ(failed.error().retryable, c.retryable);
  }
  context.account.reset();
  auto none = deploy_run(context, settings, Json(), kScriptedDeploy);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Connect this trigger to an account for Cloud Run.");
}

}  // namespace
}  // namespace vantrel::nodes
