// The Asana actions against the loopback Asana: what each sends, what it
// asks first, what an edited approval gives back, and what the step hands on;
// the status move and the follow-up triggers through the shared engines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "asana_fake.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/nodes/asana/asana_client.hpp"
#include "pipelines/nodes/asana/asana_operations.hpp"
#include "pipelines/nodes/followup/followup_source.hpp"
#include "pipelines/nodes/set_status/set_status.hpp"
#include "support/fake_pipeline_host.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::nodes {
namespace {

using asana_test::AsanaFake;
using asana_test::path_of;
using testing::FakePipelineHost;

// Runs the Asana step operations against a fake Asana and checks the requests it received, the
// approvals the host was asked for and the value or error that came back. The fixture starts each
// test with one project, two sections and one assigned task, whose gids are then used in settings,
// inputs and expected paths. Tests that need no approval go through run(), which turns asking off;
// the others set the host's approval answer first and call the operation with their own context.
// Later tests reach the same fake through the status engine, the trigger catalogue and the
// follow-up source. Request counts add up within a test, so an unchanged count means that nothing
// more was sent.
class AsanaActionsTest : public ::testing::Test {
 protected:
  // The project comes first because the sections and the task are added by its gid. The assignee's
  // gid 42 and name Mia come back in the mention test.
  AsanaActionsTest() {
    host_->forward_requests();
    project_ = fake_.add_project("Web");
    todo_ = fake_.add_section(project_, "To do");
    week_ = fake_.add_section(project_, "This week");
    task_ = fake_.add_task(project_, "Send the launch email", {{"assignee", {{"gid", "42"}, {"name", "Mia"}}}});
  }
  // Operations take the context by non-const reference, so a test keeps it in a named variable and
  // makes a fresh one for each run.
  RunContext context(bool dry_run = false) {
    RunContext c;
    c.account = "acct-1";
    c.host = host_;
    c.node_id = "n1";
    c.dry_run = dry_run;
    return c;
  }
  using Run = std::expected<StepOutput, StepError> (*)(RunContext&, const Json&, const Json&);
  // Folds the outcomes into one Json: the output value on success, the error's message as a string
  // on failure, and "stopped" for any other result. One EXPECT_EQ can then check either an output
  // or a refusal. Confirm is set to false only when the settings don't name it, and settings is a
  // copy, so the caller's object stays as it was.
  Json run(Run operation, Json settings, Json input = Json::object()) {
    RunContext c = context();
    if (!settings.contains("confirm")) settings["confirm"] = false;
    auto out = operation(c, settings, input);
    if (!out) return Json(out.error().message);
    if (const auto* value = std::get_if<StepOutput::Output>(&out->result)) return value->value;
    return Json("stopped");
  }
  // Returns the "data" member of the newest matching request. When none was sent the result is
  // null, so a comparison with an expected object fails instead of reading past an empty list. A
  // body that was sent must be valid JSON, since the parse result is dereferenced unchecked.
  Json last_body(std::string_view method, std::string_view api_path) const {
    const auto sent = fake_.requests_to(method, api_path);
    return sent.empty() ? Json() : (*parse_json(sent.back().body))["data"];
  }
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.service.requests()) out.push_back(r.method + " " + path_of(r));
    return out;
  }

  std::shared_ptr<FakePipelineHost> host_ = std::make_shared<FakePipelineHost>();
  AsanaFake fake_;
  std::string project_, todo_, week_, task_;
};

TEST_F(AsanaActionsTest, CreateSendsTheFieldsIntoTheProjectAndSection) {
  const Json out = run(asana_create_task_run, {{"name", std::string(1200, 'n')},
                                               {"notes", "  For launch  "},
                                               {"due", "2026-11-02 17:00"},
                                               {"assignee", "ME"},
                                               {"project", "https://app.asana.com/0/" + project_ + "/list"},
                                               {"section", week_}});
  // The 1200-character name is cut to 1000 and gets an ellipsis, while the notes keep their outer
  // spaces. ME is lowercased, the project link is reduced to its gid, and 17:00 in November gets
  // the winter offset +01:00. The section is absent because it travels in a request of its own.
  EXPECT_EQ(last_body("POST", "/tasks"), (Json{{"name", std::string(1000, 'n') + "\u2026"},
                                              {"notes", "  For launch  "},
                                              {"due_at", "2026-11-02T17:00:00+01:00"},
                                              {"assignee", "me"},
                                              {"projects", {project_}}}));
  const std::string gid = out["gid"];
  // Placing the task needs the gid that the create call returned, so this request can only follow
  // it.
  EXPECT_EQ(last_body("POST", "/sections/" + week_ + "/addTask"), (Json{{"task", gid}}));
  EXPECT_EQ(out["change"], "created");
  EXPECT_EQ(out["project"], "Web");
  // The request said "me", but the output gives the user's name.
  EXPECT_EQ(out["assignee"], fake_.me_name);

  // No project: the one workspace's My tasks, and a section alone adds nothing.
  run(asana_create_task_run, {{"name", "Call"}, {"section", week_}});
  EXPECT_EQ(last_body("POST", "/tasks"), (Json{{"name", "Call"}, {"workspace", fake_.workspace}}));
  // The one call counted here is still the one from the first create.
  EXPECT_EQ(fake_.requests_to("POST", "/sections/" + week_ + "/addTask").size(), 1u);

  // This counts requests of every kind, so the comparison after the four refusals would also catch
  // a read sent before the settings were checked.
  const std::size_t before = fake_.service.requests().size();
  EXPECT_EQ(run(asana_create_task_run, {{"name", "Call"}, {"project", "Launch plans"}}),
            "\u201cLaunch plans\u201d isn't an Asana project link or ID.");
  // The section becomes part of a request path, so it has to be a gid. Checking it up front
  // matters: found out only after the create call, a bad section would leave a task behind in the
  // wrong place.
  EXPECT_EQ(run(asana_create_task_run, {{"name", "Call"}, {"project", project_}, {"section", "../x"}}),
            "Choose a section in this step's settings.");
  EXPECT_EQ(run(asana_create_task_run, {{"name", "  "}}), "The task needs a name.");
  EXPECT_EQ(run(asana_create_task_run, {{"name", "Call"}, {"assignee", "Bo"}}),
            "\u201cBo\u201d isn't an assignee: use me, an email address, or leave it empty.");
  EXPECT_EQ(fake_.service.requests().size(), before);
  EXPECT_TRUE(host_->approvals.empty());

  // With two workspaces there is no single one to fall back on, so a task without a project is
  // refused. The second is added last because the project-less create above relies on there being
  // just one.
  fake_.add_workspace("Home");
  EXPECT_EQ(run(asana_create_task_run, {{"name", "Call"}}), "Choose a workspace in this step's settings.");
}

TEST_F(AsanaActionsTest, CreateAsksFirstAndSendsWhatTheUserLeftInTheApproval) {
  // Stands for a form the user has edited. The emptied notes and assignee are left out of the
  // request instead of being sent as empty strings, and the project, which the form doesn't hold,
  // still comes from the settings. 20 October is still summer time, hence +02:00 below.
  host_->approval_answer =
      ApprovalApproved{{{"name", "Call Bo"}, {"notes", ""}, {"due", "2026-10-20 17:00"}, {"assignee", ""}}};
  // Called directly because run() would set confirm to false; with the setting absent, the step
  // asks.
  RunContext c = context();
  ASSERT_TRUE(asana_create_task_run(c, {{"name", "Call"}, {"project", project_}}, Json::object()));
  ASSERT_EQ(host_->approvals.size(), 1u);
  EXPECT_EQ(host_->approvals[0].title, "Create this Asana task?");
  EXPECT_EQ(host_->approvals[0].message, "Call");
  EXPECT_EQ(last_body("POST", "/tasks"),
            (Json{{"name", "Call Bo"}, {"due_at", "2026-10-20T17:00:00+02:00"}, {"projects", {project_}}}));

  // Declining is a normal result and not an error: the operation still returns a value, and the
  // count of created tasks stays at 1.
  host_->approval_answer = ApprovalDeclined{};
  RunContext declined = context();
  auto out = asana_create_task_run(declined, {{"name", "Call"}, {"project", project_}}, Json::object());
  ASSERT_TRUE(out);
  EXPECT_EQ(fake_.requests_to("POST", "/tasks").size(), 1u);

  // A dry run asks nothing and sends nothing.
  RunContext dry = context(true);
  auto practised = asana_create_task_run(dry, {{"name", "Call"}, {"project", project_}}, Json::object());
  ASSERT_TRUE(practised);
  EXPECT_EQ(fake_.requests_to("POST", "/tasks").size(), 1u);
  // The two approvals belong to the approved and the declined run.
  EXPECT_EQ(host_->approvals.size(), 2u);
}

TEST_F(AsanaActionsTest, UpdateCommentsTheDescriptionUnlessItReplacesIt) {
  const Json input = {{"gid", task_}, {"name", "Send the launch email"}};
  // Without replaceDescription the notes are posted as a comment. No other field is set, so there
  // is nothing to PUT and that request is skipped altogether.
  Json out = run(asana_update_task_run, {{"notes", "Moved to Friday"}}, input);
  EXPECT_TRUE(fake_.requests_to("PUT", "/tasks/" + task_).empty());
  EXPECT_EQ(last_body("POST", "/tasks/" + task_ + "/stories"), (Json{{"text", "Moved to Friday"}}));
  EXPECT_EQ(out["comment"]["text"], "Moved to Friday");
  EXPECT_EQ(out["change"], "updated");

  // Now the notes travel in the PUT together with the due date, and the story count stays at 1
  // from the run before. A day without a time is sent as due_on.
  run(asana_update_task_run, {{"notes", "New brief"}, {"replaceDescription", true}, {"due", "2026-10-28"}}, input);
  EXPECT_EQ(last_body("PUT", "/tasks/" + task_), (Json{{"notes", "New brief"}, {"due_on", "2026-10-28"}}));
  EXPECT_EQ(fake_.requests_to("POST", "/tasks/" + task_ + "/stories").size(), 1u);
  EXPECT_EQ(fake_.task(task_)["notes"], "New brief");

  // The approval's comment emptied, a new name kept: the change only.
  host_->approval_answer = ApprovalApproved{{{"name", "Send it"}, {"comment", ""}, {"due", ""}, {"assignee", ""}}};
  // Since the description isn't being replaced, the form offers the notes under "comment". The PUT
  // carries the name from the form, "Send it", and not "Send" from the settings. The empty due and
  // assignee mean no change; they don't clear those fields on the task.
  RunContext c = context();
  ASSERT_TRUE(asana_update_task_run(c, {{"name", "Send"}, {"notes", "why"}}, input));
  EXPECT_EQ(last_body("PUT", "/tasks/" + task_), (Json{{"name", "Send it"}}));
  EXPECT_EQ(fake_.requests_to("POST", "/tasks/" + task_ + "/stories").size(), 1u);

  EXPECT_EQ(run(asana_update_task_run, Json::object(), input), "Nothing to change: fill in at least one field.");
  EXPECT_EQ(run(asana_update_task_run, {{"name", "x"}}, Json::object()),
            "Which task? Put this after an Asana trigger or Create task, or set Task.");
}

TEST_F(AsanaActionsTest, CompleteTakesTheTaskTheApprovalNames) {
  const std::string other = fake_.add_task(project_, "Book the room");
  host_->approval_answer = ApprovalApproved{{{"task", "https://app.asana.com/0/" + project_ + "/" + other}}};
  RunContext c = context();
  // The input names one task and the approval answers with a link to another. The title and
  // message describe the input's task, since they are built before the answer, but the completion
  // goes to the task in the answer.
  auto out = asana_complete_task_run(c, Json::object(), {{"gid", task_}, {"name", "Send the launch email"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(host_->approvals[0].title, "Mark this Asana task complete?");
  EXPECT_EQ(host_->approvals[0].message, "Send the launch email");
  EXPECT_EQ(fake_.task(other)["completed"], true);
  EXPECT_EQ(fake_.task(task_)["completed"], false);
  // The link is a function of the form's data. With nothing edited it points at the input's task,
  // with 0 where the project would be.
  EXPECT_EQ((*host_->approvals[0].link)(ApprovalApproved{}.data), "https://app.asana.com/0/0/" + task_);
  EXPECT_EQ(std::get<StepOutput::Output>(out->result).value["change"], "completed");
}

TEST_F(AsanaActionsTest, MoveShowsWhereToAndChecksTheSectionBeforeAsking) {
  // An empty object approves the step with no field edited.
  host_->approval_answer = ApprovalApproved{Json::object()};
  RunContext c = context();
  const Json input = {{"gid", task_}, {"name", "Send the launch email"}};
  // The request works by the section's gid; sectionName gives the approval a readable target after
  // the arrow.
  auto out = asana_move_to_section_run(c, {{"section", week_}, {"sectionName", "This week"}}, input);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(host_->approvals[0].message, "Send the launch email \u2192 This week");
  EXPECT_EQ(std::get<StepOutput::Output>(out->result).value["section"], "This week");
  EXPECT_EQ(run(asana_move_to_section_run, {{"section", "abc"}}, input), "Choose a section in this step's settings.");
  EXPECT_EQ(host_->approvals.size(), 1u);

  // The parent is named in the request path, so the body carries the name alone.
  const Json sub = run(asana_add_subtask_run, {{"name", "Draft"}}, input);
  EXPECT_EQ(sub["parent"], "Send the launch email");
  EXPECT_EQ(last_body("POST", "/tasks/" + task_ + "/subtasks"), (Json{{"name", "Draft"}}));
}

TEST_F(AsanaActionsTest, CommentsMentionTheAssigneeInEscapedRichText) {
  // The input holds only a gid, so the assignee to mention has to be read from the task.
  Json out = run(asana_add_comment_run, {{"text", "a < b & \"c\""}, {"mention", "first"}}, {{"gid", task_}});
  // The mention is an anchor with the assignee's gid, placed before the text. The user's own <, &
  // and quotes are escaped, otherwise they would be read as markup inside html_text.
  EXPECT_EQ(last_body("POST", "/tasks/" + task_ + "/stories"),
            (Json{{"html_text", "<body><a data-asana-gid=\"42\"></a> a &lt; b &amp; &quot;c&quot;</body>"}}));
  EXPECT_EQ(out["mentioned"], Json{"Mia"});

  // Without a mention the task isn't read, so this count must not grow. The comment goes out as
  // plain text, where < stays as typed. The input is a bare string here, so the task comes from
  // the setting and the output is still an object with its gid.
  const std::size_t reads = fake_.requests_to("GET", "/tasks/" + task_).size();
  out = run(asana_add_comment_run, {{"text", "a < b"}, {"mention", "none"}, {"task", task_}}, "plain input");
  EXPECT_EQ(last_body("POST", "/tasks/" + task_ + "/stories"), (Json{{"text", "a < b"}}));
  EXPECT_EQ(fake_.requests_to("GET", "/tasks/" + task_).size(), reads);
  EXPECT_EQ(out["gid"], task_);
  EXPECT_EQ(out["comment"]["text"], "a < b");

  // With no assignee the step doesn't fail: it posts plain text, returns an empty list of
  // mentioned people and adds a note saying so.
  const std::string bare = fake_.add_task(project_, "Nobody's");
  out = run(asana_add_comment_run, {{"text", "hi"}, {"mention", "first"}}, {{"gid", bare}});
  EXPECT_EQ(last_body("POST", "/tasks/" + bare + "/stories"), (Json{{"text", "hi"}}));
  EXPECT_EQ(out["mentioned"], Json::array());
  EXPECT_EQ(out["mentionNote"], kAsanaNoOneMentioned);
  EXPECT_EQ(run(asana_add_comment_run, {{"text", "   "}}, {{"gid", bare}}), "The comment is empty.");
}

class AsanaAttachTest : public AsanaActionsTest {
 protected:
  // Binary mode keeps the bytes exactly as given. The stream is a temporary that closes at the end
  // of its statement, so the file is complete before its path is returned.
  std::filesystem::path write(std::string name, std::string bytes) {
    const auto path = files_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  testing::TempDir files_;
};

TEST_F(AsanaAttachTest, UploadsTheCheckedFileUnderItsCleanedName) {
  // The file on disk has a quote and a tab in its name, and both are dropped for the upload,
  // giving abc.txt. A raw quote would end the filename value in the multipart header early.
  const auto path = write("a\"b\tc.txt", "hi");
  // The path in the settings decides which file is sent; the input's own "x" is only passed on to
  // the output.
  const Json out = run(asana_attach_file_run, {{"path", path.string()}}, {{"gid", task_}, {"path", "x"}});
  ASSERT_EQ(fake_.uploads.size(), 1u);
  const std::string& body = fake_.uploads[0].body;
  EXPECT_NE(body.find("name=\"parent\"\r\n\r\n" + task_ + "\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("name=\"file\"; filename=\"abc.txt\"\r\nContent-Type: application/octet-stream\r\n\r\nhi\r\n"),
            std::string::npos)
      << body;
  EXPECT_EQ(out["path"], "x");
  EXPECT_FALSE(out["attachment"]["gid"].get<std::string>().empty());

  // A path starting with ~ isn't expanded and counts as no full path, just like an empty one. The
  // last case is a full path that exists but is a directory, so it gets a different message.
  const struct {
    Json path;
    std::string message;
  } refused[] = {
      {"~/Downloads/report.pdf", "Which file? Give its full path, or put this after a step that has a file."},
      {"", "Which file? Give its full path, or put this after a step that has a file."},
      {files_.path().string(), files_.path().string() + " isn't a file."},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(run(asana_attach_file_run, {{"path", c.path}}, {{"gid", task_}}), c.message) << c.path;
  }
  EXPECT_EQ(fake_.uploads.size(), 1u);
}

TEST_F(AsanaAttachTest, APathFromTheStepBeforeAsksEvenWithAskMeOff) {
  const auto path = write("notes.txt", "secret");
  host_->approval_answer = ApprovalDeclined{};
  RunContext c = context();
  // The path is a template filled from the input. That makes the step ask despite confirm being
  // false, whereas the path typed into the settings in the test above was uploaded without asking.
  auto out = asana_attach_file_run(c, {{"path", "{{path}}"}, {"confirm", false}}, {{"gid", task_}, {"path", path.string()}});
  ASSERT_TRUE(out);
  ASSERT_EQ(host_->approvals.size(), 1u);
  EXPECT_EQ(host_->approvals[0].title, "Attach this file in Asana?");
  // The approval shows the filled-in path and not the template, so the user can see which file
  // would be sent.
  EXPECT_EQ(host_->approvals[0].data["path"], path.string());
  EXPECT_TRUE(fake_.uploads.empty());
}

TEST_F(AsanaActionsTest, TheStatusMoveGoesThroughTheEngineAndLeavesOtherProjectsTasks) {
  host_->approval_answer = ApprovalApproved{Json::object()};
  RunContext c = context();
  // For Asana, the field "section" makes the status a section gid, so the move ends in the same
  // addTask request as the section steps.
  const Json settings = {
      {"project", project_}, {"field", "section"}, {"status", week_}, {"onlyForward", false}, {"confirm", false}};
  auto moved = set_status_run_operation("asana")(c, settings, {{"gid", task_}});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(fake_.requests_to("POST", "/sections/" + week_ + "/addTask").size(), 1u);
  EXPECT_EQ(fake_.task(task_)["memberships"][0]["section"]["name"], "This week");

  // This task isn't in the project the settings name. The engine leaves it alone and still reports
  // success, so the addTask count stays at 1.
  const std::string elsewhere = fake_.add_project("Ops");
  const std::string theirs = fake_.add_task(elsewhere, "Theirs");
  RunContext again = context();
  auto left = set_status_run_operation("asana")(again, settings, {{"gid", theirs}});
  ASSERT_TRUE(left) << left.error().message;
  EXPECT_EQ(fake_.requests_to("POST", "/sections/" + week_ + "/addTask").size(), 1u);
}

TEST_F(AsanaActionsTest, PastDueFollowUpsReadTheProjectsOpenTasks) {
  {
    // The inner block limits the lock to this one write, so add_task below isn't called with the
    // mutex held.
    std::lock_guard lock(fake_.mutex);
    fake_.tasks[task_]["due_on"] = "2026-10-01";
  }
  fake_.add_task(project_, "Not due");
  const NodeSpec* kind = node_catalogue()->find("asana.trigger.past_due");
  ASSERT_NE(kind, nullptr);
  // The host's wall clock is set to the fake's time, so the trigger and the fake agree on what is
  // past due.
  host_->fake_clock().set_wall_ms(static_cast<std::uint64_t>(fake_.now_ms));
  auto trigger = kind->make_trigger({{"project", project_}, {"every", "5"}}, {"p/n", "acct-1", host_});
  auto items = trigger->check(host_->fake_clock().now_ms());
  ASSERT_TRUE(items) << items.error().message;
  std::vector<std::string> titles;
  // Falls back from title to name to the whole item, so a failed comparison shows what was
  // returned.
  for (const Json& item : *items) titles.push_back(item.value("title", item.value("name", item.dump())));
  EXPECT_EQ(titles, std::vector<std::string>{"Send the launch email"});
  const auto lists = fake_.requests_to("GET", "/tasks");
  ASSERT_FALSE(lists.empty());
  // Asana reads completed_since=now as a request for incomplete tasks only.
  EXPECT_EQ(asana_test::query_value(lists[0], "completed_since"), "now");
}

TEST_F(AsanaActionsTest, TheNewestCommentIsFoundBehindAHundredOlderStories) {
  const FollowupSource& source = *asana_followup_source();
  auto listed = source.open_items(*host_, "acct-1", {{"project", project_}});
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  // A task without comments gives a successful result holding nothing, which is different from a
  // failed read.
  auto none = source.last_comment(*host_, "acct-1", (*listed)[0], {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  fake_.comment(task_, "First", "1100000000000002");
  // These stories push the newest comment past the first hundred: one comment, 120 system stories
  // and two more comments make 123, so a search that read only the first page would miss it.
  for (int i = 0; i < 120; ++i) fake_.add_system_story(task_, "changed the due date");
  fake_.now_ms += 60'000;
  const std::string newest = fake_.comment(task_, "Latest", "1100000000000002");
  fake_.now_ms += 60'000;
  const std::string own = fake_.comment(task_, "Posted by Vantrel", fake_.me);
  // The newest comment overall is the one passed as own, so it is skipped and "Latest" is found.
  // It was posted one minute before the fake's current time, hence the subtraction below.
  auto found = source.last_comment(*host_, "acct-1", (*listed)[0], {own});
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().message);
  EXPECT_EQ((*found)->id, newest);
  EXPECT_EQ((*found)->at, fake_.now_ms - 60'000);
  ASSERT_TRUE((*found)->author);
  EXPECT_EQ((*found)->author->name, "Bo Berg");
  // One read for the task without comments, then two pages for the 123 stories.
  EXPECT_EQ(fake_.requests_to("GET", "/tasks/" + task_ + "/stories").size(), 3u);
}

}  // namespace
}  // namespace vantrel::nodes
