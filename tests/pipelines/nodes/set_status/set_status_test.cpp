// The status-move engine against a scripted target: which moves it makes,
// which it leaves and why, and that it moves at most once.
#include "pipelines/nodes/set_status/set_status.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/nodes/followup/followup_source.hpp"
#include "support/fake_pipeline_host.hpp"
#include "support/task_services.hpp"

namespace vantrel::nodes {
namespace {

using testing::FakePipelineHost;
using testing::ScriptedStatusTarget;

// Runs the move engine against a target that answers from a script and records what it was asked.
// A run checks the settings, looks up the item and compares its status with the wanted one; if the
// move is allowed it asks for approval through the host, reads the status again and only then
// moves. An item left where it is gives a normal output with a reason, while a missing setting or
// a failing service gives an error. The remaining tests cover the lookup of a service's target,
// the validation of settings and the description of a step.
const StatusEntry kTodo{true, 0, "todo", "To do"};
const StatusEntry kDoing{true, 1, "doing", "In progress"};
// Shares rank 1 with "In progress": two statuses can be at the same stage, and the engine must not
// shuffle an item between them.
const StatusEntry kReview{true, 1, "review", "Review"};
const StatusEntry kDone{true, 2, "done", "Done"};
// The false marks a status without a rank; its 0 isn't compared, so Backlog doesn't count as level
// with To do.
const StatusEntry kBacklog{false, 0, "backlog", "Backlog"};
const StatusEntry kIcebox{false, 0, "icebox", "Icebox"};

struct MoveCase {
  const char* name;
  Json settings;
  std::vector<StatusEntry> current;  // what each read of the item answers
  // The status object of the output; null when the run fails.
  Json status;
  // Both counts default to zero, which is what a case expects when the item is left alone without
  // asking anyone.
  std::size_t moves = 0;
  std::size_t approvals = 0;
};

class SetStatusTest : public ::testing::Test {
 protected:
  SetStatusTest() {
    target_.statuses = {kTodo, kDoing, kReview, kDone, kBacklog, kIcebox};
    // Approval is granted unless a test says otherwise, so a move that doesn't happen was stopped
    // by the engine.
    host_->approval_answer = ApprovalApproved{};
  }
  RunContext context(std::optional<std::string> account = "acct") {
    RunContext c;
    c.account = std::move(account);
    c.host = host_;
    c.node_id = "n1";
    c.attempt_ms = 1'790'000'000'000;
    return c;
  }
  // Works on the fixture's own target_, so the calls and moves it records add up over the runs of
  // one test.
  std::expected<StepOutput, StepError> run(const Json& settings, const Json& input = Json::object()) {
    RunContext c = context();
    return set_status_run(target_, c, settings, input);
  }

  std::shared_ptr<FakePipelineHost> host_ = std::make_shared<FakePipelineHost>();
  ScriptedStatusTarget target_;
};

// std::get throws when the run ended in another way, such as a rejection, so using this also
// asserts that there was an output.
Json moved_value(const StepOutput& output) { return std::get<StepOutput::Output>(output.result).value; }

// "moved" is true exactly when no reason is given, and "why" is then left out altogether instead
// of being null.
Json move_status(std::string from, std::string to, std::optional<std::string> why = std::nullopt) {
  Json status = {{"from", from}, {"to", to}, {"moved", !why}};
  if (why) status["why"] = *why;
  return status;
}

TEST_F(SetStatusTest, MovesOnlyForwardUnlessToldAndSaysWhyItLeftOne) {
  const std::string cant_tell =
      "Vantrel can't tell whether Backlog comes before In progress, so it left it. Mark Backlog as before In "
      "progress in this step's settings to allow the move.";
  // Being at the wanted status is tested first, so switching onlyForward off doesn't move an item
  // to where it already is. Between ranked statuses an equal or higher rank counts as past, and
  // only a real false lifts that rule. Without a rank on both sides the order is unknown, and the
  // move needs the current status named in "before": text is trimmed, array entries must match
  // exactly and those that aren't text are skipped. An item with no status yet can go to either
  // sort. The last two cases change the status during approval: one approval, no move.
  const std::vector<MoveCase> cases = {
      {"already there", {{"task", "T-1"}, {"status", "doing"}}, {kDoing},
       move_status("In progress", "In progress", "It's already In progress.")},
      {"already there, onlyForward off", {{"task", "T-1"}, {"status", "doing"}, {"onlyForward", false}}, {kDoing},
       move_status("In progress", "In progress", "It's already In progress.")},
      {"an equal rank is past", {{"task", "T-1"}, {"status", "doing"}}, {kReview},
       move_status("Review", "In progress", "It's already Review, which is past In progress, so Vantrel left it there.")},
      {"backwards", {{"task", "T-1"}, {"status", "todo"}}, {kDone},
       move_status("Done", "To do", "It's already Done, which is past To do, so Vantrel left it there.")},
      {"backwards with onlyForward off", {{"task", "T-1"}, {"status", "todo"}, {"onlyForward", false}}, {kDone},
       move_status("Done", "To do"), 1, 1},
      {"onlyForward as text is on", {{"task", "T-1"}, {"status", "todo"}, {"onlyForward", "false"}}, {kDone},
       move_status("Done", "To do", "It's already Done, which is past To do, so Vantrel left it there.")},
      {"forward", {{"task", "T-1"}, {"status", "doing"}}, {kTodo}, move_status("To do", "In progress"), 1, 1},
      {"no status yet to a ranked one", {{"task", "T-1"}, {"status", "todo"}}, {no_status_yet()},
       move_status("", "To do"), 1, 1},
      {"no status yet to an unranked one", {{"task", "T-1"}, {"status", "icebox"}}, {no_status_yet("None")},
       move_status("None", "Icebox"), 1, 1},
      {"ranked to unranked", {{"task", "T-1"}, {"status", "backlog"}}, {kTodo},
       move_status("To do", "Backlog",
                 "Vantrel can't tell whether To do comes before Backlog, so it left it. Mark To do as before Backlog "
                 "in this step's settings to allow the move.")},
      {"unranked without before", {{"task", "T-1"}, {"status", "doing"}}, {kBacklog},
       move_status("Backlog", "In progress", cant_tell)},
      {"before as text is trimmed", {{"task", "T-1"}, {"status", "doing"}, {"before", " backlog "}}, {kBacklog},
       move_status("Backlog", "In progress"), 1, 1},
      {"before as an array is exact", {{"task", "T-1"}, {"status", "doing"}, {"before", {" backlog", 7}}},
       {kBacklog}, move_status("Backlog", "In progress", cant_tell)},
      {"before as an array", {{"task", "T-1"}, {"status", "doing"}, {"before", {7, "icebox", "backlog"}}},
       {kBacklog}, move_status("Backlog", "In progress"), 1, 1},
      {"moved while the approval waited", {{"task", "T-1"}, {"status", "doing"}}, {kTodo, kDoing},
       move_status("In progress", "In progress", "It's already In progress."), 0, 1},
      {"moved past while the approval waited", {{"task", "T-1"}, {"status", "doing"}}, {kTodo, kDone},
       move_status("Done", "In progress", "It's already Done, which is past In progress, so Vantrel left it there."), 0,
       1},
  };
  for (const MoveCase& c : cases) {
    // A copy for each case keeps the recorded moves apart; the host is shared, so its approvals
    // are cleared by hand.
    ScriptedStatusTarget target = target_;
    target.current = c.current;
    host_->approvals.clear();
    RunContext ctx = context();
    auto out = set_status_run(target, ctx, c.settings, Json{{"id", "x"}});
    ASSERT_TRUE(out) << c.name << ": " << out.error().message;
    EXPECT_EQ(moved_value(*out)["status"], c.status) << c.name;
    EXPECT_EQ(target.moved_to.size(), c.moves) << c.name;
    EXPECT_EQ(host_->approvals.size(), c.approvals) << c.name;
  }
}

TEST_F(SetStatusTest, AnItemElsewhereIsLeftWithTheServicesReason) {
  // The service supplies the reason here and the engine passes it on word for word, with the
  // status name from the other project as "from".
  target_.current = {elsewhere_status("Doing (Other)")};
  target_.elsewhere_why = "This task is in another project, so Vantrel left it.";
  auto out = run({{"task", "T-1"}, {"status", "done"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(moved_value(*out)["status"],
            move_status("Doing (Other)", "Done", "This task is in another project, so Vantrel left it."));
  EXPECT_TRUE(target_.moved_to.empty());
}

TEST_F(SetStatusTest, TheGoAheadAsksOnceReadsAgainAndMovesOnce) {
  // One scripted status serves both reads, the one before the approval and the one after it.
  target_.current = {kTodo};
  target_.link = "https://app.todoist.com/app/task/T-1";
  auto out = run({{"task", "T-1"}, {"status", "done"}}, Json{{"title", "Ship"}, {"status", "old"}});
  ASSERT_TRUE(out) << out.error().message;
  // The input's fields are carried into the output, but its own "status" is replaced by the record
  // of the move.
  EXPECT_EQ(moved_value(*out), (Json{{"title", "Ship"}, {"status", move_status("To do", "Done")}}));
  // The approval falls between the third and the fourth call. Everything that could have changed
  // while it waited is asked again before move_to, so an old answer can't decide the move.
  EXPECT_EQ(target_.asked, (std::vector<std::string>{"container_check", "fetch_item", "same_container_check",
                                                     "current_status", "same_container_check", "move_to"}));
  EXPECT_EQ(target_.moved_to, (std::vector<std::string>{"done"}));
  ASSERT_EQ(host_->approvals.size(), 1u);
  const ApprovalRequest& asked = host_->approvals[0];
  EXPECT_EQ(asked.title, "Move T-1 from To do to Done?");
  EXPECT_EQ(asked.message, "To do \u2192 Done");
  EXPECT_EQ(asked.data, (Json{{"task", "T-1"}, {"from", "To do"}, {"to", "Done"}}));
  ASSERT_TRUE(asked.link);
  // The link is a function called with the approval's data, so it has to be called to see the
  // address.
  EXPECT_EQ((*asked.link)(asked.data), "https://app.todoist.com/app/task/T-1");

  // A non-object input gives an output with "status" alone; the step's own link stands in.
  ScriptedStatusTarget target = target_;
  target.link.reset();
  target.step_link = "https://example.com/t1";
  // The copy brings along the move of the first run, which is cleared here; the host's approvals
  // aren't, hence back() for the newest.
  target.moved_to.clear();
  RunContext ctx = context();
  auto plain = set_status_run(target, ctx, {{"task", "T-1"}, {"status", "done"}}, Json("text"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(moved_value(*plain), (Json{{"status", move_status("To do", "Done")}}));
  EXPECT_EQ((*host_->approvals.back().link)(Json()), "https://example.com/t1");
}

TEST_F(SetStatusTest, ADeclinedOrPracticeMoveChangesNothing) {
  target_.current = {kTodo};
  host_->approval_answer = ApprovalDeclined{};
  auto declined = run({{"task", "T-1"}, {"status", "done"}});
  ASSERT_TRUE(declined);
  // A refusal is a result of its own and not an error, so the run doesn't count as failed.
  EXPECT_TRUE(std::holds_alternative<StepOutput::Rejected>(declined->result));
  // The host would still answer "declined", yet this run gives an ordinary output: a practice run
  // doesn't hang on the approval.
  auto practice = run({{"task", "T-1"}, {"status", "done"}, {"practice", true}});
  ASSERT_TRUE(practice);
  EXPECT_EQ(moved_value(*practice)["practice"], true);
  EXPECT_TRUE(target_.moved_to.empty());
}

TEST_F(SetStatusTest, ADryRunAsksTheServiceNothing) {
  RunContext ctx = context();
  ctx.dry_run = true;
  auto out = set_status_run(target_, ctx, {{"task", "T-1"}, {"status", "doing"}, {"statusName", " Doing "}}, nullptr);
  ASSERT_TRUE(out);
  // The name comes from the statusName setting, trimmed, because the status list isn't read.
  // Looked up by its id, "doing" would have been "In progress".
  EXPECT_EQ(moved_value(*out), (Json{{"dryRun", true}, {"wouldDo", {{"task", "T-1"}, {"to", "Doing"}}}}));
  EXPECT_TRUE(target_.asked.empty());
  EXPECT_TRUE(host_->approvals.empty());
}

TEST_F(SetStatusTest, ProblemsBeforeAnythingMovesAreSentences) {
  target_.current = {kTodo};
  // The problems are tried in the order a run meets them: account, status, item, then what the
  // service says.
  RunContext no_account = context(std::nullopt);
  auto out = set_status_run(target_, no_account, {{"task", "T-1"}, {"status", "doing"}}, nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), step_problem("Choose an account in this step's settings, to move the task."));

  out = run({{"task", "T-1"}, {"status", "  "}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), step_problem("Choose the status to move the task to."));

  out = run({{"status", "doing"}}, nullptr);  // no item anywhere
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Which task? Paste its link in this step's settings.");

  // An id that is no longer in the list is reported by the name saved with it, since the service
  // can't supply one any more.
  out = run({{"task", "T-1"}, {"status", "gone"}, {"statusName", "Archived"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            step_problem("\u201cArchived\u201d isn't one of the statuses here any more. Choose the status again."));

  // A 400 is about the settings, so its message is shown as it is and trying again is pointless.
  // The 502 below is a passing fault of the service and is marked retryable.
  target_.container_failure = testing::http_error(400, "Choose a project in this step's settings.");
  out = run({{"task", "T-1"}, {"status", "doing"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Choose a project in this step's settings.");
  EXPECT_FALSE(out.error().retryable);
  target_.container_failure = testing::http_error(502, "Todoist is down");
  out = run({{"task", "T-1"}, {"status", "doing"}});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().retryable);
  EXPECT_TRUE(target_.moved_to.empty());
  EXPECT_TRUE(host_->approvals.empty());
}

TEST_F(SetStatusTest, EveryTaskServiceHasItsTargetAndOthersHaveNoKind) {
  // The last service to come, Asana, answers with its own words.
  RunContext ctx = context();
  // Has to come before the scripted target is put in, so that the service's real target answers.
  // It refuses for want of a project before any request is sent.
  auto out = set_status_run_operation("asana")(ctx, {{"task", "1"}, {"status", "s"}}, nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Choose a project in this step's settings.");
  EXPECT_TRUE(host_->sent.empty());

  // Puts the scripted target in place of the service's own for as long as this object lives.
  testing::UseStatusTarget use(target_);
  target_.current = {kTodo};
  ctx.dry_run = true;
  EXPECT_TRUE(set_status_run_operation("todoist")(ctx, {{"task", "1"}, {"status", "doing"}}, nullptr));
  // A service without a target gives a null operation instead of one that fails when it is run, so
  // callers can test for it.
  EXPECT_EQ(set_status_run_operation("github"), nullptr);
}

TEST(SetStatusValidate, OnlyTheStatusIsNeeded) {
  EXPECT_EQ(validate_set_status({{"status", "doing"}}), std::vector<std::string>{});
  // No settings at all, a blank text, a number and null give the same one message. A missing task
  // is no problem at this point, because the item can still come from the step's input when it
  // runs.
  for (const Json& settings : {Json::object(), Json{{"status", " "}}, Json{{"status", 3}}, Json(nullptr)}) {
    EXPECT_EQ(validate_set_status(settings), std::vector<std::string>{"Choose the status"}) << settings;
  }
}

TEST(SetStatusDescribe, SaysWhichItemMovesAndWhetherOnlyForward) {
  // The first node names its item; the second has a blank one and may move backwards. Between them
  // they cover both wordings of each half of the sentence.
  std::vector<Node> nodes(2);
  nodes[0].id = "n1";
  nodes[0].config = {{"task", "{{id}}"}};
  nodes[1].id = "n2";
  nodes[1].config = {{"task", "  "}, {"onlyForward", false}};
  EXPECT_EQ(describe_set_status("issue", nodes, "n1"),
            "it moves the issue in its issue setting; an issue already at the status, or past it, is left where it "
            "is and the run says why; nothing else changes, never a due date; the status list is read from the "
            "connected account");
  // This form fixes the noun first and gives back a function that takes the nodes and the id. A
  // setting of blanks counts as empty, so the text says where the card comes from instead.
  EXPECT_EQ(describe_set_status_operation("card")(nodes, "n2"),
            "its card setting is empty, so it moves the card a routed push run names, else the card from the step "
            "before; \u201cOnly move forward\u201d is off, so it can move back too; nothing else changes, never a due "
            "date; the status list is read from the connected account");
  // No node has this id, so there is nothing to describe and the answer is empty instead of a
  // guess.
  EXPECT_EQ(describe_set_status("task", nodes, "n3"), std::nullopt);
}

}  // namespace
}  // namespace vantrel::nodes
