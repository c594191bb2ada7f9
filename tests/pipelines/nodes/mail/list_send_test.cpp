// Sending and drafting to an e-mail list, with the lists and the daily-cap
// log in a real pipelines database and the user's answers scripted.
#include "pipelines/nodes/mail/list_send.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "pipelines/commands/email_list_import.hpp"
#include "pipelines/kinds/host.hpp"
#include "support/scripted_user_host.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::nodes {
namespace {

// One day in milliseconds. The tests also use it as the current time, which keeps the logged times
// short enough to read.
constexpr std::uint64_t kDay = 86'400'000;

// Gives the tests stored lists, a host that answers approvals from a script, and a sender that
// records mails instead of sending them. Run contexts share one pipeline and step, so several
// sends in a test count against the same daily-cap log.
class ListSending : public ::testing::Test {
 protected:
  std::string make_list(const std::string& name, int people, bool named = false) {
    std::string text;
    for (int i = 0; i < people; ++i) {
      text += (named && i % 2 == 0 ? "Person " + std::to_string(i) + " " : std::string()) + "<p" + std::to_string(i) +
              "@x.io>\n";
    }
    return save_email_list(fixture_.store(), std::nullopt, {.name = name, .text = text}, 1).value().id;
  }
  RunContext context(std::uint64_t now, bool dry_run = false) {
    RunContext c;
    c.host = host_;
    c.node_id = "send";
    c.run_id = "r1";
    c.pipeline_id = "p1";
    c.pipeline_name = "News";
    c.attempt_ms = now;
    c.dry_run = dry_run;
    return c;
  }
  ListSender sender(int fail_at = -1) {
    return ListSender{[this, fail_at](const OutgoingEmail& email) -> std::expected<Json, StepError> {
                        // fail_at is the number of mails already recorded: sender(2) lets two
                        // through and fails on the third, and -1 never matches. sent_ lasts for
                        // the whole test, so it has to be cleared before counting from zero again.
                        if (static_cast<int>(sent_.size()) == fail_at) {
                          return std::unexpected(StepError{std::nullopt, "The server hung up", true});
                        }
                        sent_.push_back(email);
                        return Json{{"id", sent_.size()}};
                      },
                      std::chrono::milliseconds(1000)};
  }
  // The key is made of the pipeline_id and node_id set in context(). No value means nothing was
  // ever counted.
  std::optional<std::string> cap_log() { return host_->memory_get("emailcap/p1/send"); }

  // Must stay above host_, whose initializer uses it: members are set up in the order they are
  // declared.
  testing::StoreFixture fixture_;
  std::shared_ptr<testing::ScriptedUserHost> host_ = std::make_shared<testing::ScriptedUserHost>(fixture_.shared());
  std::vector<OutgoingEmail> sent_;
  Json input_ = {{"subject", "Spring"}, {"fromName", "Ana"}};
};

TEST_F(ListSending, BccAlwaysAsksAndAddsTheFooterOnce) {
  const std::string id = make_list("Friends", 1);
  // confirm is off, yet an approval is expected below, because sending to a list asks regardless
  // of that setting.
  const Json settings = {{"list", id}, {"confirm", false}, {"subject", "{{subject}} news"}, {"body", "Hi from {{fromName}}"}};
  const auto result = send_to_email_list(context(10 * kDay), settings, input_, sender());
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_EQ(host_->approvals.size(), 1u);
  const auto& asked = host_->approvals[0];
  EXPECT_EQ(asked.title, "Send this email to the list \u201cFriends\u201d?");
  EXPECT_EQ(asked.message, "To 1 person on \u201cFriends\u201d: one email with everyone in Bcc.");
  EXPECT_EQ(asked.answer_limit, std::chrono::seconds(86'400));
  EXPECT_TRUE(asked.notify);
  const std::string body = "Hi from Ana\n\n--\nYou get this email because you're on the \u201cFriends\u201d list.";
  // The user is shown the body with the footer already in it. The mail sent after the approval
  // must then carry that same body, not one with a second footer.
  EXPECT_EQ(asked.data, (Json{{"subject", "Spring news"},
                              {"body", body},
                              {"list", {{"name", "Friends"}, {"count", 1}, {"mode", "bcc"}, {"shown", {"p0@x.io"}}, {"more", 0}}}}));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], (OutgoingEmail{.bcc = "p0@x.io", .subject = "Spring news", .body = body}));
  EXPECT_EQ(std::get<StepOutput::Output>(result->result).value,
            (Json{{"sent", true}, {"list", "Friends"}, {"count", 1}, {"mode", "bcc"}, {"subject", "Spring news"}}));
  // Each log entry is a time and the number of people reached at that time.
  EXPECT_EQ(cap_log(), "[[" + std::to_string(10 * kDay) + ",1]]");
}

TEST_F(ListSending, EachPersonWithEditsAndNoSecondFooter) {
  const std::string id = make_list("Club", 3, /*named=*/true);
  // The approved text may still hold placeholders, which are filled in for each person afterwards.
  // The "to" in the answer is ignored, since the list decides who gets the mail.
  host_->answer = ApprovalApproved{Json{{"subject", "Hello {{recipient.name}}"}, {"body", "For {{recipient.email}}"}, {"to", "x@x.io"}}};
  const Json settings = {{"list", id}, {"listMode", "each"}, {"footer", false}, {"subject", "S"}, {"body", "B {{recipient.name}}"}};
  const auto result = send_to_email_list(context(kDay), settings, input_, sender());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(host_->approvals[0].message, "To 3 people on \u201cClub\u201d: 3 separate emails.");
  EXPECT_EQ(host_->approvals[0].data["body"], "B {{recipient.name}}");
  EXPECT_EQ(host_->approvals[0].data["list"]["shown"], Json::array({"Person 0 <p0@x.io>", "p1@x.io", "Person 2 <p2@x.io>"}));
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[0], (OutgoingEmail{.to = "p0@x.io", .subject = "Hello Person 0", .body = "For p0@x.io"}));
  // A person without a name is called by the part of the address before the @.
  EXPECT_EQ(sent_[1], (OutgoingEmail{.to = "p1@x.io", .subject = "Hello p1", .body = "For p1@x.io"}));
  // Three mails need two pauses: the wait falls between sends, not after the last.
  EXPECT_EQ(host_->pauses, (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(1000))));
  // The result reports the subject as approved, placeholder included, because no single filled-in
  // one would fit each mail.
  EXPECT_EQ(std::get<StepOutput::Output>(result->result).value["subject"], "Hello {{recipient.name}}");
  // Separate mails are logged one by one, so a send that stops halfway counts just the people it
  // reached.
  EXPECT_EQ(cap_log(), "[[86400000,1],[86400000,1],[86400000,1]]");
}

TEST_F(ListSending, DailyCapCountsTheLastDay) {
  const std::string id = make_list("Twenty", 20);
  // A dailyCap of 0 lets the step work out the cap, which is 60 for this list of 20. The three
  // runs fill it exactly, since 20 + 20 + 20 = 60 is still allowed, and a fourth would make 80.
  const Json settings = {{"list", id}, {"dailyCap", 0}, {"subject", "s"}};
  for (int run = 0; run < 3; ++run) {
    ASSERT_TRUE(send_to_email_list(context(kDay + run * 1000), settings, input_, sender()).has_value()) << run;
  }
  const auto refused = send_to_email_list(context(kDay + 5000), settings, input_, sender());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "Not sent: this step already sent to 60 people in the last 24 hours, and the 20 on \u201cTwenty\u201d would "
            "pass its daily cap of 60. Raise \u201cMost people a day\u201d in its settings if that's expected.");
  // Trying again soon would meet the same cap, so the error isn't marked for a retry.
  EXPECT_FALSE(refused.error().retryable);
  EXPECT_EQ(host_->approvals.size(), 3u);
  // One millisecond more than a day after the first run, its 20 no longer count. The other two
  // runs leave 40, and 40 + 20 = 60 fits again. The old entry is removed from the log at the same
  // time.
  EXPECT_TRUE(send_to_email_list(context(2 * kDay + 1), settings, input_, sender()).has_value());
  EXPECT_EQ(cap_log(), "[[86401000,20],[86402000,20],[172800001,20]]");

  const std::string big = make_list("Big", 31);
  // The clock is set back to the first day here, so the logged times lie after it. They still
  // count, which gives the 60 in the message.
  const auto over = send_to_email_list(context(kDay), Json{{"list", big}, {"dailyCap", 30}}, input_, sender());
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().message.starts_with("Not sent: this step already sent to 60 people"));
  EXPECT_EQ(host_->approvals.size(), 4u) << "refused before asking";
}

TEST_F(ListSending, StopsAfterAFailureAndCountsWhoGotIt) {
  const std::string id = make_list("Ten", 10);
  const Json settings = {{"list", id}, {"listMode", "each"}, {"subject", "s"}};
  const auto result = send_to_email_list(context(kDay), settings, input_, sender(2));
  ASSERT_FALSE(result.has_value());
  // The server's error was retryable, but two people already have the mail, so it is replaced by
  // one that isn't.
  EXPECT_EQ(result.error(),
            step_problem("Sent to 2 of 10 on \u201cTen\u201d, then stopped: The server hung up. Not retried, so nobody "
                         "gets it twice."));
  EXPECT_EQ(cap_log(), "[[86400000,1],[86400000,1]]");
  // Makes sender(0) fail on its first mail. Nobody has got anything then, so the server's own
  // error comes back unchanged and may be retried.
  sent_.clear();
  const auto first = send_to_email_list(context(kDay), Json{{"list", make_list("One", 1)}}, input_, sender(0));
  EXPECT_EQ(first.error(), (StepError{std::nullopt, "The server hung up", true}));
}

TEST_F(ListSending, PracticeDryRunAndMissingLists) {
  const std::string id = make_list("Team", 2);
  // Neither a dry run nor practice asks the user, sends or touches the cap log, as the checks
  // below confirm.
  const auto dry = send_to_email_list(context(kDay, true), Json{{"list", id}, {"footer", false}}, input_, sender());
  EXPECT_EQ(std::get<StepOutput::Output>(dry->result).value["dryRun"], true);
  const auto practice = send_to_email_list(context(kDay), Json{{"list", id}, {"practice", true}}, input_, sender());
  EXPECT_EQ(std::get<StepOutput::Output>(practice->result).value["wouldSend"]["list"]["count"], 2);
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(host_->approvals.empty());
  EXPECT_EQ(cap_log(), std::nullopt);

  // A refusal and a missing answer are results of the step, not errors, and each has its own kind
  // so a pipeline can tell them apart.
  host_->answer = ApprovalDeclined{};
  EXPECT_EQ(std::get<StepOutput::Rejected>(send_to_email_list(context(kDay), Json{{"list", id}}, input_, sender())->result).message,
            "You chose not to send it");
  host_->answer = ApprovalNoAnswer{};
  EXPECT_EQ(std::get<StepOutput::Expired>(send_to_email_list(context(kDay), Json{{"list", id}}, input_, sender())->result).message,
            "No answer within 24 hours; not sent");

  // The host is still set to give no answer, so a case that got as far as asking would come back
  // as expired. Each must therefore fail earlier, even in practice. A stored listName lets the
  // message name a list that no longer exists.
  const std::vector<std::pair<Json, std::string>> failures = {
      {{{"list", " "}}, "Choose an email list in this step's settings."},
      {{{"list", "list-gone"}, {"practice", true}}, "The email list was deleted. Choose another in this step's settings."},
      {{{"list", "list-gone"}, {"listName", "Old"}},
       "The email list \u201cOld\u201d was deleted. Choose another in this step's settings."},
      {{{"list", id}, {"subject", "a\nb"}}, "Subject can't contain line breaks."},
  };
  for (const auto& [settings, message] : failures) {
    const auto failed = send_to_email_list(context(kDay), settings, input_, sender());
    ASSERT_FALSE(failed.has_value()) << message;
    EXPECT_EQ(failed.error(), step_problem(message));
  }
  EXPECT_TRUE(sent_.empty());
}

TEST_F(ListSending, DraftsInListOrder) {
  const std::string id = make_list("Three", 3);
  std::vector<OutgoingEmail> saved;
  DraftMaker maker{[&](const OutgoingEmail& email) -> std::expected<Json, StepError> {
    saved.push_back(email);
    // An answer without an id field is used whole as the draft's id, so the result still has one
    // entry per draft.
    if (saved.size() == 2) return Json("plain-answer");
    return Json{{"id", "d" + std::to_string(saved.size())}};
  }};
  const auto each = draft_to_email_list(context(kDay), Json{{"list", id}, {"listMode", "each"}, {"subject", "s"}}, input_, maker);
  EXPECT_EQ(std::get<StepOutput::Output>(each->result).value,
            (Json{{"draftIds", {"d1", "plain-answer", "d3"}}, {"list", "Three"}, {"count", 3}, {"drafts", 3}, {"subject", "s"}}));
  EXPECT_EQ(saved[2].to, "p2@x.io");
  // The ids are made from the size of saved, so clearing it makes the next draft d1 again.
  saved.clear();
  const auto bcc = draft_to_email_list(context(kDay), Json{{"list", id}}, input_, maker);
  EXPECT_EQ(std::get<StepOutput::Output>(bcc->result).value["draftIds"], Json::array({"d1"}));
  const auto practice = draft_to_email_list(context(kDay), Json{{"list", id}, {"practice", true}}, input_, maker);
  EXPECT_EQ(std::get<StepOutput::Output>(practice->result).value["practice"], true);
  // Practice is a setting and a dry run comes from the context, so the result reports them
  // separately.
  EXPECT_EQ(std::get<StepOutput::Output>(practice->result).value["dryRun"], false);
  EXPECT_TRUE(host_->approvals.empty());
}

// What went out before a failure stays out: the step isn't tried again,
// which would send or save it twice, and says how far it got in a sentence.
TEST_F(ListSending, DraftsStopAfterAFailureAsSendsDo) {
  const std::string id = make_list("Three", 3);
  const StepError limit{5'000, "User-rate limit exceeded.", true};
  std::size_t asked = 0;
  // Counts its calls in asked, which it holds by reference, so copies placed in a DraftMaker or
  // ListSender share one counter. The error is marked retryable, which lets the cases show when
  // that mark is dropped.
  auto second_fails = [&](const OutgoingEmail&) -> std::expected<Json, StepError> {
    if (++asked == 2) return std::unexpected(limit);
    return Json{{"id", "d" + std::to_string(asked)}};
  };
  const Json settings{{"list", id}, {"listMode", "each"}, {"subject", "s"}};
  // An approval with an empty object means the user changed nothing.
  host_->answer = ApprovalApproved{Json::object()};
  // The cases hold functions and not results, because each is run twice from a different starting
  // count.
  const std::vector<std::pair<std::function<std::expected<StepOutput, StepError>()>, std::string>> cases = {
      {[&] { return draft_to_email_list(context(kDay), settings, input_, DraftMaker{second_fails}); },
       "Saved 1 of 3 drafts for \u201cThree\u201d, then stopped: User-rate limit exceeded. Not retried, so no draft is "
       "saved twice."},
      {[&] { return send_to_email_list(context(kDay), settings, input_, ListSender{second_fails, {}}); },
       "Sent to 1 of 3 on \u201cThree\u201d, then stopped: User-rate limit exceeded. Not retried, so nobody gets it "
       "twice."},
  };
  for (const auto& [run, message] : cases) {
    SCOPED_TRACE(message);
    asked = 0;
    const auto stopped = run();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), step_problem(message));
    // The third person is never tried once the second has failed.
    EXPECT_EQ(asked, 2u);
    // Nothing out yet: trying again sends or saves nothing twice.
    asked = 1;
    EXPECT_EQ(run().error(), limit);
  }
}

TEST(ListSettings, SchemaWithAndWithoutOrder) {
  Json schema = {{"properties", {{"to", {{"type", "string"}}}, {"cc", {{"type", "string"}}}, {"bcc", {{"type", "string"}}},
                                 {"subject", {{"type", "string"}}}, {"body", {{"type", "string"}}}, {"confirm", {{"type", "boolean"}}}}},
                 {"order", {"account", "to", "cc", "bcc", "subject", "body", "confirm"}}};
  Json defaults = Json::object();
  // The list settings go in just before the first address field, and dailyCap and footer after the
  // body. The address fields are then shown for sendTo "addresses" alone, and so is confirm, since
  // a list send asks anyway.
  list_send_settings_schema(schema, defaults, {"to", "cc", "bcc"}, true);
  EXPECT_EQ(schema["order"], Json::parse(R"(["account","sendTo","list","listName","listMode","to","cc","bcc","subject","body","dailyCap","footer","confirm"])"));
  EXPECT_EQ(defaults, Json::parse(R"({"dailyCap":0,"footer":true,"list":"","listMode":"bcc","listName":"","sendTo":"addresses"})"));
  EXPECT_EQ(schema["properties"]["cc"]["x-showIf"], Json::parse(R"({"sendTo":"addresses"})"));
  EXPECT_EQ(schema["properties"]["confirm"]["x-showIf"], Json::parse(R"({"sendTo":"addresses"})"));
  EXPECT_EQ(schema["properties"]["dailyCap"]["maximum"], 10000);
  EXPECT_EQ(schema["properties"]["listMode"]["enum"], Json::parse(R"(["bcc","each"])"));

  Json draft = {{"properties", {{"to", {{"type", "string"}}}}}, {"order", {"mode", "subject", "to"}}};
  Json draft_defaults = Json::object();
  // In a draft the list choice makes sense for a new mail only, so each condition also requires
  // mode "new". Drafts send nothing, so there is no daily cap.
  send_to_schema(draft, draft_defaults);
  EXPECT_EQ(draft["order"], Json::parse(R"(["mode","subject","sendTo","list","listName","listMode","to","footer"])"));
  EXPECT_EQ(draft["properties"]["sendTo"]["x-showIf"], Json::parse(R"({"mode":"new"})"));
  EXPECT_EQ(draft["properties"]["footer"]["x-showIf"], Json::parse(R"({"mode":"new","sendTo":"list"})"));
  EXPECT_FALSE(draft["properties"].contains("dailyCap"));

  Json bare = Json::object();
  Json bare_defaults = Json::object();
  // A schema that had no order isn't given one, as a partial order would leave out its other
  // fields.
  list_send_settings_schema(bare, bare_defaults, {"to"}, false);
  EXPECT_FALSE(bare.contains("order"));

  using Problems = std::vector<std::string>;
  EXPECT_EQ(validate_list_send(Json{{"sendTo", "list"}, {"list", " "}}), Problems{"Choose an email list"});
  EXPECT_EQ(validate_list_send(Json{{"sendTo", "list"}, {"list", "l"}}), Problems{});
  // A missing sendTo means plain addresses, and a To that isn't text counts as empty.
  EXPECT_EQ(validate_list_send(Json{{"to", 3}}), Problems{"To is empty"});
  EXPECT_EQ(validate_list_draft(Json{{"mode", "new"}, {"sendTo", "list"}}), Problems{"Choose an email list"});
  // In reply mode sendTo is ignored, so a value left over from mode "new" causes no complaint
  // about a missing list.
  EXPECT_EQ(validate_list_draft(Json{{"mode", "reply"}, {"sendTo", "list"}}), Problems{});
}

}  // namespace
}  // namespace vantrel::nodes
