// The push trigger's check against a loopback GitHub whose activity list
// pages like GitHub's: where a first check stands, how far a catch-up reads,
// what it says about what it couldn't read, and the branch-head fallback.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../github/github_fake.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/github_push/push_check.hpp"
#include "pipelines/nodes/github_push/push_record.hpp"

namespace vantrel::nodes {
namespace {

using github_test::GitHubFake;
using github_test::github_json;
using github_test::path_of;
using testing::FakePipelineHost;
using testing::ReceivedRequest;
using testing::ServerReply;

constexpr std::uint64_t kPushMinute = 60'000;
constexpr std::uint64_t kPushDay = 86'400'000;

std::string query_text_of(const ReceivedRequest& r) {
  const auto q = r.target.find('?');
  return q == std::string::npos ? "" : r.target.substr(q + 1);
}

// GitHub's activity list of acme/web, newest first, 100 a page with a
// rel="next" link while more remain.
class ActivityList {
 public:
  explicit ActivityList(GitHubFake& fake) : fake_(fake) {
    fake.service.on("GET", "/repos/acme/web/activity", [this](const ReceivedRequest& r) { return page(r); });
    fake.service.on("GET", "/repos/acme/web", github_json({{"default_branch", "main"}}));
    fake.service.on("GET", "/repos/acme/web/branches/main", github_json({{"commit", {{"sha", "head0"}}}}));
  }
  // A push `minutes_ago` before `now`; ids grow with each one added.
  Json& push(std::uint64_t now, std::uint64_t minutes_ago, std::string branch = "main", std::string type = "push",
             std::string login = "ana") {
    std::lock_guard lock(fake_.mutex);
    ++next_id_;
    entries.insert(entries.begin(), Json{{"id", next_id_},
                                         {"ref", "refs/heads/" + branch},
                                         {"timestamp", iso_time_from_ms(static_cast<std::int64_t>(now - minutes_ago * kPushMinute))},
                                         {"activity_type", type},
                                         {"actor", {{"login", login}}},
                                         {"before", fmt::format("b{}", next_id_)},
                                         {"after", fmt::format("a{}", next_id_)}});
    return entries.front();
  }
  std::vector<ReceivedRequest> pages() const {
    std::vector<ReceivedRequest> out;
    for (const auto& r : fake_.service.requests()) {
      if (path_of(r) == "/repos/acme/web/activity") out.push_back(r);
    }
    return out;
  }

  std::vector<Json> entries;
  std::string next_link_host = "https://api.github.com";
  std::optional<int> fail_status;
  testing::HeaderPairs headers;

 private:
  ServerReply page(const ReceivedRequest& r) {
    std::lock_guard lock(fake_.mutex);
    if (fail_status) return github_json({{"message", "Not Found"}}, *fail_status);
    const std::string etag = fmt::format("\"{}\"", next_id_);
    if (r.header("if-none-match") == etag) return ServerReply{304, {}, ""};
    const std::string query = query_text_of(r);
    int number = 1;
    if (auto at = query.find("&page="); at != std::string::npos) number = std::stoi(query.substr(at + 6));
    std::vector<Json> listed;
    std::string wanted;
    if (auto at = query.find("ref="); at != std::string::npos) {
      wanted = query.substr(at + 4);
      wanted = wanted.substr(0, wanted.find('&'));
    }
    for (const Json& entry : entries) {
      if (wanted.empty() || percent_encode(entry["ref"].get<std::string>()) == wanted) listed.push_back(entry);
    }
    Json body = Json::array();
    const std::size_t from = static_cast<std::size_t>(number - 1) * 100;
    for (std::size_t i = from; i < listed.size() && i < from + 100; ++i) body.push_back(listed[i]);
    testing::HeaderPairs out = headers;
    out.emplace_back("ETag", etag);
    if (from + 100 < listed.size()) {
      out.emplace_back("Link", fmt::format("<{}/repos/acme/web/activity?direction=desc&per_page=100&page={}>; rel=\"next\"",
                                           next_link_host, number + 1));
    }
    return github_json(body, 200, std::move(out));
  }

  GitHubFake& fake_;
  std::int64_t next_id_ = 0;
};

class PushCheckTest : public ::testing::Test {
 protected:
  PushCheckTest() {
    host_->forward_requests();
    host_->fake_clock().set_wall_ms(now_);
  }
  std::unique_ptr<NodeTrigger> trigger(Json settings = Json::object()) {
    if (!settings.contains("repo")) settings["repo"] = "acme/web";
    return push_trigger_new(settings, TriggerContext{"pipe-1/node-1", "acct-1", host_});
  }
  std::vector<Json> check(NodeTrigger& trigger) {
    auto items = trigger.check(now_);
    EXPECT_TRUE(items) << (items ? "" : items.error().message);
    return items ? *items : std::vector<Json>();
  }
  Json memory() { return *parse_json(host_->memory.at(key_)); }
  void later(std::uint64_t ms) { now_ += ms; }

  std::shared_ptr<FakePipelineHost> host_ = std::make_shared<FakePipelineHost>();
  GitHubFake fake_;
  ActivityList activity_{fake_};
  std::uint64_t now_ = 1'793'000'000'000;
  const std::string key_ = "github/pipe-1/node-1/acct-1";
};

TEST_F(PushCheckTest, AFirstCheckFromNowStandsAtTheNewestEntryAndReportsOnlyLaterPushes) {
  for (int i = 40; i > 0; --i) activity_.push(now_, i);
  auto push = trigger();
  EXPECT_TRUE(check(*push).empty());
  EXPECT_EQ(memory()["lastId"], 40);
  EXPECT_EQ(memory()["resolved"], "main");
  EXPECT_EQ(activity_.pages()[0].target, "/repos/acme/web/activity?direction=desc&per_page=100&ref=refs%2Fheads%2Fmain");
  later(5 * kPushMinute);
  activity_.push(now_, 1);
  const auto items = check(*push);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["pushCount"], 1);
  EXPECT_EQ(items[0]["firstCheck"], false);
  EXPECT_EQ(memory()["lastId"], 41);
  EXPECT_EQ(memory()["lastAfter"], "a41");
  // Nothing new: GitHub answers 304 and nothing is written.
  const std::string before = host_->memory.at(key_);
  later(5 * kPushMinute);
  EXPECT_TRUE(check(*push).empty());
  EXPECT_EQ(host_->memory.at(key_), before);
}

TEST_F(PushCheckTest, FirstDaysThreeReportsTheLastSeventyTwoHoursOneRunPerBranch) {
  activity_.push(now_, 4 * 24 * 60, "main");
  activity_.push(now_, 2 * 24 * 60, "release/1.0");
  activity_.push(now_, 60, "main");
  activity_.push(now_, 30, "release/2.0");
  activity_.push(now_, 10, "release/1.0");
  auto push = trigger(Json{{"branch", "release/*"}, {"firstDays", "3"}});
  const auto items = check(*push);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["branch"], "release/1.0");
  EXPECT_EQ(items[0]["pushCount"], 2);
  EXPECT_EQ(items[0]["firstCheck"], true);
  EXPECT_EQ(items[1]["branch"], "release/2.0");
  EXPECT_EQ(items[0]["more"], nullptr);
  // A pattern lists every branch: no ref in the query.
  EXPECT_EQ(activity_.pages()[0].target, "/repos/acme/web/activity?direction=desc&per_page=100");
}

TEST_F(PushCheckTest, ACatchUpReadsBackToTheLastEntryAndNoFurther) {
  auto push = trigger();
  activity_.push(now_, 300);
  check(*push);
  for (int i = 250; i > 0; --i) activity_.push(now_, i);
  later(kPushMinute);
  const auto items = check(*push);
  // lastId sits on page 3: three pages read, the newest 100 handed on.
  EXPECT_EQ(activity_.pages().size(), 4u);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["pushCount"], 100);
  EXPECT_EQ(items[0]["more"]["pushes"], 150);
  EXPECT_EQ(items[0]["more"]["text"], fmt::format("\u2026and 150 more pushes since {}", day_text(now_ - 250 * kPushMinute)));
  EXPECT_FALSE(items[0]["more"].contains("unread"));
}

TEST_F(PushCheckTest, TwelveHundredPushesReadTenPagesAndSayWhatWasntRead) {
  auto push = trigger();
  activity_.push(now_, 2 * 24 * 60);
  check(*push);
  const Json old_at = memory()["lastAt"];
  for (int i = 1200; i > 0; --i) activity_.push(now_, i);
  const auto items = check(*push);
  EXPECT_EQ(activity_.pages().size(), 11u);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["pushCount"], 100);
  const Json& more = items[0]["more"];
  EXPECT_EQ(more["pushes"], 900);
  EXPECT_EQ(more["since"], old_at);
  EXPECT_EQ(more["unread"], true);
  EXPECT_EQ(more["text"], fmt::format("\u2026and older pushes from {} to {} weren't read (catch-up reads 30 days at most).",
                                      day_text(now_ - 2 * kPushDay), day_text(now_ - 1000 * kPushMinute)));
  EXPECT_EQ(memory()["lastId"], 1201);
}

TEST_F(PushCheckTest, FortyDaysOffStopsAtThirtyDays) {
  auto push = trigger();
  activity_.push(now_, 41 * 24 * 60);
  check(*push);
  activity_.push(now_, 35 * 24 * 60);
  activity_.push(now_, 10);
  const auto items = check(*push);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["pushCount"], 1);
  EXPECT_EQ(items[0]["more"]["text"],
            fmt::format("\u2026and older pushes from {} to {} weren't read (catch-up reads 30 days at most).",
                        day_text(now_ - 41 * kPushDay), day_text(now_ - 30 * kPushDay)));
}

TEST_F(PushCheckTest, ANextLinkElsewhereIsNotFollowedAndEndsTheWalkWithTheNotice) {
  auto push = trigger();
  activity_.push(now_, 500);
  check(*push);
  for (int i = 150; i > 0; --i) activity_.push(now_, i);
  activity_.next_link_host = "https://evil.example";
  const auto items = check(*push);
  EXPECT_EQ(activity_.pages().size(), 2u);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["more"]["unread"], true);
  EXPECT_EQ(items[0]["pushCount"], 100);
}

TEST_F(PushCheckTest, TheSettingsDecideWhichPushesCount) {
  auto push = trigger(Json{{"forcePushes", false}, {"prMerges", true}});
  check(*push);
  activity_.push(now_, 5, "main", "force_push");
  activity_.push(now_, 4, "main", "push", "dependabot[bot]");
  activity_.push(now_, 3, "main", "merge_queue_merge", "github-merge-queue[bot]");
  activity_.push(now_, 2, "main", "push", "Ana[BOT]");
  activity_.push(now_, 1, "other", "push");
  const auto items = check(*push);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["pushers"], (Json{"github-merge-queue[bot]", "Ana[BOT]"}));
}

TEST_F(PushCheckTest, ABranchCreatedWithoutCommitsStartsNoRun) {
  auto push = trigger(Json{{"branch", "feature/*"}});
  check(*push);
  Json& created = activity_.push(now_, 1, "feature/x", "branch_creation");
  created["before"] = kZeroSha;
  fake_.service.on("GET", "/repos/acme/web/commits", github_json(Json::array()));
  EXPECT_TRUE(check(*push).empty());
  EXPECT_EQ(memory()["lastId"], 1);
}

TEST_F(PushCheckTest, AFailedPayloadKeepsTheMarkSoThePushesComeAgain) {
  auto push = trigger();
  check(*push);
  activity_.push(now_, 1);
  fake_.service.on("GET", "/repos/acme/web/compare/b1...a1", github_json({{"message", "Server Error"}}, 502));
  ASSERT_FALSE(push->check(now_));
  EXPECT_EQ(memory()["lastId"], 0);
  fake_.service.on("GET", "/repos/acme/web/compare/b1...a1", github_json({{"commits", Json::array()}}));
  EXPECT_EQ(check(*push).size(), 1u);
  EXPECT_EQ(memory()["lastId"], 1);
}

TEST_F(PushCheckTest, WithoutActivityAccessTheBranchHeadIsWatchedAsOneSegment) {
  activity_.fail_status = 404;
  fake_.service.on("GET", "/repos/acme/web/branches/release%2F1.0",
                   github_json({{"commit", {{"sha", "h1"}}}}, 200, {{"ETag", "\"h1\""}}));
  auto push = trigger(Json{{"branch", "release/1.0"}});
  EXPECT_TRUE(check(*push).empty());
  EXPECT_EQ(memory()["mode"], "commits");
  EXPECT_EQ(memory()["modeAt"], now_);
  EXPECT_EQ(memory()["head"], "h1");
  fake_.service.on("GET", "/repos/acme/web/branches/release%2F1.0", github_json({{"commit", {{"sha", "h2"}}}}));
  later(5 * kPushMinute);
  const auto items = check(*push);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["fromBranchHead"], true);
  EXPECT_EQ(items[0]["pushes"][0]["pusher"], nullptr);
  EXPECT_EQ(items[0]["pushes"][0]["before"], "h1");
  // The activity list is asked only once within the day.
  EXPECT_EQ(activity_.pages().size(), 1u);

  // "../x" stays one segment too.
  auto odd = push_trigger_new(Json{{"repo", "acme/web"}, {"branch", "../x"}},
                              TriggerContext{"pipe-1/node-2", "acct-1", host_});
  ASSERT_FALSE(odd->check(now_));
  bool sent = false;
  for (const auto& r : fake_.service.requests()) sent = sent || path_of(r) == "/repos/acme/web/branches/..%2Fx";
  EXPECT_TRUE(sent);
}

TEST_F(PushCheckTest, ASecondaryRateLimitIsASlowDownNotBranchHeadMode) {
  auto scripted = std::make_shared<FakePipelineHost>();
  scripted->replies.push_back(nodes::HttpResponse{{}, std::nullopt, Json{{"default_branch", "main"}}, 200});
  scripted->replies.push_back(std::unexpected(http_problem(403, "You have exceeded a secondary rate limit.")));
  auto push = push_trigger_new(Json{{"repo", "acme/web"}}, TriggerContext{"pipe-1/node-1", "acct-1", scripted});
  auto failed = push->check(now_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "GitHub asked Vantrel to slow down: You have exceeded a secondary rate limit.");
  EXPECT_EQ(push->wait_until(), now_ + 60'000);
  EXPECT_EQ(scripted->sent.size(), 2u);  // no /user, no branch head
  EXPECT_TRUE(scripted->memory.empty());
  ASSERT_FALSE(push->check(now_ + 59'000));
  EXPECT_EQ(scripted->sent.size(), 2u);
}

TEST_F(PushCheckTest, APollIntervalIsHonouredUpToAnHour) {
  activity_.headers = {{"X-Poll-Interval", "7200"}};
  auto push = trigger();
  check(*push);
  EXPECT_EQ(push->wait_until(), now_ + 3'600'000);
  ASSERT_TRUE(push->check(now_ + 3'599'000));
  EXPECT_EQ(activity_.pages().size(), 1u);
}

TEST(PushNextPage, OnlyGitHubsOwnActivityAddress) {
  struct Case {
    std::string link;
    bool named;
    std::optional<std::string> url;
  };
  const std::string own = "https://api.github.com/repos/acme/web/activity?page=2";
  const std::vector<Case> cases = {
      {"<" + own + ">; rel=\"next\", <https://api.github.com/x>; rel=\"last\"", true, own},
      {"<https://api.github.com/repos/acme/web/activity?page=9>; rel=\"last\"", false, std::nullopt},
      {"<https://user@api.github.com/repos/acme/web/activity?page=2>; rel=\"next\"", true, std::nullopt},
      {"<http://api.github.com/repos/acme/web/activity?page=2>; rel=\"next\"", true, std::nullopt},
      {"<https://api.github.com/repos/acme/api/activity?page=2>; rel=\"next\"", true, std::nullopt},
      {"<https://api.github.com/user>; rel=\"next\"", true, std::nullopt},
  };
  for (const Case& test : cases) {
    const ActivityNextPage next = next_activity_page({{"link", test.link}}, "acme/web");
    EXPECT_EQ(next.named, test.named) << test.link;
    EXPECT_EQ(next.url, test.url) << test.link;
  }
}

}  // namespace
}  // namespace vantrel::nodes
