/*
 * Drives the Outlook mail trigger, its folder lookup, its sample and its mail helpers against a
 * fake Graph service. A check asks Graph for a folder's changes, keeps the delta link and the
 * reported ids in the host's memory, and returns records for new mail only. The first check of a
 * folder just sets that position, so most tests make one check before adding the mail they expect
 * to see. Fake and host belong to the fixture, so triggers made in one test share mailbox and
 * memory. The last two tests call the helpers directly, without a trigger.
 */
#include "pipelines/nodes/outlook/outlook_mail.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/seen_memory.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "support/fake_pipeline_host.hpp"

#include "outlook_fake.hpp"

namespace vantrel::nodes {
namespace {

// Made of the service, the pipeline and step, and the account. It has to agree with the context
// that trigger() passes, or memory() looks at the wrong entry.
constexpr char kOutlookKey[] = "outlook/pipe/step/acct";
// The baseline time: kBefore lies one second ahead of it and kAfter five minutes past it, so mail
// can be dated on either side of the first check.
const std::uint64_t kFirstCheck = static_cast<std::uint64_t>(parse_timestamp_ms("2026-10-27T10:00:00Z").value());
constexpr char kBefore[] = "2026-10-27T09:59:59Z";
constexpr char kAfter[] = "2026-10-27T10:05:00Z";

std::vector<std::string> outlook_ids(const std::vector<Json>& records) {
  std::vector<std::string> ids;
  for (const auto& record : records) ids.push_back(record["id"].get<std::string>());
  return ids;
}

class OutlookTriggerTest : public ::testing::Test {
 protected:
  // The body runs once all members are built, so host exists here although it's declared further
  // down.
  OutlookTriggerTest() { host->forward_requests(); }

  // Each trigger gets the same host, so a second one made in a test finds the position the first
  // one left. Passing nullopt gives a trigger without an account.
  std::unique_ptr<NodeTrigger> trigger(Json settings, std::optional<std::string> account = "acct") {
    return outlook_trigger_factory(settings, TriggerContext{"pipe/step", std::move(account), host});
  }
  // Returns only the ids. A failed check is recorded as a test failure and gives an empty list, so
  // a test that expects no mail can't pass on an error. The time stays at the first check unless
  // the test gives another.
  std::vector<std::string> checked(NodeTrigger& t, std::uint64_t at = kFirstCheck) {
    auto found = t.check(at);
    EXPECT_TRUE(found) << found.error().message;
    return found ? outlook_ids(*found) : std::vector<std::string>{};
  }
  // Decodes the stored position; empty when the entry holds none.
  std::optional<SeenMemory> memory() { return read_seen_memory(host->memory_get(kOutlookKey)); }

  testing::OutlookFake fake;
  std::shared_ptr<testing::FakePipelineHost> host = std::make_shared<testing::FakePipelineHost>();
  const Json inbox{{"folder", "Inbox"}, {"every", "5"}};
};

TEST_F(OutlookTriggerTest, FirstCheckWalksToTheDeltaLinkAndReportsNothing) {
  // Five messages in pages of two take three requests (2 + 2 + 1), so the check has to follow the
  // next links to reach the delta link.
  fake.page_size = 2;
  for (int i = 0; i < 5; ++i) fake.put("inbox", testing::outlook_message(fmt::format("old{}", i), "a@x.org", "Old", kBefore));
  auto t = trigger(inbox);
  EXPECT_TRUE(checked(*t).empty());
  EXPECT_EQ(fake.requests_to("/messages/delta"), 3u);
  const auto stored = memory();
  ASSERT_TRUE(stored);
  // The link kept is the one from the last page; its token is 5 after five messages were put in.
  EXPECT_EQ(stored->link, "https://graph.microsoft.com/v1.0/me/mailFolders/inbox/messages/delta?%24deltatoken=5");
  EXPECT_EQ(stored->at, static_cast<std::int64_t>(kFirstCheck));
  EXPECT_TRUE(stored->seen.empty());
  // Looks at every delta request, so the follow-up pages must carry the header as well as the
  // first.
  for (const auto& r : fake.graph.requests()) {
    if (r.target.find("/delta") != std::string::npos) {
      EXPECT_EQ(r.header("prefer"), "odata.maxpagesize=50, outlook.timezone=\"UTC\"");
    }
  }
}

TEST_F(OutlookTriggerTest, NewMailIsReportedOnceWithItsOutlookMembers) {
  fake.put("inbox", testing::outlook_message("old", "a@x.org", "Old", kBefore));
  auto t = trigger(inbox);
  checked(*t);
  Json message = testing::outlook_message("AAMk+1/x=", "bob@fabrikam.com", "Quote", kAfter);
  message["flag"] = {{"flagStatus", "flagged"}};
  fake.put("inbox", message);
  fake.put("inbox", testing::outlook_message("draft", "ann@contoso.com", "Draft", kAfter));
  // Arrives after the first check with a late date, so being a draft is all that keeps it out of
  // the result.
  fake.change("inbox", "draft", {{"isDraft", true}});
  fake.change("inbox", "old", {{"isRead", true}});  // old mail read later: a change, not new mail

  auto found = t->check(kFirstCheck + 600'000);
  ASSERT_TRUE(found) << found.error().message;
  // Three messages changed since the first check, and only one of them is new mail.
  ASSERT_EQ(found->size(), 1u);
  const Json& record = (*found)[0];
  EXPECT_EQ(record["id"], "AAMk+1/x=");
  EXPECT_EQ(record["flagged"], true);
  // One flag on the message sets both members, flagged and starred.
  EXPECT_EQ(record["starred"], true);
  EXPECT_EQ(record["folderId"], "f-inbox-id");
  EXPECT_EQ(record["service"], "outlook");
  EXPECT_EQ(record["account"], "ann@contoso.com");
  EXPECT_EQ(record["from"], "Sender <bob@fabrikam.com>");
  EXPECT_EQ(record["fromAddress"], "bob@fabrikam.com");
  EXPECT_EQ(record["labels"], Json::array({"Inbox"}));
  EXPECT_EQ(record["text"], "Hello from AAMk+1/x=");
  EXPECT_EQ(record["receivedAt"], parse_timestamp_ms(kAfter).value());
  EXPECT_EQ(record["unread"], true);
  // Pins the number of members, so adding one to the record or losing one shows up here.
  EXPECT_EQ(record.size(), 27u);

  // Read and flagged again later: still the same mail, not reported again.
  fake.change("inbox", "AAMk+1/x=", {{"isRead", true}});
  EXPECT_TRUE(checked(*t, kFirstCheck + 900'000).empty());
  // Only the reported id is remembered; the old mail and the draft that were passed over are not.
  EXPECT_EQ(memory()->seen, std::vector<std::string>{"AAMk+1/x="});
}

// The two rejected messages each miss one filter: "read" has the right sender but isn't unread,
// "other" is unread but from another domain. A filter that stopped working would let its message
// through.
TEST_F(OutlookTriggerTest, FiltersAsGmailPlusUnreadOnly) {
  auto t = trigger(Json{{"folder", "Inbox"}, {"from", "@fabrikam.com"}, {"unreadOnly", true}, {"every", "5"}});
  checked(*t);
  fake.put("inbox", testing::outlook_message("keep", "bob@fabrikam.com", "A", kAfter));
  Json read = testing::outlook_message("read", "bob@fabrikam.com", "B", kAfter);
  read["isRead"] = true;
  fake.put("inbox", read);
  fake.put("inbox", testing::outlook_message("other", "eve@example.net", "C", kAfter));
  EXPECT_EQ(checked(*t), std::vector<std::string>{"keep"});
}

// Graph may refuse a delta token with 410 or with 400 and a differently cased code, and both must
// count as expired. The check that meets the refusal returns nothing and clears the position, the
// next one sets a new baseline, and only mail after that is reported. The "lost" message arrived
// in between and is never reported.
TEST_F(OutlookTriggerTest, ExpiredDeltaStartsAgain) {
  for (const auto& failure : {testing::graph_error_reply(410, "SyncStateNotFound", "Gone"),
                              testing::graph_error_reply(400, "syncStateNotFound", "The sync state is not found.")}) {
    // Without this the second round would begin from the position the first one left, not with a
    // first check.
    host->memory.clear();
    auto t = trigger(inbox);
    checked(*t);
    // The mailbox carries over between rounds, so the ids include the status to stay distinct.
    fake.put("inbox", testing::outlook_message(fmt::format("lost{}", failure.status), "a@x.org", "Lost", kAfter));
    fake.expire_tokens(failure);
    EXPECT_TRUE(checked(*t).empty()) << failure.status;
    EXPECT_EQ(host->memory[kOutlookKey], "");
    EXPECT_TRUE(checked(*t).empty());
    ASSERT_TRUE(memory());
    fake.put("inbox", testing::outlook_message(fmt::format("after{}", failure.status), "a@x.org", "New", kAfter));
    EXPECT_EQ(checked(*t), std::vector<std::string>{fmt::format("after{}", failure.status)});
  }
}

// Unlike an expired token, a 503 makes the check itself fail and leaves the stored text exactly as
// it was, so a later check can go on from there.
TEST_F(OutlookTriggerTest, OtherFailuresKeepThePosition) {
  auto t = trigger(inbox);
  checked(*t);
  const std::string before = host->memory[kOutlookKey];
  fake.expire_tokens(testing::graph_error_reply(503, "ServiceUnavailable", "Try later"));
  auto failed = t->check(kFirstCheck);
  ASSERT_FALSE(failed);
  EXPECT_EQ(host->memory[kOutlookKey], before);
}

// A check hands over at most 25 messages. The other five have to wait for the next check, in the
// same order, and a third finds nothing left or repeated.
TEST_F(OutlookTriggerTest, ThirtyAtOnceGoAsTwentyFiveThenFive) {
  auto t = trigger(inbox);
  checked(*t);
  std::vector<std::string> all;
  for (int i = 0; i < 30; ++i) {
    all.push_back(fmt::format("n{:02}", i));
    fake.put("inbox", testing::outlook_message(all.back(), "a@x.org", "Hi", kAfter));
  }
  EXPECT_EQ(checked(*t), std::vector<std::string>(all.begin(), all.begin() + 25));
  EXPECT_EQ(checked(*t), std::vector<std::string>(all.begin() + 25, all.end()));
  EXPECT_TRUE(checked(*t).empty());
}

TEST_F(OutlookTriggerTest, FoldersByWellKnownOrOwnName) {
  // A name that begins with another folder's name: "receipts" below must still find f-receipts, so
  // the whole name has to match.
  fake.add_folder("f-archive-named", "Receipts 2025", false);
  struct Case {
    const char* setting;
    std::string path_id;
    std::string name;
  };
  // Case and surrounding spaces don't matter, and a blank setting means the inbox. Well-known
  // folders, also under short names such as "Sent", resolve to Graph's fixed path names; others
  // resolve to the id of the folder with that display name.
  const std::vector<Case> cases = {
      {"", "inbox", "Inbox"},
      {"INBOX", "inbox", "Inbox"},
      {"Archive", "archive", "Archive"},
      {"Sent", "sentitems", "Sent Items"},
      {"sent items", "sentitems", "Sent Items"},
      {"Deleted", "deleteditems", "Deleted Items"},
      {"Junk Email", "junkemail", "Junk Email"},
      {" receipts ", "f-receipts", "Receipts"},
      {"Clients", "f-clients", "Clients"},
  };
  for (const auto& c : cases) {
    auto folder = outlook_folder(*host, "acct", c.setting);
    ASSERT_TRUE(folder) << c.setting << ": " << folder.error().message;
    EXPECT_EQ(folder->path_id, c.path_id) << c.setting;
    EXPECT_EQ(folder->name, c.name) << c.setting;
  }
  auto missing = outlook_folder(*host, "acct", " Travel ");
  ASSERT_FALSE(missing);
  // The message quotes the setting with its spaces trimmed but its case kept.
  EXPECT_EQ(missing.error().message, "There's no Outlook folder called \u201cTravel\u201d.");

  auto t = trigger(Json{{"folder", "Travel"}, {"every", "5"}});
  auto failed = t->check(kFirstCheck);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, missing.error().message);
  // The failed lookup must not leave a position behind.
  EXPECT_FALSE(host->memory.contains(kOutlookKey));

  auto clients = trigger(Json{{"folder", "clients"}, {"every", "5"}});
  checked(*clients);
  fake.put("f-clients", testing::outlook_message("c1", "a@x.org", "Client mail", kAfter));
  fake.put("inbox", testing::outlook_message("i1", "a@x.org", "Inbox mail", kAfter));
  EXPECT_EQ(checked(*clients), std::vector<std::string>{"c1"});
}

// The memory key doesn't name the folder, so the second trigger finds the inbox position under its
// own key. It has to notice the change and set a new baseline: r1 is passed over though its date
// is late, and r2 is the first to be reported.
TEST_F(OutlookTriggerTest, AnotherFolderStartsAfresh) {
  checked(*trigger(inbox));
  fake.put("f-receipts", testing::outlook_message("r1", "a@x.org", "Before the switch", kAfter));
  auto receipts = trigger(Json{{"folder", "Receipts"}, {"every", "5"}});
  EXPECT_TRUE(checked(*receipts).empty());
  fake.put("f-receipts", testing::outlook_message("r2", "a@x.org", "After", kAfter));
  fake.put("inbox", testing::outlook_message("i2", "a@x.org", "Inbox mail", kAfter));
  EXPECT_EQ(checked(*receipts), std::vector<std::string>{"r2"});
}

// The sealed store is out of reach when its key is, and then holds nothing:
// the trigger still goes on from where it stood rather than starting afresh
// at every check.
TEST_F(OutlookTriggerTest, NewMailIsFoundWithoutTheSealedStore) {
  auto t = trigger(inbox);
  checked(*t);
  // Empties trigger_state alone; the entry in host->memory stays.
  host->trigger_state.clear();
  fake.put("inbox", testing::outlook_message("n1", "a@x.org", "New", kAfter));
  EXPECT_EQ(checked(*t, kFirstCheck + 300'000), std::vector<std::string>{"n1"});
}

TEST_F(OutlookTriggerTest, NoAccountAsksNothing) {
  auto failed = trigger(inbox, std::nullopt)->check(kFirstCheck);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, kOutlookNoAccount);
  // The missing account is noticed before any request goes out.
  EXPECT_TRUE(fake.graph.requests().empty());
}

// Of three matching messages m3 is the newest but a draft, so m2 from 09:00 wins over m1 from
// 08:00. The subject filter ignores case. No trigger has run here: a sample needs neither a first
// check nor a stored position.
TEST_F(OutlookTriggerTest, SampleIsTheNewestMatchingEmail) {
  fake.put("inbox", testing::outlook_message("m1", "bob@fabrikam.com", "Invoice", "2026-10-27T08:00:00Z"));
  fake.put("inbox", testing::outlook_message("m2", "bob@fabrikam.com", "Invoice", "2026-10-27T09:00:00Z"));
  Json draft = testing::outlook_message("m3", "bob@fabrikam.com", "Invoice", "2026-10-27T09:30:00Z");
  draft["isDraft"] = true;
  fake.put("inbox", draft);
  RunContext context;
  context.host = host;
  context.account = "acct";
  auto sample = outlook_trigger_sample(context, Json{{"subject", "invoice"}}, Json());
  ASSERT_TRUE(sample) << sample.error().message;
  EXPECT_EQ(std::get<StepOutput::Output>(sample->result).value["id"], "m2");
  auto none = outlook_trigger_sample(context, Json{{"sentTo", "info@contoso.com"}}, Json());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kOutlookNoMatch);
  // Without an account the sample fails with its own message, not the one a check gives.
  context.account.reset();
  EXPECT_EQ(outlook_trigger_sample(context, Json::object(), Json()).error().message, kOutlookTestNoAccount);
}

TEST(OutlookMail, WebLinkOnlyWhenItOpensThisEmail) {
  const std::string id = "AAMkAGI2+x/y=";
  const Json base = testing::outlook_message(id, "a@x.org", "S", kAfter);
  auto record_with = [&](std::string link, std::string service = "outlook") {
    Json record = outlook_email_record(base, "ann@contoso.com", "Inbox");
    record["link"] = std::move(link);
    record["service"] = std::move(service);
    return record;
  };
  const std::string good = base["webLink"];
  EXPECT_EQ(outlook_message_id(record_with(good)), good);
  // The parameter's name and value are both in lower case and the value is percent-encoded;
  // decoded, it equals the message id apart from case, so the link counts as this email's.
  EXPECT_EQ(outlook_message_id(record_with("https://outlook.live.com/mail/?itemid=aamkagi2%2Bx%2Fy%3D")),
            "https://outlook.live.com/mail/?itemid=aamkagi2%2Bx%2Fy%3D");
  // Each link breaks one rule: a foreign host, plain http, another message's id, and no id at all.
  for (const std::string& bad : {std::string("https://outlook.evil.test/owa/?ItemID=AAMkAGI2%2Bx%2Fy%3D"),
                                 std::string("http://outlook.office365.com/owa/?ItemID=AAMkAGI2%2Bx%2Fy%3D"),
                                 std::string("https://outlook.office365.com/owa/?ItemID=other"),
                                 std::string("https://outlook.office365.com/owa/")}) {
    EXPECT_EQ(outlook_message_id(record_with(bad)), std::nullopt) << bad;
  }
  // Even a matching link is refused when the record comes from another service.
  EXPECT_EQ(outlook_message_id(record_with(good, "gmail")), std::nullopt);
}

TEST(OutlookMail, RecipientsAndIds) {
  // Commas and semicolons both separate addresses, display names are dropped, and the trailing
  // semicolon adds no empty recipient.
  EXPECT_EQ(graph_recipients("Ann <ann@contoso.com>, bob@fabrikam.com;"),
            Json::parse(R"([{"emailAddress":{"address":"ann@contoso.com"}},{"emailAddress":{"address":"bob@fabrikam.com"}}])"));
  EXPECT_EQ(graph_recipients(""), Json::array());
  EXPECT_EQ(outlook_email_id_from_input(Json{{"service", "outlook"}, {"id", "x"}}), "x");
  // Another service, an empty id, a missing id and input that isn't an object all end in the same
  // error. It isn't retryable, as the same input would fail again.
  for (const Json& record : {Json{{"service", "gmail"}, {"id", "x"}}, Json{{"service", "outlook"}, {"id", ""}},
                             Json{{"service", "outlook"}}, Json("text")}) {
    auto id = outlook_email_id_from_input(record);
    ASSERT_FALSE(id) << record;
    EXPECT_EQ(id.error().message, kNoOutlookEmail);
    EXPECT_FALSE(id.error().retryable);
  }
}

}  // namespace
}  // namespace vantrel::nodes
