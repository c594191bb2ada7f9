// The Todoist status move through the shared engine against the loopback
// Todoist: a task's section is its status, and the move sends only that.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/nodes/set_status/set_status.hpp"
#include "pipelines/nodes/set_status/set_status_kinds.hpp"
#include "pipelines/nodes/set_status/status_target.hpp"
#include "pipelines/nodes/todoist/todoist_operations.hpp"
#include "todoist_fake.hpp"

namespace vantrel::nodes {
namespace {

using testing::FakePipelineHost;
using todoist_test::todoist_task;
using todoist_test::TodoistFake;

class TodoistStatusTest : public ::testing::Test {
 protected:
  TodoistStatusTest() {
    host_->forward_requests();
    host_->approval_answer = ApprovalApproved{};
    fake_.add_section("s1", "P1", "To do");
    fake_.add_section("s2", "P1", "Doing");
    fake_.add_section("s3", "P1", "Done");
  }
  // The task is t1 in P1 unless extra overrides a field, which is how one case puts it in another
  // project.
  void place(Json extra) { fake_.add_task(todoist_task("t1", "Ship it", "P1", extra)); }
  // Moves t1 to s2 in P1 by default; settings replace single keys of that, and input stands for
  // what the step before passed on.
  std::expected<StepOutput, StepError> run(Json settings = Json::object(), Json input = Json::object(),
                                           bool dry_run = false) {
    RunContext c;
    c.account = "acct-1";
    c.host = host_;
    c.node_id = "n1";
    c.dry_run = dry_run;
    Json s = {{"task", "t1"}, {"project", "P1"}, {"status", "s2"}};
    s.update(settings);
    return set_status_run_operation("todoist")(c, s, input);
  }
  // A failed run yields its message as a string, so comparing it with an expected object fails and
  // prints the reason. A result of another kind than Output makes std::get throw.
  static Json status_of(const std::expected<StepOutput, StepError>& out) {
    return out ? std::get<StepOutput::Output>(out->result).value["status"] : Json(out.error().message);
  }
  // The log isn't cleared between runs, so within one test this count keeps growing.
  std::vector<testing::ReceivedRequest> moves() const { return fake_.requests_to("POST", "/api/v1/tasks/t1/move"); }

  std::shared_ptr<FakePipelineHost> host_ = std::make_shared<FakePipelineHost>();
  TodoistFake fake_;
};

TEST_F(TodoistStatusTest, AnApprovedMoveSendsTheSectionAlone) {
  place({{"section_id", "s1"}});
  EXPECT_EQ(status_of(run()), (Json{{"from", "To do"}, {"to", "Doing"}, {"moved", true}}));
  ASSERT_EQ(moves().size(), 1u);
  // The exact body matters: an extra field in it could change more of the task than its section.
  EXPECT_EQ(*parse_json(moves()[0].body), (Json{{"section_id", "s2"}}));
  // The question uses section names but refers to the task by its id, not by its title.
  EXPECT_EQ(host_->approvals.at(0).title, "Move t1 from To do to Doing?");
}

// A move goes ahead from no section or from one listed earlier than the target. Done to Doing is
// backwards and is refused; s9 has no place in the list, so it is refused until the before setting
// names it. A task from another project is refused even though its s1 would come before s2.
TEST_F(TodoistStatusTest, WhereTheTaskIsDecidesTheMove) {
  const struct {
    const char* name;
    Json task;
    Json settings;
    Json status;
  } cases[] = {
      {"no section moves anywhere",
       {{"section_id", nullptr}},
       {{"status", "s3"}},
       {{"from", "No section"}, {"to", "Done"}, {"moved", true}}},
      {"an empty section is none",
       {{"section_id", ""}},
       Json::object(),
       {{"from", "No section"}, {"to", "Doing"}, {"moved", true}}},
      {"a section not in the list",
       {{"section_id", "s9"}},
       Json::object(),
       {{"from", "s9"},
        {"to", "Doing"},
        {"moved", false},
        {"why",
         "Vantrel can't tell whether s9 comes before Doing, so it left it. Mark s9 as before Doing in this step's "
         "settings to allow the move."}}},
      {"a section marked as before",
       {{"section_id", "s9"}},
       {{"before", "s9"}},
       {{"from", "s9"}, {"to", "Doing"}, {"moved", true}}},
      {"already past it",
       {{"section_id", "s3"}},
       Json::object(),
       {{"from", "Done"},
        {"to", "Doing"},
        {"moved", false},
        {"why", "It's already Done, which is past Doing, so Vantrel left it there."}}},
      {"another project",
       {{"project_id", "P2"}, {"section_id", "s1"}},
       Json::object(),
       {{"from", "another project"},
        {"to", "Doing"},
        {"moved", false},
        {"why", "This task is in another project, so Vantrel left it."}}},
  };
  // A running total, because the request log spans the cases. It goes 1, 2, 2, 3, 3, 3, so a
  // refused move that still sent a request would show up at once.
  std::size_t moved = 0;
  for (const auto& c : cases) {
    {
      // The cases reuse the id t1, so the earlier task has to go before the next is placed. The
      // list is edited directly, hence the lock.
      std::lock_guard lock(fake_.mutex);
      fake_.tasks = Json::array();
    }
    place(c.task);
    EXPECT_EQ(status_of(run(c.settings)), c.status) << c.name;
    if (c.status["moved"] == true) ++moved;
    EXPECT_EQ(moves().size(), moved) << c.name;
  }
}

// Two runs that must not touch the service: one stops at a starred project, the other is a dry run
// with valid settings.
TEST_F(TodoistStatusTest, NoProjectChosenAsksForOneBeforeAnyRequest) {
  place({{"section_id", "s1"}});
  auto starred = run({{"project", " * "}});
  ASSERT_FALSE(starred);
  EXPECT_EQ(starred.error().message, "Choose a project in this step's settings.");
  // Trying again can't fix a missing setting, so the error must not invite a retry.
  EXPECT_FALSE(starred.error().retryable);
  EXPECT_TRUE(fake_.service.requests().empty());

  auto dry = run(Json::object(), Json::object(), true);
  ASSERT_TRUE(dry);
  // The target shows as the id s2 and not as Doing, since finding the name would take a request.
  EXPECT_EQ(std::get<StepOutput::Output>(dry->result).value,
            (Json{{"dryRun", true}, {"wouldDo", {{"task", "t1"}, {"to", "s2"}}}}));
  EXPECT_TRUE(fake_.service.requests().empty());
}

// The order of preference is a task named in the pushed data, then the setting, then the id from
// the step before. With both present, 6X7r wins over 9Zq; without a push, the id is cut from the
// link in the setting.
TEST_F(TodoistStatusTest, TheTaskComesFromAPushTheSettingOrTheStepBefore) {
  const StatusTarget& target = *todoist_status_target();
  const Json pushed = {{"service", "github"}, {"pushes", 1}, {"task", {{"tool", "todoist"}, {"id", "6X7r"}}}};
  EXPECT_EQ(target.item_from_input({{"task", "https://app.todoist.com/app/task/other-9Zq"}}, pushed), "6X7r");
  EXPECT_EQ(target.item_from_input({{"task", "https://app.todoist.com/app/task/other-9Zq"}}, Json()), "9Zq");
  EXPECT_EQ(target.item_from_input({{"task", ""}}, {{"id", "t5"}, {"service", "todoist"}}), "t5");
  EXPECT_EQ(target.item_link("t5", Json(), Json()), "https://app.todoist.com/app/task/t5");
  EXPECT_EQ(target.before_setting(), std::nullopt);
  EXPECT_EQ(target.service_id(), "todoist");
}

// Problems are listed project first, and both appear together when both are missing. A status of
// the wrong type, such as the number 3, counts as not chosen.
TEST(TodoistSetStatusValidate, ProjectThenStatus) {
  const struct {
    Json settings;
    std::vector<std::string> problems;
  } cases[] = {
      {{{"project", ""}, {"status", ""}}, {"Choose a project", "Choose the status"}},
      {{{"project", " * "}, {"status", "s1"}}, {"Choose a project"}},
      {{{"project", "P1"}, {"status", 3}}, {"Choose the status"}},
      {{{"project", "P1"}, {"status", "s1"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(todoist_set_status_validate(c.settings), c.problems) << c.settings;
}

}  // namespace
}  // namespace vantrel::nodes
