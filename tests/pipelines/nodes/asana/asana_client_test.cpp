// How the Asana steps read references, tasks and times, and what the shared
// reads ask the loopback Asana and make of its answers.
#include <gtest/gtest.h>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "asana_fake.hpp"
#include "pipelines/nodes/asana/asana_client.hpp"
#include "pipelines/nodes/asana/asana_operations.hpp"
#include "support/fake_pipeline_host.hpp"

namespace vantrel::nodes {
namespace {

using asana_test::AsanaFake;
using asana_test::asana_error;
using asana_test::query_pairs;
using testing::FakePipelineHost;

// Checks how text, task objects and due dates are turned into the values the Asana steps work
// with, and then how the shared reads behave over HTTP. The first tests are pure calls, mostly
// tables of input and expected result, and need no host or fake. The AsanaReadsTest cases put data
// or a one-time failure into the fake, call a read and compare both its answer and the requests
// behind it.
TEST(AsanaGid, ReadsBareGidsAndEveryLinkShape) {
  // Each text is read twice, once for a task and once for a project. A bare number serves as
  // either, but 31 digits are too many. In links, a number after the word task or project wins;
  // otherwise position decides. That is why project/abc/3333 gives 3333 as the task and 9999 as
  // the project. A 0 in the project position means no project, and a link to another host gives
  // nothing.
  const struct {
    std::string text;
    std::optional<std::string> task;
    std::optional<std::string> project;
  } cases[] = {
      {"  1204567890123456  ", "1204567890123456", "1204567890123456"},
      {"0", "0", "0"},
      {std::string(31, '7'), std::nullopt, std::nullopt},
      {"https://app.asana.com/0/1111/2222", "2222", "1111"},
      {"https://app.asana.com/0/1111/2222/f", "2222", "1111"},
      {"https://app.asana.com/0/0/2222", "2222", std::nullopt},
      {"https://app.asana.com/1/9999/project/1111/task/2222", "2222", "1111"},
      {"https://app.asana.com/1/9999/task/2222?focus=true", "2222", "9999"},
      {"https://app.asana.com/0/1111/list", "1111", "1111"},
      {"board/task/2222", "2222", std::nullopt},
      {"https://example.com/0/1111/2222", std::nullopt, std::nullopt},
      {"https://app.asana.com/1/9999/project/abc/3333", "3333", "9999"},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asana_gid(c.text, "task"), c.task) << c.text;
    EXPECT_EQ(asana_gid(c.text, "project"), c.project) << c.text;
  }
}

TEST(AsanaTaskItem, ReadsTheChosenMembershipAndTheDueAsAsanaGivesIt) {
  const Json task = {
      {"gid", "1"},
      {"name", "Ship"},
      {"permalink_url", "https://app.asana.com/1/2/task/1"},
      {"memberships",
       {{{"project", {{"gid", "p1"}, {"name", "Web"}}}, {"section", {{"gid", "s1"}, {"name", "To do"}}}},
        {{"project", {{"gid", "p2"}, {"name", "Ops"}}}, {"section", {{"gid", "s2"}, {"name", "Doing"}}}}}},
      {"assignee", {{"gid", "u1"}}},
      {"due_at", "2026-10-28T15:00:00.000Z"},
      {"due_on", "2026-10-28"},
      {"created_at", "2026-10-01T08:00:00.000Z"},
      {"completed", "yes"}};
  // The project argument picks the membership, so both project and status come from the second
  // entry.
  const FollowupItem second = asana_task_item(task, "p2");
  EXPECT_EQ(second.project, "Ops");
  EXPECT_EQ(second.status, "Doing");
  // With no project given, or one the task isn't in, the first membership is used.
  for (const std::optional<std::string>& project : {std::optional<std::string>(), std::optional<std::string>("p3")}) {
    const FollowupItem first = asana_task_item(task, project);
    EXPECT_EQ(first.project, "Web");
    EXPECT_EQ(first.status, "To do");
  }
  ASSERT_EQ(second.assignees.size(), 1u);
  EXPECT_EQ(second.assignees[0].id, "u1");
  // A missing name becomes an empty string, and the assignee is still kept for its id.
  EXPECT_EQ(second.assignees[0].name, "");
  // due_at wins over due_on when both are present: 1793199600000 is 15:00 UTC on 28 October 2026.
  EXPECT_EQ(second.due, FollowupDue(DueMoment{1793199600000}));
  EXPECT_EQ(second.created_at, 1790841600000);
  // Only a real boolean counts, so the string "yes" leaves the task open.
  EXPECT_FALSE(second.done);

  // A day alone stays a day, with no time or zone made up for it, and a null assignee gives an
  // empty list.
  const Json day_only = {{"gid", "2"}, {"due_on", "2026-10-28"}, {"assignee", nullptr}};
  EXPECT_EQ(asana_task_item(day_only, std::nullopt).due, FollowupDue(DueDay{"2026-10-28"}));
  EXPECT_TRUE(asana_task_item(day_only, std::nullopt).assignees.empty());
  // due_on must be a plain day; with a time attached it is dropped and the item has no due.
  EXPECT_EQ(asana_task_item({{"due_on", "2026-10-28 09:00"}}, std::nullopt).due, FollowupDue());
}

TEST(AsanaTaskRefs, TheTaskSettingAndTheLinkOfTheTaskActedOn) {
  // A blank setting counts as unset, so the input's gid is used.
  EXPECT_EQ(asana_task_from_settings({{"task", "   "}}, {{"gid", "1204"}}), "1204");
  // The template is filled from the input first, and the result is then read like any typed link.
  EXPECT_EQ(asana_task_from_settings({{"task", "{{t}}"}}, {{"t", "https://app.asana.com/0/5/77"}}), "77");
  EXPECT_EQ(asana_task_from_settings(Json::object(), Json::object()).error().message,
            "Which task? Put this after an Asana trigger or Create task, or set Task.");
  // The message quotes the first 80 of the 100 characters and an ellipsis. The error isn't
  // retryable, since another run would read the same setting.
  const auto bad = asana_task_from_settings({{"task", std::string(100, 'x')}}, Json::object());
  EXPECT_EQ(bad.error().message, "\u201c" + std::string(80, 'x') + "\u2026\u201d isn't an Asana task link or ID.");
  EXPECT_FALSE(bad.error().retryable);

  // A candidate is reused only if it is an Asana link to this task. Otherwise a link is built from
  // the gid, with 0 in the project position.
  EXPECT_EQ(asana_task_link("2222", {"https://evil.example/0/1111/2222"}), "https://app.asana.com/0/0/2222");
  EXPECT_EQ(asana_task_link("2222", {"nothing", "https://app.asana.com/0/1111/2222"}),
            "https://app.asana.com/0/1111/2222");
}

TEST(AsanaDue, DayOnlyDuesStartAtTheZonesOwnMidnightOnChangeDays) {
  // TZ=<zone> date -d '<day> 00:00' +%s, in milliseconds.
  const struct {
    const char* zone;
    const char* day;
    std::int64_t ms;
  } cases[] = {
      {"Europe/Berlin", "2026-03-29", 1774738800000},      {"Europe/Berlin", "2026-10-25", 1792879200000},
      {"America/New_York", "2026-03-08", 1772946000000},   {"America/New_York", "2026-11-01", 1793505600000},
      {"Pacific/Auckland", "2026-04-05", 1775300400000},   {"Pacific/Auckland", "2026-09-27", 1790424000000},
      {"Australia/Lord_Howe", "2026-04-05", 1775307600000}, {"Australia/Lord_Howe", "2026-10-04", 1791034200000},
  };
  // Midnight comes before the clock change on these days, so the old offset still applies. Berlin
  // on 29 March is at +01:00, which puts its midnight at 23:00 UTC on the 28th. Lord Howe shifts
  // by half an hour, from +11:00 in April to +10:30 by October, so code that assumes whole hours
  // fails there.
  for (const auto& c : cases) {
    EXPECT_EQ(asana_task_due_ms({{"due_on", c.day}}, date::locate_zone(c.zone)), c.ms) << c.zone << " " << c.day;
  }
  // With due_at present the zone plays no part: the result is 09:00 UTC exactly.
  EXPECT_EQ(asana_task_due_ms({{"due_on", "2026-10-25"}, {"due_at", "2026-10-25T09:00:00Z"}},
                              date::locate_zone("Europe/Berlin")),
            1792918800000);
  EXPECT_FALSE(asana_task_due_ms({{"due_on", nullptr}}, date::locate_zone("Europe/Berlin")));
}

TEST(AsanaDue, WhatAStepSendsForADueText) {
  const auto* berlin = date::locate_zone("Europe/Berlin");
  // Empty text succeeds with no fields, so callers can merge the result without a special case. A
  // time without an offset is taken as Berlin time, while one ending in Z keeps its own offset and
  // is only written as +00:00.
  const struct {
    std::string text;
    Json sent;
  } cases[] = {
      {"", Json::object()},
      {" 2026-10-28 ", {{"due_on", "2026-10-28"}}},
      // The offset at the due time, not at the run.
      {"2026-10-20 17:00", {{"due_at", "2026-10-20T17:00:00+02:00"}}},
      {"2026-11-02 17:00", {{"due_at", "2026-11-02T17:00:00+01:00"}}},
      {"2026-11-02T17:00:00Z", {{"due_at", "2026-11-02T17:00:00+00:00"}}},
  };
  for (const auto& c : cases) {
    auto sent = asana_due_fields(c.text, berlin);
    ASSERT_TRUE(sent) << c.text;
    EXPECT_EQ(*sent, c.sent) << c.text;
  }
  EXPECT_EQ(asana_due_fields("next friday", berlin).error().message,
            "\u201cnext friday\u201d isn't a due date Vantrel understands. Use 2026-10-20, or 2026-10-20 17:00.");

  // Empty input is a success holding no value, meaning that no assignee was given. That is
  // distinct from the error for text that can't be an assignee.
  const struct {
    const char* typed;
    std::optional<std::string> sent;
  } assignees[] = {{" ME ", "me"}, {"1204", "1204"}, {"bo@example.com", "bo@example.com"}, {"", std::nullopt}};
  for (const auto& c : assignees) {
    auto sent = asana_assignee_value(c.typed);
    ASSERT_TRUE(sent) << c.typed;
    EXPECT_EQ(*sent, c.sent) << c.typed;
  }
  // Only outer spaces are trimmed, so a space inside an address makes it invalid.
  EXPECT_EQ(asana_assignee_value("bo @example.com").error().message,
            "\u201cbo @example.com\u201d isn't an assignee: use me, an email address, or leave it empty.");
}

// Starts without a project, so each test adds just the data its counts and order depend on.
class AsanaReadsTest : public ::testing::Test {
 protected:
  AsanaReadsTest() { host_->forward_requests(); }
  std::shared_ptr<FakePipelineHost> host_ = std::make_shared<FakePipelineHost>();
  AsanaFake fake_;
};

TEST_F(AsanaReadsTest, ListingsStopAtTenPagesAndSayWhereTheyGoOn) {
  const std::string project = fake_.add_project("Web");
  // 1050 tasks are ten full pages of 100 and 50 more, so the page limit is reached with tasks
  // still left.
  for (int i = 0; i < 1050; ++i) fake_.add_task(project, fmt::format("Task {}", i));
  const TextPairs filters = {{"project", project}, {"completed_since", "now"}};
  auto first = asana_list_tasks(*host_, "acct", filters);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->tasks.size(), 1000u);
  EXPECT_EQ(first->tasks.front()["name"], "Task 0");
  ASSERT_TRUE(first->more);
  const auto sent = fake_.requests_to("GET", "/tasks");
  ASSERT_EQ(sent.size(), 10u);
  // The pairs are compared in order: the fixed ones first, then the caller's filters as given.
  // From the second page on, the offset is added at the end.
  EXPECT_EQ(query_pairs(sent[0]), (std::vector<std::pair<std::string, std::string>>{
                                      {"limit", "100"},
                                      {"opt_fields", kAsanaTaskFields},
                                      {"project", project},
                                      {"completed_since", "now"}}));
  EXPECT_EQ(query_pairs(sent[1]).back(), (std::pair<std::string, std::string>{"offset", "eyJ-100"}));

  // Passing on the returned position continues at Task 1000, so nothing is repeated or skipped
  // between the two calls.
  auto rest = asana_list_tasks(*host_, "acct", filters, first->more);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->tasks.size(), 50u);
  EXPECT_EQ(rest->tasks.front()["name"], "Task 1000");
  EXPECT_FALSE(rest->more);

  // A failed page fails the listing.
  fake_.fail_next("GET", "/tasks", asana_error(500, "Server Error"));
  EXPECT_EQ(asana_list_tasks(*host_, "acct", filters).error().status, 500);
}

TEST_F(AsanaReadsTest, TheOwnUserFallsBackToTheSignInOnlyOnA403) {
  EXPECT_EQ(asana_current_user(*host_, "acct"), fake_.me);
  // fail_next affects a single answer, so each failure is set up just before the call it is meant
  // for. A 401 is returned as it is, without trying the sign-in's user info.
  fake_.fail_next("GET", "/users/me", asana_error(401, "Not Authorized"));
  EXPECT_EQ(asana_current_user(*host_, "acct").error().status, 401);
  EXPECT_TRUE(fake_.requests_to("GET", "/openid_connect/userinfo").empty());
  fake_.fail_next("GET", "/users/me", asana_error(403, "Forbidden"));
  EXPECT_EQ(asana_current_user(*host_, "acct"), fake_.me);
  EXPECT_EQ(fake_.requests_to("GET", "/openid_connect/userinfo").size(), 1u);
  // This answer arrives but holds an empty gid. It is turned into a 502 with its own message, so
  // callers never get an empty user id.
  fake_.fail_next("GET", "/users/me", asana_test::asana_json({{"data", {{"gid", ""}}}}));
  const HttpError unnamed = asana_current_user(*host_, "acct").error();
  EXPECT_EQ(unnamed.status, 502);
  EXPECT_EQ(unnamed.message, "Asana didn't say which user this account is.");
}

TEST_F(AsanaReadsTest, SectionsAndDropdownOptionsInTheirOrder) {
  const std::string project = fake_.add_project("Web");
  const std::string todo = fake_.add_section(project, "To do");
  const std::string doing = fake_.add_section(project, "Doing");
  // The first option has no gid, so it can't be chosen and is left out of the result. It still
  // takes up position 0, which is why B is at 1 and C at 2. The disabled C is returned with its
  // flag instead of being dropped.
  const std::string field = fake_.add_dropdown(project, "Stage",
                                               {{{"name", "A"}},
                                                {{"gid", "b"}, {"name", "B"}},
                                                {{"gid", "c"}, {"name", "C"}, {"enabled", false}}});
  // With no field given the choices are the project's sections, which carry no position number and
  // keep the order they were added in.
  auto sections = asana_enum_options(*host_, "acct", project, std::nullopt);
  ASSERT_TRUE(sections);
  EXPECT_EQ(*sections, (std::vector<AsanaOption>{{std::nullopt, todo, "To do", true}, {std::nullopt, doing, "Doing", true}}));
  auto options = asana_enum_options(*host_, "acct", project, field);
  ASSERT_TRUE(options);
  EXPECT_EQ(*options, (std::vector<AsanaOption>{{1, "b", "B", true}, {2, "c", "C", false}}));
  // A field the project doesn't have gives a 400 with advice to choose again, not an empty list
  // that would look like a dropdown without options.
  const HttpError gone = asana_enum_options(*host_, "acct", project, std::string("404")).error();
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.message, "That field isn't a dropdown field of this project any more. Choose the field again.");
}

}  // namespace
}  // namespace vantrel::nodes
