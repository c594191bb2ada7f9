// Add comment (Linear) against the loopback Linear: what it reads, what it
// asks, what it posts, and the run engine's retries around it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/nodes/linear/linear_client.hpp"
#include "pipelines/nodes/linear/linear_operations.hpp"
#include "support/step_retry_rig.hpp"
#include "linear_fake.hpp"

namespace vantrel::nodes {
namespace {

using linear_test::LinearFake;
using linear_test::linear_data;
using linear_test::linear_reply;
using testing::FakePipelineHost;

// The mention cases use this string both as the assignee's url in the read answer and as the start
// of the expected body, because the post mentions a person by putting their profile link in the
// text.
constexpr char kMiaProfile[] = "https://linear.app/acme/profiles/mia";

// The answer carries the workspace's urlKey next to the issue, which is what a pasted link's
// workspace is compared with. Passing another key puts the account in a different workspace than
// the link.
Json issue_answer(std::string url_key = "acme") {
  Json issue = {{"id", "uuid-9"},
                {"identifier", "ENG-9"},
                {"title", "Fix login"},
                {"url", "https://linear.app/acme/issue/ENG-9/fix-login"}};
  return {{"issue", issue}, {"organization", {{"urlKey", url_key}}}};
}

// A null assignee stays in the answer as JSON null, which is how a case says that no one is
// assigned.
Json with_assignee(Json assignee) {
  Json answer = issue_answer();
  answer["issue"]["assignee"] = std::move(assignee);
  return answer;
}

// The comment object is present even when success is false, so a test using created(false) shows
// that the flag decides, not the presence of an id.
Json created(bool success = true) {
  return {{"commentCreate",
           {{"success", success},
            {"comment", {{"id", "cm-1"}, {"url", "https://linear.app/acme/issue/ENG-9/fix-login#comment-cm1"}}}}}};
}

class LinearCommentTest : public ::testing::Test {
 protected:
  // These are default answers for every test of the fixture. A later fake_.on for the same
  // document replaces the one set here and stays in force until it is replaced again.
  LinearCommentTest() {
    host_->forward_requests();
    // The approval carries its own issue and text, and the step posts that text. A test that wants
    // a different body must therefore change this answer, not just the text setting.
    host_->approval_answer = ApprovalApproved{{{"issue", "ENG-9"}, {"text", "Shipped it"}}};
    fake_.on("readIssue", issue_answer());
    fake_.on("readIssueWithAssignee", with_assignee({{"id", "u1"}, {"name", "Mia Torres"}, {"url", kMiaProfile}}));
    fake_.on("commentCreate", created());
  }
  // Calls the step directly, without the run engine, so nothing is retried here and an error's
  // retryable flag can be checked as the step reported it.
  std::expected<StepOutput, StepError> run(Json settings, Json input = Json::object(), bool dry_run = false,
                                           std::optional<std::string> account = "acct-1") {
    RunContext c;
    c.account = std::move(account);
    c.host = host_;
    c.node_id = "n1";
    c.dry_run = dry_run;
    Json s = {{"issue", "ENG-9"}, {"text", "Shipped {{what}}"}, {"mention", "none"}, {"confirm", true}};
    // update replaces whole top-level keys, so a case names just the settings that differ from the
    // defaults above.
    s.update(settings);
    return linear_comment_run(c, s, input);
  }
  // A failed run becomes its message as a JSON string, so one comparison covers both outcomes. A
  // declined run holds StepOutput::Rejected, on which std::get would throw, so such a run has to
  // be checked without this helper.
  static Json output_of(const std::expected<StepOutput, StepError>& out) {
    return out ? std::get<StepOutput::Output>(out->result).value : Json(out.error().message);
  }
  // Calls pile up in the fake over the cases of a loop, so the last commentCreate wins. The
  // placeholder comes back when the fake has received no post since it was made.
  std::string posted_body() const {
    std::string body = "(nothing posted)";
    for (const auto& call : fake_.calls()) {
      if (call.document == "commentCreate") body = call.variables["input"]["body"];
    }
    return body;
  }

  std::shared_ptr<FakePipelineHost> host_ = std::make_shared<FakePipelineHost>();
  LinearFake fake_;
};

TEST_F(LinearCommentTest, AnApprovedCommentIsPostedOnceAsTheUserLeftIt) {
  // This differs from the rendered setting on purpose: the question shows "Shipped the fix", and
  // the user's edited "Shipped the fix today" is what must reach Linear.
  host_->approval_answer = ApprovalApproved{{{"issue", "ENG-9"}, {"text", "Shipped the fix today"}}};
  const auto out = run(Json::object(), {{"what", "the fix"}});
  EXPECT_EQ(output_of(out), (Json{{"commented", true},
                                  {"id", "cm-1"},
                                  {"url", "https://linear.app/acme/issue/ENG-9/fix-login#comment-cm1"},
                                  {"issue",
                                   {{"key", "ENG-9"},
                                    {"title", "Fix login"},
                                    {"url", "https://linear.app/acme/issue/ENG-9/fix-login"}}},
                                  {"service", "linear"}}));
  // The read has to come first because the post needs the id it returns. With mention set to none,
  // the read is the plain one that doesn't select the assignee.
  EXPECT_EQ(fake_.documents_sent(), (std::vector<std::string>{"readIssue", "commentCreate"}));
  // The post names the issue by uuid-9 from the read, not by the ENG-9 of the settings.
  EXPECT_EQ(fake_.calls()[1].variables,
            (Json{{"input", {{"issueId", "uuid-9"}, {"body", "Shipped the fix today"}, {"doNotSubscribeToIssue", true}}}}));
  ASSERT_EQ(host_->approvals.size(), 1u);
  EXPECT_EQ(host_->approvals[0].title, "Post this comment on ENG-9 in Linear?");
  EXPECT_EQ(host_->approvals[0].data, (Json{{"issue", "ENG-9"}, {"text", "Shipped the fix"}}));
  // The new comment's id is kept under the service and account, and can be looked up there after
  // the run.
  EXPECT_EQ(own_comment_ids(*host_, "linear", "acct-1"), std::vector<std::string>{"cm-1"});
}

// A missing assignee and an assignee without a profile link end the same way: the text is posted
// unchanged, with a note. In the last case the link goes into the body while the output lists the
// display name.
TEST_F(LinearCommentTest, Mentions) {
  const struct {
    const char* name;
    std::string mention;
    Json assignee;
    std::string body;
    Json mentioned;
    bool note;
  } cases[] = {
      {"first, no one assigned", "first", nullptr, "Shipped it", Json::array(), true},
      {"first, no profile link", "first", {{"id", "u1"}, {"name", "Mia Torres"}}, "Shipped it", Json::array(), true},
      {"everyone", "everyone", {{"id", "u1"}, {"displayName", "mia"}, {"url", kMiaProfile}},
       std::string(kMiaProfile) + " Shipped it", Json::array({"mia"}), false},
  };
  for (const auto& c : cases) {
    fake_.on("readIssueWithAssignee", with_assignee(c.assignee));
    const Json out = output_of(run({{"mention", c.mention}, {"text", "Shipped it"}}));
    // The null default keeps a missing key apart from the empty array, which means that a mention
    // was asked for and nobody could be mentioned.
    EXPECT_EQ(out.value("mentioned", Json()), c.mentioned) << c.name << out;
    EXPECT_EQ(out.contains("mentionNote"), c.note) << c.name;
    EXPECT_EQ(out.value("mentionNote", ""), c.note ? "No one is assigned, so no one was mentioned." : "") << c.name;
    EXPECT_EQ(posted_body(), c.body) << c.name;
    // Each case adds a read and a post, so the second call from the end is this case's read: index
    // 0 of 2, then 2 of 4, then 4 of 6.
    EXPECT_EQ(fake_.calls().at(fake_.calls().size() - 2).document, "readIssueWithAssignee");
  }
  // When no mention is asked for, both keys are left out rather than being empty.
  const Json plain = output_of(run({{"mention", "none"}}));
  EXPECT_FALSE(plain.contains("mentioned"));
  EXPECT_FALSE(plain.contains("mentionNote"));
}

// The cases share one fake, so a script set by one row is still there for the next and the order
// of the rows matters. The empty text row isn't blank as written; it becomes blank once
// {{nothing}} is filled from an empty input.
TEST_F(LinearCommentTest, FailuresBeforeAndAfterTheQuestion) {
  const struct {
    const char* name;
    Json settings;
    std::function<void()> setup;
    std::string message;
    bool retryable = false;
  } cases[] = {
      {"no account", Json::object(), [] {}, "Choose a Linear account in this step's settings."},
      {"empty text", {{"text", "  {{nothing}} "}}, [] {}, "The comment is empty."},
      {"other workspace", {{"issue", "https://linear.app/acme/issue/ENG-9"}},
       [&] { fake_.on("readIssue", issue_answer("Other")); },
       "That link is in the Linear workspace \u201cacme\u201d, but this account is in \u201cother\u201d. Use an account "
       "in \u201cacme\u201d."},
      {"issue null", Json::object(), [&] { fake_.on("readIssue", Json{{"issue", nullptr}, {"organization", {{"urlKey", "acme"}}}}); },
       "There's no Linear issue ENG-9 this account can see."},
      {"not found", Json::object(),
       [&] { fake_.on("readIssue", [](const Json&) { return linear_reply({{"errors", {{{"message", "Entity not found: Issue"}}}}}); }); },
       "There's no Linear issue ENG-9 this account can see. Check the ID, and that the API key isn't limited to other "
       "teams."},
      {"server error on the read", Json::object(),
       [&] { fake_.on("readIssue", [](const Json&) { return linear_reply({{"errors", {{{"message", "busy"}}}}}, 502); }); },
       "Linear said: busy", true},
      {"not added", Json::object(),
       [&] {
         // The row before left readIssue answering 502, so the good answer must be restored for
         // this case to reach the post.
         fake_.on("readIssue", issue_answer());
         fake_.on("commentCreate", created(false));
       },
       "Linear didn't add the comment."},
  };
  for (const auto& c : cases) {
    c.setup();
    const auto out = run(c.settings, Json::object(), false,
                         std::string(c.name) == "no account" ? std::nullopt : std::optional<std::string>("acct-1"));
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message, c.message) << c.name;
    EXPECT_EQ(out.error().retryable, c.retryable) << c.name;
  }
  EXPECT_EQ(fake_.count("commentCreate"), 1u);  // only the last case got that far
}

// The lower-case eng-9 is reported as ENG-9, which the step works out without asking Linear.
TEST_F(LinearCommentTest, ADryRunSaysWhatItWouldPostAndSendsNothing) {
  EXPECT_EQ(output_of(run({{"issue", "eng-9"}}, {{"what", "it"}}, true)),
            (Json{{"dryRun", true}, {"wouldDo", {{"issue", "ENG-9"}, {"text", "Shipped it"}}}}));
  // A dry run still refuses a blank comment.
  EXPECT_EQ(output_of(run({{"text", " "}}, Json::object(), true)), Json("The comment is empty."));
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(LinearCommentTest, PracticeAndNoPostNothing) {
  EXPECT_TRUE(output_of(run({{"practice", true}})).value("practice", false));
  // A no from the user is a successful step with a Rejected result, not an error.
  host_->approval_answer = ApprovalDeclined{};
  const auto declined = run(Json::object());
  ASSERT_TRUE(declined);
  EXPECT_TRUE(std::holds_alternative<StepOutput::Rejected>(declined->result));
  EXPECT_EQ(fake_.count("commentCreate"), 0u);
}

// Placeholders pass because their values aren't known until the run, and an empty issue is
// accepted too. A missing text counts as empty, and when both settings are wrong the comment's
// problem is listed first.
TEST(LinearCommentValidate, SettingsProblems) {
  const struct {
    Json settings;
    std::vector<std::string> problems;
  } cases[] = {
      {{{"issue", ""}, {"text", "{{summary}}"}}, {}},
      {{{"issue", "{{id}}"}, {"text", "x"}}, {}},
      {{{"issue", "ENG-1"}, {"text", "x"}}, {}},
      {{{"issue", "https://linear.app/acme/issue/ENG-1/x"}, {"text", "x"}}, {}},
      {{{"issue", "hello"}, {"text", "x"}}, {"Issue isn't a Linear issue link or ID"}},
      {{{"issue", ""}}, {"Comment is empty"}},
      {{{"issue", "nope"}, {"text", " "}}, {"Comment is empty", "Issue isn't a Linear issue link or ID"}},
  };
  for (const auto& c : cases) EXPECT_EQ(linear_comment_validate(c.settings), c.problems) << c.settings;
}

// An id that matches no node gives an empty optional. The texts are compared by their beginning,
// so the wording after it may change freely.
TEST(LinearCommentDescribe, SaysWhichIssue) {
  Node named;
  named.id = "a";
  named.config = {{"issue", "ENG-1"}};
  Node empty;
  empty.id = "b";
  empty.config = Json::object();
  const std::vector<Node> nodes = {named, empty};
  EXPECT_TRUE(linear_comment_describe(nodes, "a")->starts_with(
      "it comments on the issue in its Issue setting (a link or an ID such as ENG-123); a Linear personal API key"));
  EXPECT_TRUE(linear_comment_describe(nodes, "b")->starts_with("Issue is empty, so it comments on the issue a routed"));
  EXPECT_FALSE(linear_comment_describe(nodes, "c"));
}

// The real host under the run engine: a query is only a read, so a lost or
// failed answer is tried again; the post is a change and is never repeated.
class LinearCommentRetries : public ::testing::Test {
 protected:
  LinearCommentRetries() {
    fake_.on("readIssue", issue_answer());
    fake_.on("commentCreate", created());
  }
  StepOutcome run() {
    // The comment step is taken as the last of the Linear specs, so adding one after it would
    // change what runs here. Two retries are allowed, so a single attempt means that the engine
    // chose not to repeat it.
    return rig_.run(linear_node_specs().back(),
                    {{"issue", "ENG-9"}, {"text", "Shipped"}, {"mention", "none"}, {"confirm", false}, {"retries", 2}});
  }

  testing::StepRetryRig rig_;
  LinearFake fake_;
};

TEST_F(LinearCommentRetries, A502OnTheReadIsRetriedAndOnThePostIsNot) {
  // The queued 502 is used up by the first attempt; the second gets the standing answer and goes
  // on to post, which makes two attempts and one comment.
  fake_.then("readIssue", linear_reply({{"errors", {{{"message", "Bad gateway"}}}}}, 502));
  const StepOutcome read_failed_once = run();
  ASSERT_TRUE(read_failed_once.result) << read_failed_once.result.error().message;
  EXPECT_EQ(read_failed_once.attempts, 2u);
  EXPECT_EQ(fake_.count("commentCreate"), 1u);

  fake_.then("commentCreate", linear_reply({{"errors", {{{"message", "Bad gateway"}}}}}, 502));
  const StepOutcome post_failed = run();
  ASSERT_FALSE(post_failed.result);
  EXPECT_EQ(post_failed.attempts, 1u);
  // The count covers both runs: one post from the first and the failed one from the second.
  EXPECT_EQ(fake_.count("commentCreate"), 2u);
}

}  // namespace
}  // namespace vantrel::nodes
