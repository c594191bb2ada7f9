// How the Todoist steps read links and answers, against the loopback Todoist:
// task links, section order, the waits of Todoist's 429 body, the page cap,
// projects by name, and tasks as the follow-up engine's items.
#include "pipelines/nodes/todoist/todoist_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "support/temp_dir.hpp"
#include "todoist_fake.hpp"

namespace vantrel::nodes {
namespace {

using testing::FakePipelineHost;
using todoist_test::todoist_due;
using todoist_test::todoist_json;
using todoist_test::todoist_task;
using todoist_test::TodoistFake;

class TodoistClientTest : public ::testing::Test {
 protected:
  TodoistClientTest() { host_->forward_requests(); }

  std::shared_ptr<FakePipelineHost> host_ = std::make_shared<FakePipelineHost>();
  TodoistFake fake_;
};

TEST(TodoistTaskId, LinksAndIds) {
  // In a link the id is what follows the last "-" of the task's segment, or the whole segment if
  // it has none; query, fragment and further segments are dropped. A title that ends in "-" leaves
  // no id. A bare id is trimmed, no-break space included, and must be letters and digits within a
  // length limit that the last row exceeds.
  const struct {
    const char* text;
    std::optional<std::string> id;
  } cases[] = {
      {"https://app.todoist.com/app/task/write-the-report-6X7rM8997g3RQmvh?x=1", "6X7rM8997g3RQmvh"},
      {"https://app.todoist.com/app/task/6X7rM8997g3RQmvh#comments", "6X7rM8997g3RQmvh"},
      {"https://app.todoist.com/app/task/6X7rM8997g3RQmvh/comments", "6X7rM8997g3RQmvh"},
      {"https://todoist.com/showTask?id=abc123&sync_id=7", "abc123"},
      {" 6X7rM8997g3RQmvh\u00a0", "6X7rM8997g3RQmvh"},
      {"https://app.todoist.com/app/task/some-title-", std::nullopt},
      {"abc_def", std::nullopt},
      {"", std::nullopt},
      {"../tasks", std::nullopt},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(todoist_task_id(c.text), c.id) << c.text;
  EXPECT_EQ(todoist_task_link("6X7rM8997g3RQmvh"), "https://app.todoist.com/app/task/6X7rM8997g3RQmvh");
}

TEST(TodoistAddresses, UnderTheAccountsOwnApiBase) {
  // The two must agree but for the closing slash, or requests would go to an address the account's
  // catalogue entry doesn't list.
  EXPECT_EQ(std::string(kTodoistApiBase) + "/", find_provider("todoist")->api_bases.at(0));
  // Each segment is escaped on its own, so the space becomes %20 and can't change the path. A ".."
  // segment is refused with a 400 rather than sent, since it would climb out of the API's base.
  EXPECT_EQ(todoist_url({"tasks", "a b", "close"}), std::string(kTodoistApiBase) + "/tasks/a%20b/close");
  EXPECT_EQ(todoist_url({"tasks", ".."}).error().status, 400);
}

TEST(TodoistTaskId, FromTheStepOrItsInput) {
  const Json from_trigger = {{"id", "6X7r"}, {"service", "todoist"}, {"link", "x"}};
  // A blank setting means the task of the step before. A filled one is resolved first, so a
  // placeholder may hold a whole link, from which the id is then taken.
  EXPECT_EQ(todoist_task_from_step({{"task", " "}}, from_trigger), "6X7r");
  EXPECT_EQ(todoist_task_from_step({{"task", "{{link}}"}}, {{"link", "https://app.todoist.com/app/task/a-b-c9"}}),
            "c9");
  // The input holds a usable id, yet the unreadable setting is an error: falling back would act on
  // a task the user didn't choose.
  const auto bad = todoist_task_from_step({{"task", "not a task"}}, from_trigger);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "\u201cnot a task\u201d isn't a Todoist task link or ID.");
  // The same settings would fail again, so there is no point in a retry.
  EXPECT_FALSE(bad.error().retryable);
  // Another service's id, an id that isn't text and no input at all give the same message.
  for (const Json& input :
       {Json{{"id", "6X7r"}, {"service", "trello"}}, Json{{"id", 7}, {"service", "todoist"}}, Json()}) {
    const auto none = todoist_task_from_input(input);
    ASSERT_FALSE(none) << input;
    EXPECT_EQ(none.error().message,
              "There's no Todoist task here. Connect this after a Todoist trigger or Create task.");
  }
}

TEST_F(TodoistClientTest, SectionsComeInTodoistsOrderAndEverySectionTakesAPlace) {
  // Sorted by order_key, with section_order deciding between equal keys: "soon" (2) comes before
  // "late" (5), both at a0. The section without a key comes first despite its 9. The one whose id
  // is the number 17 can't be offered as an option.
  fake_.add_section("late", "P1", "Later", {{"order_key", "a0"}, {"section_order", 5}});
  fake_.add_section("soon", "P1", "Soon", {{"order_key", "a0"}, {"section_order", 2}});
  fake_.add_section("nokey", "P1", "Unkeyed", {{"section_order", 9}});
  fake_.add_section("bad", "P1", "No id", {{"order_key", "a1"}, {"id", 17}});
  fake_.add_section("other", "P2", "Elsewhere");
  auto sections = todoist_project_sections(*host_, "acct-1", "P1");
  ASSERT_TRUE(sections) << sections.error().message;
  EXPECT_EQ(
      todoist_section_options(*sections),
      (std::vector<StatusEntry>{{true, 0, "nokey", "Unkeyed"}, {true, 1, "soon", "Soon"}, {true, 2, "late", "Later"}}));
  EXPECT_EQ(fake_.requests_to("GET", "/api/v1/sections").front().target, "/api/v1/sections?limit=200&project_id=P1");
  // The section without a text id keeps its place: one after it would be 4.
  fake_.add_section("last", "P1", "Last", {{"order_key", "b"}});
  sections = todoist_project_sections(*host_, "acct-1", "P1");
  ASSERT_TRUE(sections);
  EXPECT_EQ(todoist_section_options(*sections).back(), (StatusEntry{true, 4, "last", "Last"}));
}

TEST_F(TodoistClientTest, ARateLimitWaitComesFromTodoistsBodyUnlessTheHostHadOne) {
  // Waits are in milliseconds. 12 seconds give 12,000, but 0.2 seconds give 1,000 rather than 200,
  // and a number written as text gives no wait. With both a header of 3 and a body of 12, the
  // header wins.
  const struct {
    const char* name;
    testing::ServerReply reply;
    std::optional<std::uint64_t> wait;
  } cases[] = {
      {"0.2 seconds", todoist_test::todoist_rate_limited(0.2), 1'000},
      {"12 seconds", todoist_test::todoist_rate_limited(12), 12'000},
      {"the text 12", todoist_test::todoist_rate_limited("12"), std::nullopt},
      {"Retry-After from the host",
       [] {
         auto reply = todoist_test::todoist_rate_limited(12);
         reply.headers.emplace_back("Retry-After", "3");
         return reply;
       }(),
       3'000},
  };
  for (const auto& c : cases) {
    // The reply replaces the route's earlier one, so each round meets its own 429.
    fake_.service.on("GET", "/api/v1/projects/P1", c.reply);
    HttpRequest request;
    request.url = *todoist_url({"projects", "P1"});
    auto answer = todoist_request(*host_, "acct-1", request);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().status, 429) << c.name;
    EXPECT_EQ(answer.error().wait, c.wait) << c.name;
    // Paged lists take the same wait.
    fake_.service.on("GET", "/api/v1/projects", c.reply);
    auto listed = todoist_projects(*host_, "acct-1");
    ASSERT_FALSE(listed) << c.name;
    EXPECT_EQ(listed.error().wait, c.wait) << c.name;
  }
}

TEST_F(TodoistClientTest, AListThatNeverEndsIsReadInTenRequests) {
  // Each answer points to a next page, so nothing but the client's own cap ends the reading.
  fake_.service.on("GET", "/api/v1/projects", [](const testing::ReceivedRequest&) {
    return todoist_json({{"results", {{{"id", "P1"}, {"name", "Work"}}}}, {"next_cursor", "more"}});
  });
  auto projects = todoist_projects(*host_, "acct-1");
  ASSERT_TRUE(projects) << projects.error().message;
  // Reaching the cap is no error: the pages read so far are returned, and the same project from
  // ten pages is kept ten times.
  EXPECT_EQ(projects->size(), 10u);
  const auto sent = fake_.requests_to("GET", "/api/v1/projects");
  ASSERT_EQ(sent.size(), 10u);
  // The first request has no cursor; the later ones repeat the limit and add the cursor from the
  // answer before.
  EXPECT_EQ(sent[0].target, "/api/v1/projects?limit=200");
  EXPECT_EQ(sent[1].target, "/api/v1/projects?limit=200&cursor=more");
}

TEST_F(TodoistClientTest, ProjectsByNameFoldOnlyTheLettersAToZ) {
  fake_.add_project("P1", "work");
  fake_.add_project("P2", "\u00e4rger");
  auto work = todoist_project_id_by_name(*host_, "acct-1", "  Work ");
  ASSERT_TRUE(work) << work.error().message;
  EXPECT_EQ(*work, "P1");
  // The capital letter with the umlaut isn't folded to its small form, so this name finds nothing
  // although the project differs just in case.
  auto upper = todoist_project_id_by_name(*host_, "acct-1", "\u00c4RGER");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().status, 404);
  EXPECT_EQ(upper.error().message, "There's no Todoist project called \u201c\u00c4RGER\u201d.");
  // A blank name has to be settled without a request, as "no project" and not as an error.
  // Counting the requests before and after shows that.
  const std::size_t asked = fake_.service.requests().size();
  auto blank = todoist_project_id_by_name(*host_, "acct-1", " ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, std::nullopt);
  EXPECT_EQ(fake_.service.requests().size(), asked);
}

TEST_F(TodoistClientTest, TasksBecomeFollowUpItemsWithDuesInTheHostsZone) {
  // Project name, its people and its sections by id: the item takes its readable texts from here,
  // as a task carries just ids.
  TodoistProjectContext context{"Launch", {{.id = "u1", .name = "Mia Torres"}}, {{"s1", "Doing"}}};
  // A bare date stays a day. A time without a zone is read in the host's, so 14:30 in Berlin is
  // 13:30 UTC, 3,600,000 ms before the same time with a "Z". A due with no date, or one that can't
  // be read, counts as no due.
  const struct {
    const char* name;
    Json extra;
    FollowupDue due;
  } dues[] = {
      {"a day", {{"due", todoist_due("2026-10-30")}}, DueDay{"2026-10-30"}},
      // Berlin is an hour ahead of UTC on 30 October 2026.
      {"a wall-clock time", {{"due", todoist_due("2026-10-30T14:30:00")}}, DueMoment{1'793'367'000'000}},
      {"a zoned time", {{"due", todoist_due("2026-10-30T14:30:00Z")}}, DueMoment{1'793'370'600'000}},
      {"no date", {{"due", {{"string", "soon"}}}}, std::monostate{}},
      {"unreadable", {{"due", todoist_due("next week")}}, std::monostate{}},
  };
  for (const auto& c : dues) {
    const FollowupItem item = todoist_task_item(context, todoist_task("t1", "Ship", "P1", c.extra), host_->time_zone());
    EXPECT_EQ(item.due, c.due) << c.name;
  }
  const FollowupItem item = todoist_task_item(
      context,
      todoist_task("t1", "Ship", "P1",
                   {{"section_id", "s1"}, {"responsible_uid", "u1"}, {"completed_at", "2026-10-27T11:30:00.000000Z"}}),
      host_->time_zone());
  EXPECT_EQ(item.title, "Ship");
  EXPECT_EQ(item.link, "https://app.todoist.com/app/task/t1");
  EXPECT_EQ(item.project, "Launch");
  EXPECT_EQ(item.status, "Doing");
  EXPECT_EQ(item.assignees, (std::vector<TaskPerson>{{.id = "u1", .name = "Mia Torres"}}));
  EXPECT_EQ(item.created_at, 1'792'487'520'000);
  // Not checked, but completed: done all the same.
  EXPECT_TRUE(item.done);
  EXPECT_EQ(item.done_at, 1'793'100'600'000);
  // An assignee who isn't in the context keeps the id with an empty name, so the task doesn't look
  // unassigned. A section that isn't there leaves the status empty.
  const FollowupItem stranger =
      todoist_task_item(context, todoist_task("t2", "Ship", "P1", {{"responsible_uid", "u9"}, {"section_id", "gone"}}),
                        host_->time_zone());
  EXPECT_EQ(stranger.assignees, (std::vector<TaskPerson>{{.id = "u9", .name = ""}}));
  EXPECT_EQ(stranger.status, "");
  EXPECT_FALSE(stranger.done);
}

TEST_F(TodoistClientTest, CollaboratorsOutOfSightAreNoOneAndNamesStayWithTheirHost) {
  fake_.add_project("P1", "Launch");
  fake_.add_collaborator("P1", "u1", "Mia Torres");
  // A cache of its own, so that names from other tests can't make these lookups succeed.
  TodoistNameCache names;
  auto people = todoist_collaborators(names, *host_, "acct-1", "P1");
  ASSERT_TRUE(people) << people.error().message;
  EXPECT_EQ(*people, (std::vector<TaskPerson>{{.id = "u1", .name = "Mia Torres"}}));
  EXPECT_EQ(names.name(host_->serial(), "acct-1", "u1"), "Mia Torres");
  // Names are filed under host, account and user together. The same user id under another host or
  // account finds nothing.
  FakePipelineHost other;
  EXPECT_EQ(names.name(other.serial(), "acct-1", "u1"), std::nullopt);
  EXPECT_EQ(names.name(host_->serial(), "acct-2", "u1"), std::nullopt);

  // These two answers mean the account may not see the people, which the caller gets as an empty
  // list. Other failures, like the 500 below, stay errors so they aren't mistaken for a project
  // with nobody in it.
  for (const int status : {403, 404}) {
    fake_.service.on("GET", "/api/v1/projects/P1/collaborators", todoist_json({{"error", "Forbidden"}}, status));
    auto hidden = todoist_collaborators(names, *host_, "acct-1", "P1");
    ASSERT_TRUE(hidden) << status;
    EXPECT_TRUE(hidden->empty()) << status;
  }
  fake_.service.on("GET", "/api/v1/projects/P1/collaborators", todoist_json({{"error", "Boom"}}, 500));
  EXPECT_EQ(todoist_collaborators(names, *host_, "acct-1", "P1").error().status, 500);
}

TEST(TodoistNameCache, ForgetsTheNamesWrittenLongestAgo) {
  // Room for two names. The second call writes u1 again, which makes it newer than u2; when u3
  // brings the count to three, u2 is the one to go. Going by first write instead would drop u1.
  TodoistNameCache names(2);
  names.remember(1, "a", {{.id = "u1", .name = "One"}, {.id = "u2", .name = "Two"}});
  names.remember(1, "a", {{.id = "u1", .name = "One again"}, {.id = "u3", .name = "Three"}});
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(names.name(1, "a", "u1"), "One again");
  EXPECT_EQ(names.name(1, "a", "u2"), std::nullopt);
  EXPECT_EQ(names.name(1, "a", "u3"), "Three");
}

TEST(TodoistTimeText, WholeSecondsInUtc) {
  EXPECT_EQ(todoist_time_text(0), "1970-01-01T00:00:00Z");
  // Milliseconds are cut off downwards, before 1970 as well: -1 ms belongs to the second before
  // midnight, not to 00:00:00.
  EXPECT_EQ(todoist_time_text(1'793'370'600'999), "2026-10-30T14:30:00Z");
  EXPECT_EQ(todoist_time_text(-1), "1969-12-31T23:59:59Z");
}

TEST_F(TodoistClientTest, TheOwnUserMustBeNamed) {
  auto user = todoist_current_user(*host_, "acct-1");
  ASSERT_TRUE(user) << user.error().message;
  EXPECT_EQ(*user, todoist_test::kOwnUser);
  // The answer itself is a 200, so the client has to notice the unusable id and report a 502 of
  // its own.
  fake_.service.on("GET", "/api/v1/user", todoist_json({{"id", ""}}));
  auto nameless = todoist_current_user(*host_, "acct-1");
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message, "Todoist didn't say which user this account is.");
  EXPECT_EQ(nameless.error().status, 502);
}

// Doist's own client, which checks each answer with its schemas, reads every
// route the fake serves and sends the writes the steps send.
TEST_F(TodoistClientTest, DoistsClientReadsEveryAnswerOfTheFake) {
  fake_.add_project("P1", "Launch");
  fake_.add_section("s1", "P1", "Doing", {{"order_key", "a0"}});
  fake_.add_collaborator("P1", "u1", "Mia Torres");
  fake_.add_task(todoist_task(
      "t1", "Ship it", "P1",
      {{"section_id", "s1"}, {"responsible_uid", "u1"}, {"due", todoist_due("2026-10-30")}, {"labels", {"work"}}}));
  fake_.add_completed(todoist_task("d1", "Shipped", "P1", {{"completed_at", "2026-10-21T09:00:00.000000Z"}}));
  fake_.add_comment("t1", "c0", "2026-10-21T10:00:00.000000Z", "u1");
  // Queued so that the sync answers with a known token and item; without it the fake would make up
  // a token and send no items.
  fake_.sync_answer({todoist_task("t1", "Ship it", "P1")}, "T2");

  testing::TempDir dir;
  const auto ca = dir.path() / "ca.pem";
  // The stream is a temporary, closed and written out at the end of this statement, before Node
  // reads the file.
  std::ofstream(ca) << fake_.service.ca_pem();
  const auto peer = std::filesystem::path(VANTREL_TESTS_DIR) / "todoist_js" / "read_answers.mjs";
  // Node trusts the fake's certificate through the extra CA file. Error output is merged in and
  // "|| true" hides the exit code, so when the script fails its message lands in the printed text
  // and is shown by the checks below.
  const auto printed =
      testing::run_command(fmt::format("NODE_EXTRA_CA_CERTS='{}' '{}' '{}' https://127.0.0.1:{} 2>&1 || true", ca.string(),
                                       VANTREL_NODE_PROGRAM, peer.string(), fake_.service.port()));
  ASSERT_TRUE(printed);
  const auto read = parse_json(*printed);
  ASSERT_TRUE(read) << *printed;
  // Reads and writes are compared in one object, so a route that the client's schemas reject shows
  // up along with what was printed.
  EXPECT_EQ(*read, (Json{{"user", "Mia Torres"},
                         {"projects", {"Launch"}},
                         {"project", "Launch"},
                         {"collaborators", {"Mia Torres"}},
                         {"sections", {"Doing"}},
                         {"tasks", {"Ship it"}},
                         {"task", "2026-10-30"},
                         {"completed", {"Shipped"}},
                         {"comments", {"c0"}},
                         {"sync", {"T2", "Ship it"}},
                         {"added", "Call the bank"},
                         {"closed", true},
                         {"moved", "s1"},
                         {"commented", "Thanks"}}))
      << *printed;
  // Confirms at the server that the close arrived, beside the script's own word for it.
  EXPECT_EQ(fake_.requests_to("POST", "/api/v1/tasks/t1/close").size(), 1u);
}

}  // namespace
}  // namespace vantrel::nodes
