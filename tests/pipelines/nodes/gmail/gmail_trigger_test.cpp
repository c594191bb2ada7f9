/*
 * Runs the new-email and starred Gmail triggers, and the functions that pick a sample email,
 * against a loopback Gmail reached through a fake host that forwards requests. A trigger keeps its
 * position in the host's memory under a key made from step and account, and its first check stores
 * that position without reporting anything. Most tests therefore check once, then change the
 * mailbox, then check again and compare the reported ids in order. The fake's history starts at
 * 1000 and goes up by one for each added message, which is where expected positions such as 1001
 * and 1030 come from.
 */
#include "pipelines/nodes/gmail/gmail_trigger.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "support/fake_pipeline_host.hpp"

#include "gmail_fake.hpp"

namespace vantrel::nodes {
namespace {

// Must agree with the step path and account that the fixture's trigger() puts in the context, or
// the tests would look at an entry nobody writes.
constexpr char kGmailKey[] = "gmail/pipe/step/acct";

Json gmail_headers(std::string_view from, std::string_view subject) {
  return Json::array({{{"name", "From"}, {"value", from}},
                      {{"name", "To"}, {"value", "ann@example.com"}},
                      {{"name", "Subject"}, {"value", subject}}});
}

Json inbox_message(const std::string& id, std::vector<std::string> labels = {"INBOX", "UNREAD"}) {
  return testing::gmail_plain_message(id, std::move(labels), gmail_headers("Ana <ana@example.org>", "Hello " + id),
                                      "Hi there from " + id);
}

// Keeps the order of the records, so comparing the result also tests the order in which emails are
// reported.
std::vector<std::string> gmail_ids(const std::vector<Json>& records) {
  std::vector<std::string> ids;
  for (const auto& record : records) ids.push_back(record["id"].get<std::string>());
  return ids;
}

// The host outlives each trigger made from it, and its memory is shared between them. Calling
// trigger() twice with the same kind and account therefore acts like a restart of the same step.
class GmailTriggerTest : public ::testing::Test {
 protected:
  GmailTriggerTest() { host->forward_requests(); }

  std::unique_ptr<NodeTrigger> trigger(Json settings, GmailTriggerKind kind = GmailTriggerKind::new_email,
                                       std::optional<std::string> account = "acct") {
    const TriggerContext context{"pipe/step", std::move(account), host};
    return kind == GmailTriggerKind::new_email ? gmail_new_email_trigger_factory(settings, context)
                                               : gmail_starred_trigger_factory(settings, context);
  }
  std::vector<std::string> checked(NodeTrigger& t) {
    auto found = t.check(1);
    // The text after << is evaluated only when the expectation fails, so error() is read only from
    // a failed result. A failed check then gives an empty list, but the failure is already
    // recorded, so a test that expects an empty list can't pass by it.
    EXPECT_TRUE(found) << found.error().message;
    return found ? gmail_ids(*found) : std::vector<std::string>{};
  }

  testing::GmailFake fake;
  std::shared_ptr<testing::FakePipelineHost> host = std::make_shared<testing::FakePipelineHost>();
  const Json inbox{{"label", "INBOX"}, {"every", "5"}};
};

TEST_F(GmailTriggerTest, FirstCheckOnlyNotesWhereTheMailboxStands) {
  fake.add(inbox_message("old"));
  auto t = trigger(inbox);
  EXPECT_TRUE(checked(*t).empty());
  EXPECT_EQ(host->memory[kGmailKey], "1001");
  // The starting position comes from elsewhere than the history list, so "old" is neither fetched
  // nor reported.
  EXPECT_EQ(fake.gets("/history"), 0u);

  fake.add(inbox_message("m1"));
  auto found = t->check(2);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]["id"], "m1");
  EXPECT_EQ((*found)[0]["fromAddress"], "ana@example.org");
  EXPECT_EQ((*found)[0]["account"], "ann@example.com");
  EXPECT_EQ(host->memory[kGmailKey], "1002");
  // The position has moved to 1002, so m1 is not reported twice.
  EXPECT_TRUE(checked(*t).empty());

  // A new object for the same step and account goes on from the stored id.
  fake.add(inbox_message("m2"));
  EXPECT_EQ(checked(*trigger(inbox)), std::vector<std::string>{"m2"});
}

TEST_F(GmailTriggerTest, WhichMessagesCount) {
  struct Case {
    std::vector<std::string> labels;
    bool reported;
  };
  // SENT alone is left out, but SENT together with INBOX counts, as with mail sent to oneself.
  // TRASH wins over INBOX. The ids expected below are c0, c1 and c7.
  const std::vector<Case> cases = {
      {{"INBOX"}, true},          {{"SENT", "INBOX"}, true}, {{"SENT"}, false},
      {{"DRAFT"}, false},         {{"CHAT"}, false},         {{"SPAM"}, false},
      {{"TRASH", "INBOX"}, false}, {{"CATEGORY_UPDATES"}, true},
  };
  auto t = trigger(Json{{"label", ""}, {"every", "5"}});
  checked(*t);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = fmt::format("c{}", i);
    fake.add(inbox_message(id, cases[i].labels));
    if (cases[i].reported) expected.push_back(id);
  }
  // Puts c0 into the history a second time; it must still be reported once.
  fake.repeat_added("c0");
  EXPECT_EQ(checked(*t), expected);
}

TEST_F(GmailTriggerTest, LabelByNameOrIdInAnyCase) {
  fake.label("Label_7", "Work");
  // The name in lower case, the id in upper case and the name with blanks around it must all find
  // Label_7.
  const std::vector<std::string> written = {"work", "LABEL_7", " Work "};
  for (std::size_t n = 0; n < written.size(); ++n) {
    const std::string& label = written[n];
    // The three rounds share one memory key. Clearing it makes the next check a first check again,
    // which only notes the position.
    host->memory.clear();
    auto t = trigger(Json{{"label", label}, {"every", "5"}});
    checked(*t);
    const std::string id = fmt::format("w{}", n);
    fake.add(inbox_message(id, {"Label_7"}));
    fake.add(inbox_message(id + "-inbox", {"INBOX"}));
    EXPECT_EQ(checked(*t), std::vector<std::string>{id}) << label;
  }

  auto missing = trigger(Json{{"label", "Receipts"}, {"every", "5"}});
  // A label that can't be found must fail the check without moving the position, so no mail is
  // passed over while the setting is wrong.
  const std::string before = host->memory[kGmailKey];
  auto failed = missing->check(3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "There's no Gmail label called \u201cReceipts\u201d.");
  EXPECT_EQ(host->memory[kGmailKey], before);
}

TEST_F(GmailTriggerTest, HistoryTooOldStartsAgain) {
  auto t = trigger(inbox);
  checked(*t);
  fake.add(inbox_message("lost"));
  // From here the fake refuses the stored position. The next check reports no error and no mail,
  // and the one after it notes the current position, 1001, afresh. "lost" is never reported; only
  // mail that arrives after the new start is.
  fake.forget_history();
  EXPECT_TRUE(checked(*t).empty());
  EXPECT_EQ(host->memory[kGmailKey], "");
  EXPECT_TRUE(checked(*t).empty());
  EXPECT_EQ(host->memory[kGmailKey], "1001");
  fake.add(inbox_message("after"));
  EXPECT_EQ(checked(*t), std::vector<std::string>{"after"});
}

TEST_F(GmailTriggerTest, DeletedMessageIsSkipped) {
  auto t = trigger(inbox);
  checked(*t);
  fake.add(inbox_message("gone"));
  fake.add(inbox_message("kept"));
  // The history still names "gone" although it can no longer be read. The check has to step over
  // it and go on to "kept" rather than fail.
  fake.remove("gone");
  EXPECT_EQ(checked(*t), std::vector<std::string>{"kept"});
}

TEST_F(GmailTriggerTest, SearchThatMatchesNothingStillMovesOn) {
  auto t = trigger(Json{{"label", "INBOX"}, {"query", "larger:5M"}, {"every", "5"}});
  checked(*t);
  fake.add(inbox_message("small"));
  fake.add(inbox_message("big"));
  // "other" is found by the search but is not new in the history, and "small" is new but not
  // found. Only an id in both, "big", is reported.
  fake.answer_search("larger:5M", {"other", "big"});
  EXPECT_EQ(checked(*t), std::vector<std::string>{"big"});
  fake.add(inbox_message("small2"));
  fake.answer_search("larger:5M", {});
  EXPECT_TRUE(checked(*t).empty());
  // With no match the position still moves to the newest id; otherwise each later check would go
  // through the same mail again.
  EXPECT_EQ(host->memory[kGmailKey], std::to_string(fake.history_id()));
}

TEST_F(GmailTriggerTest, FailedCheckKeepsPositionAndReadsLabelsAgain) {
  std::vector<std::string> lines;
  set_diag_sink([&](std::string_view line) { lines.emplace_back(line); });
  auto t = trigger(inbox);
  checked(*t);
  fake.add(inbox_message("m1"));
  fake.fail_history = testing::gmail_error_reply(500, "Backend Error", "INTERNAL");
  auto failed = t->check(2);
  // The sink refers to the local lines, so it is taken away before the first ASSERT, which could
  // leave the test early and leave the sink pointing at a dead vector.
  set_diag_sink({});
  ASSERT_FALSE(failed);
  // m1 raised the history to 1001, but the stored position stays at 1000, so the next good check
  // still finds it.
  EXPECT_EQ(host->memory[kGmailKey], "1000");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("pipelines: Gmail check failed: ")) << lines[0];
  // Two checks, one request: the label list was kept after the first. The failure drops it, so the
  // next check asks a second time.
  EXPECT_EQ(fake.gets("/labels"), 1u);

  fake.fail_history.reset();
  EXPECT_EQ(checked(*t), std::vector<std::string>{"m1"});
  EXPECT_EQ(fake.gets("/labels"), 2u);
  EXPECT_TRUE(checked(*t).empty());
  EXPECT_EQ(fake.gets("/labels"), 2u);  // kept while checks succeed
}

TEST_F(GmailTriggerTest, ThirtyAtOnceGoAsTwentyFiveThenFive) {
  fake.history_page = 7;
  auto t = trigger(inbox);
  checked(*t);
  std::vector<std::string> all;
  for (int i = 0; i < 30; ++i) {
    // Two digits keep the names in order, n00 to n29.
    all.push_back(fmt::format("n{:02}", i));
    fake.add(inbox_message(all.back()));
  }
  const auto first = checked(*t);
  EXPECT_EQ(first, std::vector<std::string>(all.begin(), all.begin() + 25));
  EXPECT_EQ(fake.gets("/history"), 5u);  // five pages of seven: every id collected
  // The position already covers all 30 although only 25 were handed out. The other five wait in
  // the host's trigger state.
  EXPECT_EQ(host->memory[kGmailKey], "1030");
  fake.add(inbox_message("late"));
  std::vector<std::string> rest(all.begin() + 25, all.end());
  // Waiting emails go first, then those that arrived since.
  rest.push_back("late");
  EXPECT_EQ(checked(*t), rest);
  EXPECT_TRUE(checked(*t).empty());
  // Once the waiting ids have gone out, their entry is removed rather than left empty.
  EXPECT_FALSE(host->trigger_state.contains(std::string(kGmailKey) + "#waiting"));
}

TEST_F(GmailTriggerTest, StarredFollowsLabelsAdded) {
  fake.add(inbox_message("s1"));
  fake.add(inbox_message("s2"));
  fake.add(inbox_message("junk", {"SPAM"}));
  auto t = trigger(Json{{"every", "5"}}, GmailTriggerKind::starred);
  // The messages exist before the first check, so a report can only come from a label added later,
  // not from a message arriving.
  checked(*t);
  fake.add_labels("s1", {"STARRED"});
  fake.add_labels("s2", {"Label_7"});
  // A star alone is not enough: "junk" gets one too, but is left out because it is in SPAM.
  fake.add_labels("junk", {"STARRED"});
  fake.add(inbox_message("new-unstarred"));
  EXPECT_EQ(checked(*t), std::vector<std::string>{"s1"});
  bool asked = false;
  for (const auto& r : fake.gmail.requests()) {
    if (!r.target.starts_with("/gmail/v1/users/me/history")) continue;
    EXPECT_EQ(testing::gmail_fake_param(r.target, "historyTypes"), "labelAdded");
    EXPECT_EQ(testing::gmail_fake_param(r.target, "labelId"), "STARRED");
    asked = true;
  }
  // Without this the loop would pass even if no history request had been made.
  EXPECT_TRUE(asked);
}

TEST_F(GmailTriggerTest, NoAccountAsksNothing) {
  auto t = trigger(inbox, GmailTriggerKind::new_email, std::nullopt);
  auto failed = t->check(1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, kGmailNoAccount);
  EXPECT_TRUE(fake.gmail.requests().empty());
}

TEST_F(GmailTriggerTest, SampleIsTheNewestMatchingEmail) {
  fake.add(testing::gmail_plain_message("a1", {"INBOX"}, gmail_headers("bob@example.net", "Invoice"), "first"));
  fake.add(testing::gmail_plain_message("a2", {"INBOX"}, gmail_headers("bob@example.net", "Invoice"), "second"));
  fake.add(testing::gmail_plain_message("a3", {"INBOX"}, gmail_headers("eve@example.net", "Other"), "third"));
  // The newest one with the right subject, but a draft, so it is passed over. a3 has another
  // subject, which leaves a2 as the newest match. "invoice" also shows that case doesn't matter.
  fake.add(testing::gmail_plain_message("a4", {"DRAFT"}, gmail_headers("bob@example.net", "Invoice"), "draft"));
  RunContext context;
  context.host = host;
  context.account = "acct";
  const Json settings{{"label", ""}, {"subject", "invoice"}, {"every", "5"}};
  auto sample = gmail_new_email_sample(context, settings, Json());
  ASSERT_TRUE(sample) << sample.error().message;
  EXPECT_EQ(std::get<StepOutput::Output>(sample->result).value["id"], "a2");

  auto none = gmail_new_email_sample(context, Json{{"label", ""}, {"subject", "nothing like it"}}, Json());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kGmailNoMatch);

  // An input that is already there is handed back unchanged instead of looking for an email.
  const Json given{{"id", "given"}};
  auto passed = gmail_starred_sample(context, settings, given);
  ASSERT_TRUE(passed);
  EXPECT_EQ(std::get<StepOutput::Output>(passed->result).value, given);

  // Without an account the sample fails with its own sentence, not the one a check gives.
  context.account.reset();
  auto unlinked = gmail_new_email_sample(context, settings, Json());
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error().message, kGmailTestNoAccount);
}

}  // namespace
}  // namespace vantrel::nodes
