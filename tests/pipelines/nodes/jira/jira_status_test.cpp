// The Jira status move through the shared engine against the loopback Jira:
// the transition it takes, the issues it leaves, and what it refuses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/nodes/jira/jira_client.hpp"
#include "pipelines/nodes/jira/jira_operations.hpp"
#include "pipelines/nodes/set_status/set_status.hpp"
#include "pipelines/nodes/set_status/set_status_kinds.hpp"
#include "pipelines/nodes/set_status/status_target.hpp"
#include "jira_fake.hpp"

namespace vantrel::nodes {
namespace {

using jira_test::JiraAccountRoad;
using jira_test::JiraFake;
using jira_test::jira_issue;
using jira_test::jira_status;
using testing::FakePipelineHost;

// Moves one issue to a chosen status, both through the whole "jira" operation and by calling its
// status target directly. The fixture keeps KAN-7 in a fake Jira behind a fake host that approves
// the question. Tests change the issue, its transitions or the requests on their way, then compare
// the result with the calls and moves the fake recorded. A full run reads the project's statuses,
// the issue and its transitions, asks for approval, reads the last two again, and then moves.
// Status ids are text here, which matching depends on.
const Json kJiraToDo = jira_status("1", "To Do", "new");
const Json kJiraDoing = jira_status("3", "In Progress", "indeterminate");
const Json kJiraDone = jira_status("5", "Done", "done");

// Every transition has the name "Go", so no test can pass by matching that name. Both arguments
// take any Json, which lets a test give a number where text is usual.
Json jira_transition(Json id, Json to) { return {{"id", std::move(id)}, {"name", "Go"}, {"to", std::move(to)}}; }

class JiraStatusTest : public ::testing::Test {
 protected:
  JiraStatusTest() {
    host_->forward_requests();
    host_->approval_answer = ApprovalApproved{};
    fake_.set_project_statuses("KAN", Json::array({{{"name", "Task"}, {"statuses", {kJiraToDo, kJiraDoing, kJiraDone}}}}));
    place(kJiraToDo);
    fake_.set_transitions("KAN-7", Json::array({jira_transition("11", kJiraToDo), jira_transition("21", kJiraDoing), jira_transition("31", kJiraDone)}));
  }
  // Replaces KAN-7 with a new status or project. The issue key stays KAN-7 even in project OPS, so
  // the project must be judged by its field and not by the key's prefix.
  void place(Json status, std::string project = "KAN") {
    fake_.put_issue(jira_issue("KAN-7", "Fix login",
                               {{"status", std::move(status)}, {"project", {{"key", std::move(project)}, {"name", "Launch"}}}}));
  }
  // Lays `settings` key by key over defaults that work, so an empty object keeps them all. The
  // default task is "kan-7" in lower case while the expected requests name KAN-7, so ordinary runs
  // also cover the change to upper case.
  std::expected<StepOutput, StepError> run(Json settings, Json input = Json::object()) {
    RunContext c;
    c.account = "acct-1";
    c.host = host_;
    c.node_id = "n1";
    Json s = {{"task", "kan-7"}, {"project", "KAN"}, {"status", "3"}, {"statusName", "In Progress"}};
    s.update(settings);
    return set_status_run_operation("jira")(c, s, input);
  }
  // Turns a failure into its message as a Json string, so a comparison with an expected status
  // object fails and shows the reason.
  static Json status_of(const std::expected<StepOutput, StepError>& out) {
    return out ? std::get<StepOutput::Output>(out->result).value["status"] : Json(out.error().message);
  }
  const StatusTarget& target() const { return *jira_status_target(); }

  std::shared_ptr<FakePipelineHost> host_ = std::make_shared<FakePipelineHost>();
  JiraFake fake_;
};

TEST_F(JiraStatusTest, AnApprovedMoveTakesTheTransitionToTheStatus) {
  const auto out = run(Json::object());
  EXPECT_EQ(status_of(out), (Json{{"from", "To Do"}, {"to", "In Progress"}, {"moved", true}}));
  EXPECT_EQ(fake_.moves(), std::vector<Json>{"21"});
  // The issue is read before the question and again after it. The transitions are read at both
  // points too, and a third time by the move itself just ahead of the POST.
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{
                               "GET /rest/api/3/project/KAN/statuses", "GET /rest/api/3/issue/KAN-7",
                               "GET /rest/api/3/issue/KAN-7/transitions", "GET /rest/api/3/issue/KAN-7",
                               "GET /rest/api/3/issue/KAN-7/transitions", "GET /rest/api/3/issue/KAN-7/transitions",
                               "POST /rest/api/3/issue/KAN-7/transitions"}));
  EXPECT_EQ(fake_.queries()[1].pairs, (UrlPairs{{"fields", "status,project"}}));
  ASSERT_EQ(host_->approvals.size(), 1u);
  EXPECT_EQ(host_->approvals[0].title, "Move KAN-7 from To Do to In Progress?");
}

// Leaving an issue alone is a success with moved set to false and a reason, not an error.
TEST_F(JiraStatusTest, IssuesLeftWhereTheyAre) {
  struct Case {
    const char* name;
    Json status;
    std::string project;
    Json settings;
    Json transitions;
    std::string why;
  };
  const Json all = Json::array({jira_transition("21", kJiraDoing), jira_transition("31", kJiraDone)});
  // In "past it", Done stands at 2 and the wanted In Progress at 1, so a move would go backwards.
  // In the last case the offered status has the right name but the number 3 as its id, which
  // doesn't equal the setting "3": matching goes by id, type included, and not by name.
  const std::vector<Case> cases = {
      {"another project", kJiraToDo, "OPS", Json::object(), all, "This issue is in another project, so Vantrel left it."},
      {"already there", kJiraDoing, "KAN", Json::object(), all, "It's already In Progress."},
      {"past it", kJiraDone, "KAN", Json::object(), all, "It's already Done, which is past In Progress, so Vantrel left it there."},
      {"no transition there", kJiraToDo, "KAN", Json::object(), Json::array({jira_transition("31", kJiraDone)}),
       "Jira doesn't offer a move from To Do straight to In Progress, so Vantrel left it."},
      {"a numeric target id never matches", kJiraToDo, "KAN", Json::object(),
       Json::array({jira_transition("21", {{"id", 3}, {"name", "In Progress"}})}),
       "Jira doesn't offer a move from To Do straight to In Progress, so Vantrel left it."},
  };
  for (const Case& c : cases) {
    place(c.status, c.project);
    fake_.set_transitions("KAN-7", c.transitions);
    const Json status = status_of(run(c.settings));
    EXPECT_EQ(status["moved"], false) << c.name << " " << status;
    EXPECT_EQ(status.value("why", ""), c.why) << c.name;
  }
  EXPECT_TRUE(fake_.moves().empty());
}

// Both transitions lead to In Progress and the one listed first wins. Its id is the number 41,
// which must go out as the text "41".
TEST_F(JiraStatusTest, TheFirstTransitionThereIsTakenAndANumericIdGoesAsText) {
  fake_.set_transitions("KAN-7", Json::array({jira_transition(41, kJiraDoing), jira_transition("21", kJiraDoing)}));
  ASSERT_TRUE(target().move_to(*host_, "acct-1", "KAN-7", Json::object(), {true, 1, "3", "In Progress"}));
  EXPECT_EQ(fake_.moves(), std::vector<Json>{"41"});
  EXPECT_EQ(std::get<JsonBody>(host_->sent.back().request.body).value, (Json{{"transition", {{"id", "41"}}}}));
}

TEST_F(JiraStatusTest, FailuresSayWhatIsWrong) {
  // The workflow changed between the question and the move.
  fake_.set_transitions("KAN-7", Json::array({jira_transition("21", kJiraDoing)}));
  int transition_reads = 0;
  // The count rises only for GETs of the transitions, since && stops before the increment for
  // other requests. On the third, the list is emptied before the request goes on, so two reads
  // still saw transition 21 and the move finds none.
  host_->send_through([&](std::string_view, const HttpRequest& request) {
    // The third read is the move's own, after the question and the check after it.
    if (request.method == "GET" && request.url.ends_with("/transitions") && ++transition_reads == 3) {
      fake_.set_transitions("KAN-7", Json::array());
    }
    return testing::send_unsigned(request);
  });
  auto changed = run(Json::object());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "Jira no longer offers a move from where KAN-7 is now straight to In Progress.");
  EXPECT_FALSE(changed.error().retryable);

  host_->send_through([](std::string_view, const HttpRequest& request) { return testing::send_unsigned(request); });
  const struct {
    const char* name;
    Json settings;
    // Setups aren't undone between cases. The status with a numeric id is still in place when the
    // link case runs, so the site error has to come ahead of the unreadable status. The last case
    // therefore restores plain forwarding and a readable status before it makes the issue read
    // fail.
    std::function<void()> setup;
    std::string message;
    bool retryable = false;
  } cases[] = {
      {"gone", {{"task", "KAN-99"}}, [] {},
       "There's no Jira issue KAN-99 this account can see. Check the key, and that the account can browse its project."},
      {"no project", {{"project", "1KAN"}}, [] {}, "Choose a project in this step's settings."},
      {"no status read", Json::object(),
       [&] { place(Json{{"id", 3}, {"name", "In Progress"}}); },
       "Jira didn't say what status KAN-7 has."},
      {"a link of another site", {{"task", "https://acme.atlassian.net/browse/KAN-7"}},
       [&] {
         host_->send_through([](std::string_view, const HttpRequest& request) {
           auto answer = testing::send_unsigned(request);
           if (answer) answer->headers.emplace_back("x-vantrel-jira-site", "https://other.atlassian.net");
           return answer;
         });
       },
       "That link is on acme.atlassian.net, but this Jira account is on other.atlassian.net. Use an account on "
       "acme.atlassian.net, or a link on other.atlassian.net."},
      {"server trouble", Json::object(),
       [&] {
         host_->send_through([](std::string_view, const HttpRequest& request) { return testing::send_unsigned(request); });
         place(kJiraToDo);
         fake_.fail_next("/rest/api/3/issue/KAN-7", jira_test::jira_errors(503, "busy"));
       },
       "", true},
  };
  for (const auto& c : cases) {
    c.setup();
    auto out = run(c.settings);
    ASSERT_FALSE(out) << c.name;
    // An empty message means only the retryable flag is checked, as for the 503.
    if (!c.message.empty()) {
      EXPECT_EQ(out.error().message, c.message) << c.name;
    }
    EXPECT_EQ(out.error().retryable, c.retryable) << c.name;
  }
  EXPECT_TRUE(fake_.moves().empty());
}

TEST_F(JiraStatusTest, TheTargetsOwnReadings) {
  // A Jira task in the input wins over the input's link when the setting is empty.
  const Json pushed = {{"service", "github"},
                       {"link", "https://acme.atlassian.net/browse/KAN-9"},
                       {"task", {{"tool", "jira"}, {"id", "KAN-3"}}}};
  EXPECT_EQ(target().item_from_input({{"task", ""}}, pushed), "KAN-3");
  // With both a key and a link in the input, the link is taken, and its host comes back in lower
  // case.
  const Json from_trigger = {{"key", "KAN-9"}, {"link", "https://Acme.atlassian.net/browse/KAN-9"}};
  EXPECT_EQ(target().item_from_input({{"task", ""}}, from_trigger), "https://acme.atlassian.net/browse/KAN-9");
  EXPECT_EQ(target().item_from_input({{"task", "{{key}}"}}, from_trigger), "KAN-9");
  // A setting of one space counts as empty, and a link on an unrelated host gives no issue even
  // though its path ends in a key.
  auto nothing = target().item_from_input({{"task", " "}}, {{"link", "https://example.com/KAN-9"}});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, kJiraNoIssueHere);

  auto statuses = target().container_check(*host_, "acct-1", {{"project", " KAN "}});
  ASSERT_TRUE(statuses) << statuses.error().message;
  EXPECT_EQ(*statuses, (std::vector<StatusEntry>{{true, 0, "1", "To Do"}, {true, 1, "3", "In Progress"}, {true, 2, "5", "Done"}}));
  auto no_project = target().container_check(*host_, "acct-1", {{"project", "kan-1"}});
  ASSERT_FALSE(no_project);
  EXPECT_EQ(no_project.error().status, 400);
  EXPECT_EQ(no_project.error().message, "Choose a project in this step's settings.");

  // Jira's keys are upper case: a setting in lower case names no issue's project.
  auto lower = target().fetch_item(*host_, "acct-1", "KAN-7", {{"project", "kan"}});
  ASSERT_TRUE(lower) << lower.error().message;
  // An issue outside the chosen project is marked as elsewhere but keeps its real status id and
  // name.
  EXPECT_TRUE(is_elsewhere(lower->status));
  EXPECT_EQ(lower->status.key, "1");
  EXPECT_EQ(lower->status.label, "To Do");

  auto unreadable = target().fetch_item(*host_, "acct-1", "KAN 7", {{"project", "KAN"}});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "That isn't a Jira issue link or key (such as ABC-123).");
  EXPECT_EQ(unreadable.error().status, 400);
}

// Problems are listed with the project first. A refused project key doesn't hide or add to the
// verdict on the status, so "3" passes beside "1KAN".
TEST(JiraSetStatusValidate, ProjectThenStatus) {
  EXPECT_EQ(jira_set_status_validate(Json::object()), (std::vector<std::string>{"Choose a project", "Choose the status"}));
  EXPECT_EQ(jira_set_status_validate({{"project", "kan-1"}, {"status", "3"}}), std::vector<std::string>{"Choose a project"});
  EXPECT_EQ(jira_set_status_validate({{"project", "1KAN"}, {"status", "3"}}), std::vector<std::string>{"Choose a project"});
  EXPECT_TRUE(jira_set_status_validate({{"project", "KAN"}, {"status", "3"}}).empty());
}

// The account's own site: a bare key gives the status without a link, a
// browse link on that site gives the link too.
TEST(JiraStatusOnTheAccountsRoad, LinksOnlyForLinksOfTheSite) {
  JiraFake fake(jira_test::kAcmeSite);
  JiraAccountRoad road;
  auto host = std::make_shared<FakePipelineHost>();
  road.serve(*host);
  fake.put_issue(jira_issue("KAN-7", "Fix login", {{"status", kJiraDoing}}));
  const StatusTarget& target = *jira_status_target();
  auto bare = target.fetch_item(*host, JiraAccountRoad::kAccount, "KAN-7", {{"project", "KAN"}});
  ASSERT_TRUE(bare) << bare.error().message;
  // This test sets up no project status list, so the position 1 is found without one.
  EXPECT_EQ(bare->status, (StatusEntry{true, 1, "3", "In Progress"}));
  EXPECT_EQ(bare->link, std::nullopt);
  auto linked = target.fetch_item(*host, JiraAccountRoad::kAccount, "https://acme.atlassian.net/browse/KAN-7",
                                  {{"project", "KAN"}});
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_EQ(linked->link, "https://acme.atlassian.net/browse/KAN-7");
  auto other = target.fetch_item(*host, JiraAccountRoad::kAccount, "https://beta.atlassian.net/browse/KAN-7",
                                 {{"project", "KAN"}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message,
            "That link is on beta.atlassian.net, but this Jira account is on acme.atlassian.net. Use an account on "
            "beta.atlassian.net, or a link on acme.atlassian.net.");
  EXPECT_EQ(fake.service.requests().back().header("authorization"),
            "Basic " + std::string("YW5uQGV4YW1wbGUuY29tOmppcmEtdG9rZW4="));
}

}  // namespace
}  // namespace vantrel::nodes
