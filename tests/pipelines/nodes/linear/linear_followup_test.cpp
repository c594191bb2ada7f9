// The Linear follow-up source against the loopback Linear, alone and under
// the shared quiet, past-due and done checks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/followup/followup_check.hpp"
#include "pipelines/nodes/linear/linear_client.hpp"
#include "pipelines/nodes/linear/linear_operations.hpp"
#include "linear_fake.hpp"

namespace vantrel::nodes {
namespace {

using linear_test::LinearFake;
using linear_test::linear_data;
using testing::FakePipelineHost;

// In milliseconds, like now_ and the times handed to iso_time_from_ms.
constexpr std::int64_t kHour = 3'600'000;

// An open, assigned issue without a project, whose number n appears in its id, key, title and
// link: "12" gives uuid-12 and ENG-12. It has no head or tail comment lists; a test adds those
// with comment_times when it needs them.
Json issue_node(std::string n, std::int64_t created, Json extra = Json::object()) {
  Json node = {{"id", "uuid-" + n},
               {"identifier", "ENG-" + n},
               {"title", "Issue " + n},
               {"url", "https://linear.app/acme/issue/ENG-" + n + "/issue"},
               {"dueDate", nullptr},
               {"createdAt", iso_time_from_ms(created)},
               {"completedAt", nullptr},
               {"canceledAt", nullptr},
               {"assignee", {{"id", "u1"}, {"name", "Mia Torres"}, {"url", "https://linear.app/acme/profiles/mia"}}},
               {"state", {{"name", "Todo"}, {"type", "unstarted"}}},
               {"team", {{"name", "Engineering"}}},
               {"project", nullptr}};
  // The merge is shallow: an extra "state" replaces the whole state object, so it must bring both
  // name and type.
  node.update(extra);
  return node;
}

// Builds the two short comment lists an issue is listed with. An absent time gives an empty list,
// which says the issue has no comments; that is different from a node with no lists at all, where
// nothing is known about them.
Json comment_times(std::optional<std::int64_t> head, std::optional<std::int64_t> tail) {
  auto list = [](std::optional<std::int64_t> at) {
    return at ? Json{{"nodes", {{{"createdAt", iso_time_from_ms(*at)}}}}} : Json{{"nodes", Json::array()}};
  };
  return {{"head", list(head)}, {"tail", list(tail)}};
}

// The one optional sets both paging fields, so a page can't claim to have a successor without
// giving its cursor, or the reverse.
Json issues_page(Json nodes, std::optional<std::string> next = std::nullopt) {
  return {{"issues", {{"nodes", std::move(nodes)}, {"pageInfo", {{"hasNextPage", next.has_value()}, {"endCursor", next ? Json(*next) : Json()}}}}}};
}

Json comment_node(std::string id, std::int64_t at, std::string user = "u2") {
  return {{"id", std::move(id)}, {"createdAt", iso_time_from_ms(at)}, {"user", {{"id", std::move(user)}, {"name", "Lena Park"}}}};
}

// The direction changes just the paging fields: a backward page continues from startCursor, a
// forward one from endCursor. The nodes stay in the order the caller gives, which the search test
// relies on.
Json comments_page(Json nodes, bool backward, std::optional<std::string> next = std::nullopt) {
  Json info = backward ? Json{{"hasPreviousPage", next.has_value()}, {"startCursor", next ? Json(*next) : Json()}}
                       : Json{{"hasNextPage", next.has_value()}, {"endCursor", next ? Json(*next) : Json()}};
  return {{"issue", {{"comments", {{"nodes", std::move(nodes)}, {"pageInfo", info}}}}}};
}

class LinearFollowupTest : public ::testing::Test {
 protected:
  // now_ is read once, and issue times are set relative to it. It doesn't follow the fake clock
  // when a test advances it, so such a test must ask the clock again.
  LinearFollowupTest() {
    host_->forward_requests();
    now_ = static_cast<std::int64_t>(host_->fake_clock().now_ms());
  }
  const FollowupSource& source() const { return *linear_followup_source(); }
  Json settings(Json extra = Json::object()) const {
    Json s = {{"target", "scope"}, {"team", "T1"}, {"project", ""}, {"cycle", "none"}};
    s.update(extra);
    return s;
  }
  // Puts the Linear source under the shared follow-up checks. Each call makes a new trigger, so a
  // test about what is remembered between checks keeps one and calls it repeatedly.
  std::unique_ptr<NodeTrigger> trigger(FollowupKind kind, Json extra = Json::object()) {
    return make_followup_trigger(kind, source(), settings(std::move(extra)), TriggerContext{"pipe-1/node-1", "acct-1", host_});
  }

  std::shared_ptr<FakePipelineHost> host_ = std::make_shared<FakePipelineHost>();
  LinearFake fake_;
  std::int64_t now_ = 0;
};

// A project of "*" adds no project condition, and the current cycle becomes isActive. The state
// condition is there whatever the settings say, because open items exclude completed, canceled and
// duplicate issues.
TEST_F(LinearFollowupTest, TheScopeBecomesLinearsIssueFilter) {
  fake_.on("issuesWithComments", issues_page(Json::array()));
  auto items = source().open_items(*host_, "acct-1", settings({{"project", "*"}, {"cycle", "current"}}));
  ASSERT_TRUE(items) << items.error().message;
  EXPECT_EQ(fake_.calls().at(0).variables,
            (Json{{"after", nullptr},
                  {"filter",
                   {{"team", {{"id", {{"eq", "T1"}}}}},
                    {"cycle", {{"isActive", {{"eq", true}}}}},
                    {"state", {{"type", {{"nin", {"completed", "canceled", "duplicate"}}}}}}}}}));
  // The noun follows the narrowest choice: a named project wins over the cycle, and the cycle over
  // the team. A project of "*" doesn't count as named, so the first line gives "cycle".
  EXPECT_EQ(source().scope_noun(settings({{"project", "*"}, {"cycle", "current"}})), "cycle");
  EXPECT_EQ(source().scope_noun(settings({{"project", "P1"}, {"cycle", "current"}})), "project");
  EXPECT_EQ(source().scope_noun(settings()), "team");
  // Spaces around the project id are trimmed before it goes into the filter.
  EXPECT_EQ(linear_followup_scope(settings({{"project", " P1 "}}))->at("project"), (Json{{"id", {{"eq", "P1"}}}}));

  // Unlike the project, the team can't be "*"; the source answers with an error instead of reading
  // every team.
  auto no_team = source().open_items(*host_, "acct-1", settings({{"team", "*"}}));
  ASSERT_FALSE(no_team);
  EXPECT_EQ(no_team.error().message, "Choose a team in this trigger's settings.");
}

// A duplicate counts as cancelled, not done, and its end time is canceledAt (created plus one
// hour) even though completedAt holds a later time.
TEST_F(LinearFollowupTest, IssueNodesBecomeItems) {
  const std::int64_t created = now_ - 100 * kHour;
  const struct {
    const char* name;
    Json node;
    bool done, cancelled;
    // The last comment time is empty when the node has no comment lists, the creation time when
    // both lists are empty, and otherwise the later of the two readable times.
    std::optional<std::int64_t> done_at, last_comment;
  } cases[] = {
      {"duplicate", issue_node("1", created, {{"state", {{"name", "Dup"}, {"type", "duplicate"}}},
                                              {"canceledAt", iso_time_from_ms(created + kHour)},
                                              {"completedAt", iso_time_from_ms(created + 2 * kHour)}}),
       false, true, created + kHour, std::nullopt},
      {"completed", issue_node("2", created, {{"state", {{"name", "Done"}, {"type", "completed"}}},
                                              {"completedAt", iso_time_from_ms(created + 2 * kHour)}}),
       true, false, created + 2 * kHour, std::nullopt},
      {"no comments", [&] { Json n = issue_node("3", created); n.update(comment_times({}, {})); return n; }(), false,
       false, std::nullopt, created},
      {"head unreadable, tail reads",
       [&] {
         Json n = issue_node("4", created);
         n.update(comment_times({}, created + 5 * kHour));
         // Replaces the empty head with a time that can't be parsed. It is passed over, and the
         // tail's time at five hours still counts.
         n["head"]["nodes"] = {{{"createdAt", "soon"}}};
         return n;
       }(),
       false, false, std::nullopt, created + 5 * kHour},
      {"head and later tail", [&] { Json n = issue_node("5", created); n.update(comment_times(created + kHour, created + 3 * kHour)); return n; }(),
       false, false, std::nullopt, created + 3 * kHour},
  };
  for (const auto& c : cases) {
    const FollowupItem item = linear_issue_to_item(c.node);
    EXPECT_EQ(item.done, c.done) << c.name;
    EXPECT_EQ(item.cancelled, c.cancelled) << c.name;
    EXPECT_EQ(item.done_at, c.done_at) << c.name;
    EXPECT_EQ(item.listed_comment_at, c.last_comment) << c.name;
    // The nodes have a null project, so the team's name stands in for it.
    EXPECT_EQ(item.project, "Engineering") << c.name;
    ASSERT_EQ(item.assignees.size(), 1u) << c.name;
    EXPECT_EQ(item.assignees[0].link, "https://linear.app/acme/profiles/mia") << c.name;
  }
  // The listed time here equals created, so asking with created says yes and one millisecond
  // earlier says no. The completed issue has no listed time and says no even for now_. Both rows
  // are picked by position, so a row inserted above them would change what is tested.
  const FollowupItem quiet = linear_issue_to_item(cases[2].node);
  EXPECT_TRUE(source().has_last_comment(quiet, created));
  EXPECT_FALSE(source().has_last_comment(quiet, created - 1));
  EXPECT_FALSE(source().has_last_comment(linear_issue_to_item(cases[1].node), now_));
  // The due date is trimmed and kept as a calendar day, not turned into a moment.
  const FollowupItem due = linear_issue_to_item(issue_node("6", created, {{"dueDate", " 2026-10-30 "}}));
  EXPECT_EQ(due.due, FollowupDue(DueDay{"2026-10-30"}));
}

TEST_F(LinearFollowupTest, TheCommentSearchWalksFromTheNewest) {
  const std::int64_t t = now_ - 50 * kHour;
  // Oldest first on the forward page: the search starts again from the newest.
  fake_.on("commentsForward", comments_page({comment_node("c1", t), comment_node("c2", t + kHour)}, false, "f2"));
  // A null cursor asks for the newest page, which points to b2 for the one before it. Within a
  // page the comments run oldest first, so the newest of the first page is c10, its last.
  fake_.on("commentsBackward", [&](const Json& variables) {
    if (variables["before"].is_null()) {
      return linear_data(comments_page({comment_node("c9", t + 8 * kHour), comment_node("c10", t + 9 * kHour)}, true, "b2"));
    }
    return linear_data(comments_page(Json::array({comment_node("c7", t + 6 * kHour)}), true));
  });
  FollowupItem item{.id = "uuid-1"};
  auto newest = source().last_comment(*host_, "acct-1", item, {});
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ((*newest)->id, "c10");
  EXPECT_EQ((*newest)->author->name, "Lena Park");
  // The set holds comment ids to pass over. With c9 and c10 in it the first backward page has
  // nothing left, so the search follows b2 and finds c7, as the last request's cursor confirms.
  auto older = source().last_comment(*host_, "acct-1", item, {"c9", "c10"});
  ASSERT_TRUE(older && *older);
  EXPECT_EQ((*older)->id, "c7");
  EXPECT_EQ(fake_.calls().back().variables, (Json{{"id", "uuid-1"}, {"before", "b2"}}));
}

TEST_F(LinearFollowupTest, TheCommentSearchGivesUpAfterFourPages) {
  const std::int64_t t = now_ - 50 * kHour;
  // This page lists the later comment first, so the search stays on forward pages instead of
  // starting again from the other end. Each page holds just the skipped id and promises another,
  // so the page limit is what ends the walk.
  fake_.on("commentsForward", [&](const Json&) {
    return linear_data(comments_page({comment_node("seen", t + kHour), comment_node("seen", t)}, false, "next"));
  });
  auto none = source().last_comment(*host_, "acct-1", FollowupItem{.id = "uuid-1"}, {"seen"});
  // Giving up is not an error: the call succeeds with an empty optional.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(fake_.count("commentsForward"), 4u);
}

// The bound is inclusive: an issue finished exactly at since is kept, and one finished a
// millisecond earlier is dropped. The fake returns both whatever the filter says, so the source
// has to check the times itself.
TEST_F(LinearFollowupTest, DoneSinceKeepsWhatWasDoneAtOrAfterTheTime) {
  const std::int64_t since = now_ - 2 * kHour;
  auto done_at = [](std::int64_t at) {
    return Json{{"state", {{"name", "Done"}, {"type", "completed"}}}, {"completedAt", iso_time_from_ms(at)}};
  };
  fake_.on("issues", issues_page({issue_node("1", since - kHour, done_at(since)),
                                  issue_node("2", since - kHour, done_at(since - 1))}));
  auto items = source().done_since(*host_, "acct-1", settings(), since);
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].key, "ENG-1");
  const Json filter = fake_.calls().at(0).variables["filter"];
  EXPECT_EQ(filter["state"], (Json{{"type", {{"in", {"completed", "canceled", "duplicate"}}}}}));
  // Either end time may qualify an issue, since a canceled one need not have a completedAt.
  EXPECT_EQ(filter["or"], Json::array({{{"completedAt", {{"gte", iso_time_from_ms(since)}}}},
                                       {{"canceledAt", {{"gte", iso_time_from_ms(since)}}}}}));
}

// Checks both sides of the limit: 150 open issues pass and 151 fail the whole check, instead of
// being cut off at 150.
TEST_F(LinearFollowupTest, OpenScopesPastTheLimitFailTheCheck) {
  for (const int count : {150, 151}) {
    // The cursor is the page number as text, with null for page 0. For 151 issues, page 3 holds
    // just the last one; for 150, page 2 is the end because 3 * 50 < 150 is false. count is
    // captured by value because the fake keeps the script after the loop body ends.
    fake_.on("issuesWithComments", [&, count](const Json& variables) {
      const int page = variables["after"].is_null() ? 0 : std::stoi(variables["after"].get<std::string>());
      Json nodes = Json::array();
      for (int i = page * 50; i < std::min(count, page * 50 + 50); ++i) {
        Json node = issue_node(std::to_string(i + 1), now_ - 200 * kHour);
        node.update(comment_times({}, {}));
        nodes.push_back(std::move(node));
      }
      const bool more = (page + 1) * 50 < count;
      return linear_data(issues_page(std::move(nodes), more ? std::optional(std::to_string(page + 1)) : std::nullopt));
    });
    auto check = trigger(FollowupKind::quiet)->check(host_->fake_clock().now_ms());
    if (count == 150) {
      EXPECT_TRUE(check) << check.error().message;
    } else {
      ASSERT_FALSE(check);
      EXPECT_EQ(check.error().message, "This team has more than 150 open tasks. Pick a smaller project, list or sprint.");
    }
  }
}

TEST_F(LinearFollowupTest, TooManyPagesOfDoneIssuesFail) {
  // The pages are empty but always promise another, so the stop depends on the number of pages
  // read, not on issues collected. The twentieth request is the last, and the result is an error
  // rather than a partial list.
  fake_.on("issues", [&](const Json&) { return linear_data(issues_page(Json::array(), "more")); });
  auto items = source().done_since(*host_, "acct-1", settings(), now_);
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message, "Linear has more than 1000 issues to read here. Pick a smaller team or project.");
  EXPECT_EQ(fake_.count("issues"), 20u);
}

// ENG-12 has no comments, so its last activity is its creation 200 hours ago. ENG-13 is equally
// old, but its tail shows a comment from an hour ago.
TEST_F(LinearFollowupTest, AQuietIssueStartsARunOnce) {
  const std::int64_t created = now_ - 200 * kHour;
  Json quiet = issue_node("12", created);
  quiet.update(comment_times({}, {}));
  Json lively = issue_node("13", created);
  lively.update(comment_times(created + kHour, now_ - kHour));
  fake_.on("issuesWithComments", issues_page({quiet, lively}));
  fake_.on("commentsForward", comments_page(Json::array({comment_node("c1", now_ - kHour)}), false));
  auto watch = trigger(FollowupKind::quiet, {{"quietFor", "72"}});
  auto first = watch->check(host_->fake_clock().now_ms());
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0]["key"], "ENG-12") << (*first)[0];
  // Only the issue with comments needed them read.
  EXPECT_EQ(fake_.count("commentsForward"), 1u);
  // The empty lists of ENG-12 already say that it has no comments, so the one comment request must
  // be for ENG-13.
  EXPECT_EQ(fake_.calls().back().variables["id"], "uuid-13");
  // The same trigger is asked again a minute later, with the same answers from the fake. ENG-12 is
  // still quiet but has been reported, so no second run starts.
  auto again = watch->check(host_->fake_clock().now_ms() + 60'000);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

// The two issues differ in number and due date, so the date alone decides. The years 2020 and 2999
// lie far to either side of the present, which keeps the test independent of the exact clock time.
TEST_F(LinearFollowupTest, APastDueIssueStartsARun) {
  Json late = issue_node("20", now_ - 500 * kHour, {{"dueDate", "2020-01-02"}});
  late.update(comment_times({}, {}));
  Json later = issue_node("21", now_ - 500 * kHour, {{"dueDate", "2999-01-02"}});
  later.update(comment_times({}, {}));
  fake_.on("issuesWithComments", issues_page({late, later}));
  auto check = trigger(FollowupKind::pastDue)->check(host_->fake_clock().now_ms());
  ASSERT_TRUE(check) << check.error().message;
  ASSERT_EQ(check->size(), 1u);
  EXPECT_EQ((*check)[0]["key"], "ENG-20");
}

// The first check finds nothing and comes before the issue is finished, so what the second check
// reports is new since then.
TEST_F(LinearFollowupTest, TheDoneTriggerReportsAFinishedIssueOnce) {
  auto done = trigger(FollowupKind::done);
  fake_.on("issues", issues_page(Json::array()));
  auto first = done->check(host_->fake_clock().now_ms());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->empty());
  host_->fake_clock().advance(std::chrono::hours(1));
  // Taken from the advanced clock, not from now_: the issue is finished 59 minutes after the first
  // check and one minute before the second.
  const std::int64_t finished = static_cast<std::int64_t>(host_->fake_clock().now_ms()) - 60'000;
  fake_.on("issues", issues_page(Json::array({issue_node("30", finished - kHour,
                                             {{"state", {{"name", "Done"}, {"type", "completed"}}},
                                              {"completedAt", iso_time_from_ms(finished)}})})));
  auto second = done->check(host_->fake_clock().now_ms());
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0]["key"], "ENG-30");
  // The fake still returns ENG-30 here, so the empty result comes from the trigger, which doesn't
  // report the same finished issue twice.
  host_->fake_clock().advance(std::chrono::hours(1));
  auto third = done->check(host_->fake_clock().now_ms());
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_TRUE(third->empty());
}

TEST_F(LinearFollowupTest, OneIssueAndTheOwnUser) {
  Json one = issue_node("40", now_ - kHour, {{"trashed", false}});
  one.update(comment_times({}, {}));
  // The account's key is "Acme" and the link says "acme"; the two are accepted as the same
  // workspace despite the case.
  fake_.on("oneIssue", Json{{"issue", one}, {"organization", {{"urlKey", "Acme"}}}});
  auto item = source().item_by_ref(*host_, "acct-1", "https://linear.app/acme/issue/ENG-40/x");
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->id, "uuid-40");
  // Both comment lists are empty, yet a time is present, because the creation time is used in that
  // case.
  EXPECT_TRUE(item->listed_comment_at);

  // Linear can answer without an error and still give a null issue, which the source turns into a
  // 404.
  fake_.on("oneIssue", Json{{"issue", nullptr}, {"organization", {{"urlKey", "acme"}}}});
  auto gone = source().item_by_ref(*host_, "acct-1", "ENG-40");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().status, 404);
  auto unreadable = source().item_by_ref(*host_, "acct-1", "hello");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, kLinearNotAReference);

  fake_.on("viewer", Json{{"viewer", {{"id", "u-me"}}}});
  EXPECT_EQ(source().current_user(*host_, "acct-1").value_or(""), "u-me");
  // An empty id is treated as a bad answer from Linear and reported as 502, so it never passes for
  // a user.
  fake_.on("viewer", Json{{"viewer", {{"id", ""}}}});
  auto nobody = source().current_user(*host_, "acct-1");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().status, 502);
  EXPECT_EQ(nobody.error().message, "Linear didn't say which user this account is.");
}

// The target decides which settings are checked: rows watching one issue have no team and get no
// complaint about it. A blank task and an unreadable one give different messages, and "*" is fine
// for the project but not for the team.
TEST(LinearFollowupValidate, TargetsAndScopes) {
  const struct {
    Json settings;
    std::vector<std::string> problems;
  } cases[] = {
      {{{"target", "one"}, {"task", "  "}}, {"Paste the link of the one to watch, or set Watch to every open one"}},
      {{{"target", "one"}, {"task", "ENG-123"}}, {}},
      {{{"target", "one"}, {"task", "https://linear.app/acme/issue/ENG-1"}}, {}},
      {{{"target", "one"}, {"task", "hello"}}, {"That isn't a Linear issue link or ID"}},
      {{{"target", "scope"}, {"team", ""}}, {"Choose a team"}},
      {{{"target", "scope"}, {"team", "*"}}, {"Choose a team"}},
      {{{"target", "scope"}, {"team", "T1"}, {"project", "*"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(linear_followup_validate(c.settings), c.problems) << c.settings;
}

}  // namespace
}  // namespace vantrel::nodes
