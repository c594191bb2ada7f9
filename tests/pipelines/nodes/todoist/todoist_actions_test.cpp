// Create, complete and comment on Todoist tasks against the loopback
// Todoist: what each sends, what it leaves out, and what the step hands on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/nodes/todoist/todoist_client.hpp"
#include "pipelines/nodes/todoist/todoist_operations.hpp"
#include "todoist_fake.hpp"

namespace vantrel::nodes {
namespace {

using testing::FakePipelineHost;
using todoist_test::todoist_task;
using todoist_test::TodoistFake;

class TodoistActionsTest : public ::testing::Test {
 protected:
  TodoistActionsTest() {
    host_->forward_requests();
    fake_.add_project("P1", "work");
    fake_.add_collaborator("P1", "u1", "Mia Torres");
    fake_.add_task(todoist_task("t1", "Ship it", "P1", {{"responsible_uid", "u1"}}));
  }
  RunContext context(bool dry_run = false) {
    RunContext c;
    c.account = "acct-1";
    c.host = host_;
    c.node_id = "n1";
    c.dry_run = dry_run;
    return c;
  }
  // Folds the three ways a step can end into one JSON value that EXPECT_EQ can compare: an error
  // becomes its message, an output its value, and any other result the text "stopped". A declined
  // approval shows up as that last one.
  static Json output_of(const std::expected<StepOutput, StepError>& out) {
    if (!out) return Json(out.error().message);
    if (const auto* value = std::get_if<StepOutput::Output>(&out->result)) return value->value;
    return Json("stopped");
  }
  // Reads the newest POST to exactly this path, or gives null when there was none. The body must
  // be JSON, so the empty body of a close request can't be read this way.
  Json last_body(std::string_view path) const {
    const auto sent = fake_.requests_to("POST", path);
    return sent.empty() ? Json() : *parse_json(sent.back().body);
  }
  // The defaults make a valid comment on the seeded task with no mention, and update() lets a test
  // replace just the settings it is about. Tests of mentions therefore have to ask for one.
  std::expected<StepOutput, StepError> comment(Json settings, Json input = Json::object(), bool dry_run = false) {
    RunContext c = context(dry_run);
    Json s = {{"task", "t1"}, {"text", "Looks good"}, {"mention", "none"}};
    s.update(settings);
    return todoist_comment_run(c, s, input);
  }

  // Shared with each RunContext, so a test can set the approval answer before a step runs and read
  // approvals and memory after it.
  std::shared_ptr<FakePipelineHost> host_ = std::make_shared<FakePipelineHost>();
  TodoistFake fake_;
};

TEST_F(TodoistActionsTest, PrioritiesAreTodoistsNumbersAndADryRunStaysOffline) {
  const struct {
    Json priority;
    int sent;
  } cases[] = {{"p1", 4}, {"p2", 3}, {"p3", 2}, {"p4", 1}, {"P1", 1}, {4, 1}, {nullptr, 1}};
  for (const auto& c : cases) {
    RunContext dry = context(true);
    // No project is called "Nope". A dry run that looked the name up would fail here instead of
    // describing the task.
    const Json out =
        output_of(todoist_create_task_run(dry, {{"title", "Pay"}, {"priority", c.priority}, {"project", "Nope"}}, {}));
    EXPECT_EQ(out, (Json{{"dryRun", true}, {"wouldCreate", {{"content", "Pay"}, {"priority", c.sent}}}})) << c.priority;
  }
  EXPECT_TRUE(fake_.service.requests().empty());
}

TEST_F(TodoistActionsTest, CreateSendsWhatWasFilledInIntoTheNamedProject) {
  RunContext c = context();
  // The project name is trimmed and matched without regard to case, which leads " Work " to P1.
  // Title and due text are trimmed as well, while the notes keep their outer spaces.
  const Json settings = {{"project", " Work "},
                         {"title", "  {{subject}} "},
                         {"notes", "  For the 14th  "},
                         {"due", "  tomorrow 9am "},
                         {"priority", "p2"}};
  const Json out = output_of(todoist_create_task_run(c, settings, {{"subject", "Pay the bill"}}));
  EXPECT_EQ(last_body("/api/v1/tasks"), (Json{{"content", "Pay the bill"},
                                              {"description", "  For the 14th  "},
                                              {"due_string", "tomorrow 9am"},
                                              {"priority", 3},
                                              {"project_id", "P1"}}));
  EXPECT_EQ(out["name"], "Pay the bill");
  // The output repeats the project setting as typed; the id that was found goes in projectId.
  EXPECT_EQ(out["project"], " Work ");
  EXPECT_EQ(out["projectId"], "P1");
  EXPECT_EQ(out["change"], "new");
  EXPECT_EQ(out["service"], "todoist");
  EXPECT_EQ(out["due"], "2026-10-30");
  EXPECT_EQ(out["url"], "https://app.todoist.com/app/task/" + out["id"].get<std::string>());

  // Spaces alone are no description, and an empty project is the Inbox.
  todoist_create_task_run(c, {{"title", "Call"}, {"notes", "   "}}, {});
  EXPECT_EQ(last_body("/api/v1/tasks"), (Json{{"content", "Call"}, {"priority", 1}}));

  // A name that matches nothing is an error and doesn't fall back to the Inbox, which would put
  // the task where nobody looks for it.
  const Json unknown = output_of(todoist_create_task_run(c, {{"title", "Call"}, {"project", "Elsewhere"}}, {}));
  EXPECT_EQ(unknown, "There's no Todoist project called \u201cElsewhere\u201d.");
  // The title is checked after its placeholders are filled in, so one that resolves to nothing
  // counts as empty.
  EXPECT_EQ(output_of(todoist_create_task_run(c, {{"title", "{{missing}} "}}, {})), "The task is empty.");
  RunContext nobody = context();
  nobody.account.reset();
  EXPECT_EQ(output_of(todoist_create_task_run(nobody, {{"title", "x"}}, {})),
            "Choose a Todoist account in this step's settings, or put it after a Todoist trigger.");
  // Two creates went through; the unknown project, the empty title and the absent account each
  // stopped before the POST.
  EXPECT_EQ(fake_.requests_to("POST", "/api/v1/tasks").size(), 2u);
}

TEST_F(TodoistActionsTest, CompleteClosesTheTaskOfTheStepBeforeAndPassesItOn) {
  RunContext c = context();
  // The id is that of a real task in the fake, so the service member alone has to keep a card from
  // closing it.
  const Json trello_card = {{"id", "t1"}, {"service", "trello"}};
  EXPECT_EQ(output_of(todoist_complete_task_run(c, {}, trello_card)),
            "There's no Todoist task here. Connect this after a Todoist trigger or Create task.");
  EXPECT_TRUE(fake_.service.requests().empty());

  RunContext dry = context(true);
  const Json task = {{"id", "t1"}, {"service", "todoist"}, {"name", "Ship it"}, {"completed", false}};
  EXPECT_EQ(output_of(todoist_complete_task_run(dry, {}, task)), (Json{{"dryRun", true}, {"wouldComplete", "t1"}}));
  EXPECT_TRUE(fake_.service.requests().empty());

  // The incoming members are passed on, with "completed" turned to true and "change" added, so a
  // later step still has the id and name.
  const Json done = output_of(todoist_complete_task_run(c, {}, task));
  EXPECT_EQ(
      done,
      (Json{{"id", "t1"}, {"service", "todoist"}, {"name", "Ship it"}, {"completed", true}, {"change", "completed"}}));
  ASSERT_EQ(fake_.requests_to("POST", "/api/v1/tasks/t1/close").size(), 1u);
  EXPECT_EQ(fake_.requests_to("POST", "/api/v1/tasks/t1/close")[0].body, "");
}

TEST_F(TodoistActionsTest, ACommentIsPostedOnceAndRememberedAsOurOwn) {
  const Json out = output_of(comment({{"text", "Done: {{summary}}"}}, {{"summary", "all good"}}));
  EXPECT_EQ(last_body("/api/v1/comments"), (Json{{"task_id", "t1"}, {"content", "Done: all good"}}));
  EXPECT_EQ(out, (Json{{"commented", true},
                       {"taskId", "t1"},
                       {"commentId", "c1"},
                       {"service", "todoist"},
                       {"mentioned", Json::array()}}));
  // The comment's id is kept under two keys, one with the account and one without, each holding a
  // JSON list as text. The first id the fake hands out is c1.
  EXPECT_EQ(host_->memory.at("followup-own/todoist/acct-1"), "[\"c1\"]");
  EXPECT_EQ(host_->memory.at("own-comments/todoist"), "[\"c1\"]");
  // Asking first is off unless it's turned on.
  EXPECT_TRUE(host_->approvals.empty());
}

TEST_F(TodoistActionsTest, TheApprovalMayChangeTheTextButNotEmptyIt) {
  host_->approval_answer = ApprovalApproved{Json{{"text", "Edited"}}};
  output_of(comment({{"confirm", true}}, {}));
  ASSERT_EQ(host_->approvals.size(), 1u);
  EXPECT_EQ(host_->approvals[0].title, "Post this comment in Todoist?");
  EXPECT_EQ(host_->approvals[0].message, "Looks good");
  // The approval's link is a function, and it gives the task's address even when called with null.
  EXPECT_EQ((*host_->approvals[0].link)(Json()), "https://app.todoist.com/app/task/t1");
  EXPECT_EQ(last_body("/api/v1/comments")["content"], "Edited");

  // The edited text goes through the same emptiness check as the setting, so an approval can't
  // post a blank comment.
  host_->approval_answer = ApprovalApproved{Json{{"text", "  "}}};
  EXPECT_EQ(output_of(comment({{"confirm", true}}, {})), "The comment is empty.");
  // Declining ends the step without an error and without an output.
  host_->approval_answer = ApprovalDeclined{};
  EXPECT_EQ(output_of(comment({{"confirm", true}}, {})), "stopped");
  EXPECT_EQ(fake_.requests_to("POST", "/api/v1/comments").size(), 1u);

  EXPECT_EQ(output_of(comment(Json::object(), {}, true)),
            (Json{{"dryRun", true}, {"wouldDo", {{"text", "Looks good"}}}}));
  EXPECT_EQ(output_of(comment({{"practice", true}}, {})),
            (Json{{"practice", true}, {"wouldDo", {{"text", "Looks good"}}}}));
  EXPECT_EQ(output_of(comment({{"text", " "}}, {})), "The comment is empty.");
  EXPECT_EQ(output_of(comment({{"task", "a task"}}, {})), "\u201ca task\u201d isn't a Todoist task link or ID.");
  // Still the one comment with the edited text: dry run, practice and both faulty settings posted
  // nothing.
  EXPECT_EQ(fake_.requests_to("POST", "/api/v1/comments").size(), 1u);
}

TEST_F(TodoistActionsTest, AMentionNamesTheResponsiblePersonAndNotifiesThem) {
  const Json out = output_of(comment({{"mention", "first"}}));
  EXPECT_EQ(last_body("/api/v1/comments"),
            (Json{{"task_id", "t1"}, {"content", "@Mia Torres Looks good"}, {"uids_to_notify", {"u1"}}}));
  EXPECT_EQ(out["mentioned"], Json::array({"Mia Torres"}));
  EXPECT_FALSE(out.contains("mentionNote"));
  // The comment's lookup keeps its names to itself.
  EXPECT_EQ(todoist_name_cache().name(host_->serial(), "acct-1", "u1"), std::nullopt);

  // This task has no responsible person. The comment goes out without uids_to_notify, and the
  // output says why no one was mentioned.
  fake_.add_task(todoist_task("t2", "Nobody's", "P1"));
  const Json alone = output_of(comment({{"task", "t2"}, {"mention", "everyone"}}));
  EXPECT_EQ(last_body("/api/v1/comments"), (Json{{"task_id", "t2"}, {"content", "Looks good"}}));
  EXPECT_EQ(alone["mentioned"], Json::array());
  EXPECT_EQ(alone["mentionNote"], "No one is assigned, so no one was mentioned.");

  // A task that is gone leaves no one to mention; the comment still goes out.
  const Json gone = output_of(comment({{"task", "t404"}, {"mention", "first"}}));
  EXPECT_EQ(gone["mentionNote"], "No one is assigned, so no one was mentioned.");
  EXPECT_EQ(last_body("/api/v1/comments")["task_id"], "t404");
}

TEST_F(TodoistActionsTest, UserIdsThatAreNumbersAreSentAsNumbers) {
  // A uid is sent as a number when the whole text reads as one, sign included: "+7" becomes 7. The
  // row of twenty nines is beyond 64 bits and stays text, as do a lone "-" and letters.
  const struct {
    const char* uid;
    Json sent;
  } cases[] = {{"42", 42},
               {"+7", 7},
               {"-5", -5},
               {"abc123", "abc123"},
               {"-", "-"},
               {"", ""},
               {"99999999999999999999", "99999999999999999999"}};
  for (const auto& c : cases) {
    // Adding t1 again replaces the task, so each round sees just its own uid.
    fake_.add_task(todoist_task("t1", "Ship it", "P1", {{"responsible_uid", c.uid}}));
    output_of(comment({{"mention", "first"}}));
    EXPECT_EQ(last_body("/api/v1/comments")["uids_to_notify"], Json::array({c.sent})) << c.uid;
    // Someone not among the project's people is notified with no name before the text.
    EXPECT_EQ(last_body("/api/v1/comments")["content"], "Looks good") << c.uid;
  }
}

TEST_F(TodoistActionsTest, AMentionedCommentIsCutToTodoistsLimit) {
  // The name before the text takes 12 characters with its space, which makes 15,012. The cut keeps
  // 12 + 14,987 letters + 1 ellipsis = 15,000.
  const std::string long_text(15'000, 'x');
  comment({{"text", long_text}, {"mention", "first"}});
  const std::string cut = last_body("/api/v1/comments")["content"];
  // Counted in Unicode characters, not bytes: the ellipsis is one character but three bytes in
  // UTF-8.
  EXPECT_EQ(scalar_count(cut), 15'000u);
  EXPECT_TRUE(cut.starts_with("@Mia Torres xxx"));
  EXPECT_TRUE(cut.ends_with("x\u2026"));
  // Exactly at the limit and without a name in front, the text goes out whole.
  comment({{"text", long_text}});
  EXPECT_EQ(last_body("/api/v1/comments")["content"], long_text);
}

TEST(TodoistActionValidate, WhatEachKindNeeds) {
  EXPECT_EQ(todoist_create_task_validate({{"title", "  "}}), std::vector<std::string>{"Task is empty"});
  EXPECT_TRUE(todoist_create_task_validate({{"title", "{{subject}}"}}).empty());
  // Problems are listed with the text before the task. A placeholder passes because its value is
  // known only at run time, and an empty task is fine because the step can take it from its input.
  const struct {
    Json settings;
    std::vector<std::string> problems;
  } cases[] = {
      {{{"text", ""}, {"task", "a task"}}, {"Comment is empty", "Task isn't a Todoist task link or ID"}},
      {{{"text", "x"}, {"task", "{{link}}"}}, {}},
      {{{"text", "x"}, {"task", "https://app.todoist.com/app/task/call-9Zq"}}, {}},
      {{{"text", "x"}, {"task", ""}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(todoist_comment_validate(c.settings), c.problems) << c.settings;
}

}  // namespace
}  // namespace vantrel::nodes
