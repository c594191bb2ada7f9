/*
 * Tests how an automatic reply is decided, sent and remembered, for Gmail and Outlook mail. The
 * first tests call the setting, skip and log functions directly with hand-made records. The
 * fixtures then drive the trigger's check and the step's run against fake mail services. Check and
 * run share one reply log in the host's memory, keyed by pipeline and step: the check reads it to
 * hold senders back, and a run adds to it once a reply has gone out. Times are passed in, so
 * cooldown and daily limit can be tested without waiting.
 */
#include "pipelines/nodes/mail/auto_reply.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/nodes/gmail/gmail_actions.hpp"
#include "pipelines/nodes/gmail/gmail_message.hpp"
#include "pipelines/nodes/mail/outgoing.hpp"
#include "pipelines/nodes/outlook/outlook_mail.hpp"
#include "support/fake_pipeline_host.hpp"
#include "support/temp_dir.hpp"

#include "../gmail/gmail_fake.hpp"
#include "../outlook/outlook_fake.hpp"

namespace vantrel::nodes {
namespace {

// Milliseconds since the Unix epoch. It falls at 11:30 UTC on the day the Outlook mails below
// arrive at 10:05, so a check at this time finds them 85 minutes old.
constexpr std::uint64_t kReplyNow = 1'793'100'600'000;

// A record that passes the skip rules if the sender does. The empty replyTo makes the reply go to
// from, and the empty automated means no sign of machine mail.
EmailRecord reply_email(std::string from, std::string account = "ann@contoso.com") {
  return Json{{"id", "m1"},        {"threadId", "t1"},   {"from", std::move(from)}, {"replyTo", ""},
              {"to", "info@contoso.com"}, {"subject", "Question"}, {"account", std::move(account)},
              {"automated", ""},  {"messageId", "<q1@fabrikam.com>"}, {"references", ""}, {"fromName", "Bob"}};
}

TEST(AutoReplySettings, ReadWithTheirFallbacks) {
  struct Case {
    Json settings;
    std::uint64_t cooldown_days;
    std::uint64_t cap;
  };
  // The cooldown is read from text, so the number 7 falls back to 4 days while "+30" gives 30. A
  // cap above 500 is cut to 500, but zero, negative, fractional or text caps become 50. The last
  // two cooldowns test size: the first doesn't fit in 64 bits, and the second does until it is
  // multiplied by 86,400,000 ms a day.
  const std::vector<Case> cases = {
      {Json::object(), 4, 50},
      {Json{{"cooldown", "1"}, {"dailyCap", 20}}, 1, 20},
      {Json{{"cooldown", "+30"}, {"dailyCap", 900}}, 30, 500},
      {Json{{"cooldown", "0"}, {"dailyCap", 0}}, 4, 50},
      {Json{{"cooldown", 7}, {"dailyCap", -3}}, 4, 50},
      {Json{{"cooldown", "7 days"}, {"dailyCap", 2.5}}, 4, 50},
      {Json{{"cooldown", "99999999999999999999"}, {"dailyCap", "10"}}, 4, 50},
      {Json{{"cooldown", "999999999999999"}}, 4, 50},
  };
  for (const auto& c : cases) {
    const AutoReplySettings read = read_auto_reply_settings(c.settings);
    EXPECT_EQ(read.cooldown_ms, c.cooldown_days * kDayMs) << c.settings;
    EXPECT_EQ(read.daily_cap, c.cap) << c.settings;
  }
  // The address is trimmed and lowercased here because it is compared with senders and recipients,
  // whose case varies.
  EXPECT_EQ(read_auto_reply_settings(Json{{"address", " Info@Contoso.COM "}}).address, "info@contoso.com");
}

TEST(AutoReplySettings, AddressProblems) {
  // A value that isn't text is treated like a blank one. The form with a display name is refused
  // in this setting, although the sender fields of a mail accept it.
  EXPECT_EQ(validate_auto_reply(Json{{"address", "   "}}), std::vector<std::string>{kFillInAddress});
  EXPECT_EQ(validate_auto_reply(Json{{"address", 5}}), std::vector<std::string>{kFillInAddress});
  EXPECT_EQ(validate_auto_reply(Json{{"address", " Info <info@contoso.com> "}}),
            std::vector<std::string>{"\u201cInfo <info@contoso.com>\u201d isn't an email address"});
  EXPECT_TRUE(validate_auto_reply(Json{{"address", "info@contoso.com"}}).empty());
}

TEST(AutoReplySkips, FirstRuleThatHoldsGivesTheReason) {
  AutoReplySettings settings;
  settings.address = "info@contoso.com";
  settings.daily_cap = 2;
  const ReplyLog log = {{"bob@fabrikam.com", kReplyNow - 3 * kDayMs}, {"old@fabrikam.com", kReplyNow - 5 * kDayMs},
                        {"eve@example.net", kReplyNow - 3'600'000}};
  // Takes the record by value, so a case can change a field without touching another case's
  // record.
  auto with = [](EmailRecord record, const char* key, const char* value) {
    record[key] = value;
    return record;
  };
  struct Case {
    EmailRecord record;
    // Replies the current check has already let through. They aren't in the log yet, so they have
    // to be added to its count for the last 24 hours.
    std::size_t accepted;
    std::optional<std::string> reason;
  };
  // Addresses are compared without display name or case, against both the mailbox's account and
  // the configured address. Robot names are still recognised with a +tag, a trailing digit or an
  // underscore. Bob's mail with another replyTo passes because the cooldown follows the address
  // that would get the reply. In the last case Eve's entry plus 1 accepted makes 2, which reaches
  // the cap of 2.
  const std::vector<Case> cases = {
      {reply_email(""), 0, "it has no sender to reply to"},
      {reply_email("ANN@Contoso.com"), 0, "it came from this mailbox"},
      {reply_email("Info <INFO@contoso.com>"), 0, "it came from this mailbox"},
      {with(reply_email("x@fabrikam.com"), "automated", "bulk mail"), 0, "it's bulk mail"},
      {reply_email("bounces+x@list.example.com"), 0, "bounces+x@list.example.com doesn't take replies"},
      {reply_email("Postmaster2@example.com"), 0, "postmaster2@example.com doesn't take replies"},
      {reply_email("No_Reply@example.com"), 0, "no_reply@example.com doesn't take replies"},
      {reply_email("Bob <Bob@Fabrikam.com>"), 0, "bob@fabrikam.com already got one in the last 4 days"},
      {with(reply_email("Bob <bob@fabrikam.com>"), "replyTo", "desk@fabrikam.com"), 0, std::nullopt},
      {reply_email("old@fabrikam.com"), 0, std::nullopt},
      {reply_email("new@fabrikam.com"), 1, "2 replies went out in the last 24 hours (the daily limit)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skip_reason(c.record, settings, log, kReplyNow, c.accepted), c.reason) << c.record["from"];
  }
  // A filled replyTo wins over from, and the result is the bare address in lower case, the form
  // the log uses.
  EXPECT_EQ(reply_sender(with(reply_email("Bob <bob@fabrikam.com>"), "replyTo", "Desk <Desk@Fabrikam.com>")),
            "desk@fabrikam.com");
}

TEST(AutoReplyLog, KeepsTheNewestFiveThousand) {
  testing::FakePipelineHost host;
  LoadedReplyLog log{"autoreply/p/s", {}};
  // Fills the log exactly to its limit with times that rise by 1 ms, each well inside the 4 days,
  // so the one entry that has to go is dropped for the count and not for its age.
  for (std::size_t i = 0; i < kReplyLogLimit; ++i) log.entries.emplace_back(fmt::format("p{}@x.org", i), kReplyNow - 1000 + i);
  record_reply(log, host, "new@x.org", kReplyNow, 4 * kDayMs);
  ASSERT_EQ(log.entries.size(), kReplyLogLimit);
  EXPECT_EQ(log.entries.front().first, "p1@x.org");
  EXPECT_EQ(log.entries.back(), (std::pair<std::string, std::uint64_t>{"new@x.org", kReplyNow}));
  // record_reply also saved the log. Loading takes the bare step key "p/s" and adds the
  // "autoreply/" prefix itself.
  EXPECT_EQ(load_reply_log(host, "p/s").entries, log.entries);

  // The same address once; entries past the keep time (a day at least) go.
  LoadedReplyLog small{"autoreply/p/t", {{"a@x.org", kReplyNow - 2 * kDayMs}, {"b@x.org", kReplyNow - 10}, {"c@x.org", kReplyNow - kDayMs}}};
  // The keep time of 0 is raised to one day. The entry for c is exactly a day old and goes too, so
  // the limit itself is already too old. The earlier entry for b is replaced, not kept beside the
  // new one.
  record_reply(small, host, "b@x.org", kReplyNow, 0);
  EXPECT_EQ(host.memory["autoreply/p/t"], fmt::format(R"([["b@x.org",{}]])", kReplyNow));

  for (const char* stored : {"not json", R"([["a@x.org",1],["b@x.org",-2]])", R"({"a":1})", R"([["a@x.org"]])"}) {
    host.memory["autoreply/p/u"] = stored;
    EXPECT_TRUE(load_reply_log(host, "p/u").entries.empty()) << stored;
  }
}

TEST(AutoReplyKinds, RecordsOfBothServices) {
  const auto& catalogue = *node_catalogue();
  for (const char* id : {"gmail.trigger.auto_reply", "outlook.trigger.auto_reply"}) {
    const NodeSpec* spec = catalogue.find(id);
    ASSERT_NE(spec, nullptr) << id;
    // Each service has its own set of record fields, with autoReply added at the end. A field
    // added to either record changes these counts.
    EXPECT_EQ(spec->output_fields.size(), std::string_view(id).starts_with("gmail") ? 26u : 29u) << id;
    EXPECT_EQ(spec->output_fields.back().name, "autoReply");
    EXPECT_EQ(spec->default_config["confirm"], false);
    EXPECT_EQ(spec->config_schema["properties"]["confirm"]["title"], "Ask me before sending each reply");
    EXPECT_EQ(spec->default_config["retries"], 0);
    EXPECT_EQ(spec->config_schema["order"],
              Json::parse(R"(["address","body","sendAs","cooldown","dailyCap","every","privateText","confirm","practice","retries"])"));
    // The address has no usable default, so a newly added step reports this one problem until it
    // is filled in.
    EXPECT_EQ(spec->validate(spec->default_config), std::vector<std::string>{kFillInAddress});
    EXPECT_TRUE(spec->stands_alone);
    ASSERT_TRUE(spec->make_trigger && spec->run && spec->poll_interval);
  }
}

// Builds an unread inbox message whose subject and Message-ID come from the id, so a test can
// predict the reply's subject and thread headers. Extra headers follow the usual four.
Json gmail_mail(const std::string& id, std::string_view from, std::string_view to, Json extra_headers = Json::array()) {
  Json headers = Json::array({{{"name", "From"}, {"value", from}},
                              {{"name", "To"}, {"value", to}},
                              {{"name", "Subject"}, {"value", "Question " + id}},
                              {{"name", "Message-ID"}, {"value", "<" + id + "@fabrikam.com>"}}});
  for (auto& header : extra_headers) headers.push_back(header);
  return testing::gmail_plain_message(id, {"INBOX", "UNREAD"}, headers, "Hello, a question.");
}

// Sets up a fake Gmail and a host for the trigger and the run. Both use the same pipeline and
// step, so what one leaves in the host's memory the other sees.
class GmailAutoReplyTest : public ::testing::Test {
 protected:
  GmailAutoReplyTest() { host->forward_requests(); }

  // The key "pipe/step" has to match pipeline_id and node_id in context(), or check and run would
  // use different logs.
  std::unique_ptr<NodeTrigger> trigger(Json settings) {
    return auto_reply_trigger(AutoReplyVariant::gmail, settings, TriggerContext{"pipe/step", "acct", host});
  }
  // Runs one check at kReplyNow and returns the ids it passed on, in order. A failed check is
  // reported as a test failure and gives an empty list, so the test carries on.
  std::vector<std::string> checked(NodeTrigger& t) {
    auto found = t.check(kReplyNow);
    EXPECT_TRUE(found) << found.error().message;
    std::vector<std::string> ids;
    if (found) {
      for (const auto& record : *found) ids.push_back(record["id"].get<std::string>());
    }
    return ids;
  }
  RunContext context(bool dry_run = false) {
    RunContext c;
    c.host = host;
    c.account = "acct";
    c.pipeline_id = "pipe";
    c.node_id = "step";
    c.attempt_ms = kReplyNow;
    c.dry_run = dry_run;
    return c;
  }
  // The message Gmail was given, read back with Python's own mail parser.
  Json sent_message(std::size_t index) {
    // Returns null JSON when there is no such message, after recording a failure, so callers can
    // index the result without reading past the end.
    const auto sent = fake.sent();
    EXPECT_GT(sent.size(), index);
    if (sent.size() <= index) return Json();
    testing::TempDir dir;
    const auto raw = dir.path() / "raw.txt";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the command below reads it.
    std::ofstream(raw) << sent[index]["raw"].get<std::string>();
    // The script sits in single quotes for the shell, so it may use double quotes only. It puts
    // back the "=" padding that base64url text may lack: 10 characters give -10 % 4 = 2, so two
    // signs are added.
    const auto printed = testing::run_command(
        "python3 -c 'import base64, email, email.policy, json, sys\n"
        "data = sys.stdin.read()\n"
        "m = email.message_from_bytes(base64.urlsafe_b64decode(data + \"=\" * (-len(data) % 4)), "
        "policy=email.policy.default)\n"
        "print(json.dumps({k: str(m[k]) for k in m.keys()} | {\"body\": m.get_content()}))' < '" +
        raw.string() + "'");
    EXPECT_TRUE(printed);
    Json message = printed ? parse_json(*printed).value_or(Json()) : Json();
    // The thread id travels beside the raw mail in the request, not in its headers, so it is
    // copied in for the tests to compare.
    if (sent[index].contains("threadId")) message["threadId"] = sent[index]["threadId"];
    return message;
  }

  testing::GmailFake fake;
  std::shared_ptr<testing::FakePipelineHost> host = std::make_shared<testing::FakePipelineHost>();
  // The address has mixed case on purpose: matching must ignore it, while the reply's From must
  // keep it as typed.
  const Json settings{{"address", "Info@Contoso.com"}, {"body", "Hi {{fromName}}, about {{subject}}: we read nothing."},
                      {"confirm", false}, {"every", "5"}, {"dailyCap", 2}};
};

TEST_F(GmailAutoReplyTest, ChecksPassOnOnePerSenderWithinTheLimit) {
  auto t = trigger(settings);
  // Runs before there is any mail, so that the messages added below are new to the second check.
  checked(*t);
  // These three are one sender in different spellings, so a single one may pass.
  fake.add(gmail_mail("a1", "Bob <bob@fabrikam.com>", "info@contoso.com"));
  fake.add(gmail_mail("a2", "bob@fabrikam.com", "Info <INFO@contoso.com>"));
  fake.add(gmail_mail("a3", "BOB@fabrikam.com", "info@contoso.com"));
  fake.add(gmail_mail("b1", "sales@fabrikam.com", "sales@contoso.com"));  // to another address
  // A List-Unsubscribe header marks a mailing, which gets no reply.
  fake.add(gmail_mail("c1", "news@fabrikam.com", "info@contoso.com",
                      Json::array({{{"name", "List-Unsubscribe"}, {"value", "<mailto:x@fabrikam.com>"}}})));
  // Both d1 and e1 could be answered on their own. They stay out because zed's logged reply and
  // the accepted a1 already make 2.
  fake.add(gmail_mail("d1", "dan@fabrikam.com", "info@contoso.com"));
  fake.add(gmail_mail("e1", "eve@fabrikam.com", "info@contoso.com"));
  // Written after the trigger was made, so the check must read the log afresh each time it needs
  // it.
  host->memory["autoreply/pipe/step"] = fmt::format(R"([["zed@x.org",{}]])", kReplyNow - 3'600'000);
  // One logged in the last day and a cap of 2: one more this check.
  EXPECT_EQ(checked(*t), std::vector<std::string>{"a1"});
  // A check leaves the log alone. A sender is recorded when a run has sent the reply, so mail that
  // was found but not answered starts no cooldown.
  EXPECT_EQ(host->memory["autoreply/pipe/step"], fmt::format(R"([["zed@x.org",{}]])", kReplyNow - 3'600'000));
}

TEST_F(GmailAutoReplyTest, ReplySentInTheThreadAndLogged) {
  const Json email = gmail_message_to_record(gmail_mail("q1", "Bob <bob@fabrikam.com>", "info@contoso.com"), {}, "ann@contoso.com");
  auto ctx = context();
  auto done = auto_reply_run(AutoReplyVariant::gmail, ctx, settings, email);
  ASSERT_TRUE(done) << done.error().message;
  // std::get throws if the run took another way out, such as the skipped port, so this also checks
  // that the reply counted as sent.
  const Json& out = std::get<StepOutput::Output>(done->result).value;
  EXPECT_EQ(out["autoReply"], Json::parse(R"({"sent":true,"to":"bob@fabrikam.com","subject":"Re: Question q1","from":"Info@Contoso.com"})"));
  EXPECT_EQ(out["id"], "q1");
  const Json sent = sent_message(0);
  EXPECT_EQ(sent["To"], "bob@fabrikam.com");
  EXPECT_EQ(sent["From"], "Info@Contoso.com");
  EXPECT_EQ(sent["Subject"], "Re: Question q1");
  // The question has no References of its own, so the reply's list holds just the question's
  // Message-ID.
  EXPECT_EQ(sent["In-Reply-To"], "<q1@fabrikam.com>");
  EXPECT_EQ(sent["References"], "<q1@fabrikam.com>");
  // Tells the receiving side that no person wrote this, which helps keep two automatic repliers
  // from answering each other.
  EXPECT_EQ(sent["Auto-Submitted"], "auto-replied");
  EXPECT_EQ(sent["body"], "Hi Bob, about Question q1: we read nothing.");
  EXPECT_EQ(sent["threadId"], "t-q1");
  EXPECT_EQ(host->memory["autoreply/pipe/step"], fmt::format(R"([["bob@fabrikam.com",{}]])", kReplyNow));

  // The same sender again at once: skipped, nothing more sent.
  auto again = auto_reply_run(AutoReplyVariant::gmail, ctx, settings, email);
  ASSERT_TRUE(again);
  const auto& routed = std::get<StepOutput::Routed>(again->result);
  // A skip is a normal result on its own port, not an error. The record goes on with the reason
  // from skip_reason wrapped as "No reply: ... .".
  EXPECT_EQ(routed.port, "skipped");
  EXPECT_EQ(routed.value["autoReply"],
            Json::parse(R"({"sent":false,"why":"No reply: bob@fabrikam.com already got one in the last 4 days."})"));
  EXPECT_EQ(fake.sent().size(), 1u);
}

TEST_F(GmailAutoReplyTest, SendAsOffLeavesFromToGmail) {
  Json own = settings;
  // Without the From header Gmail fills in the account's own address.
  own["sendAs"] = false;
  const Json email = gmail_message_to_record(gmail_mail("q2", "Bob <bob@fabrikam.com>", "info@contoso.com"), {}, "ann@contoso.com");
  auto ctx = context();
  ASSERT_TRUE(auto_reply_run(AutoReplyVariant::gmail, ctx, own, email));
  EXPECT_FALSE(sent_message(0).contains("From"));
}

TEST_F(GmailAutoReplyTest, PracticeAndTestsSendNothing) {
  Json practice = settings;
  // Practice does the work up to sending and reports the mail under wouldSend. It writes no log
  // entry, so trying the step out doesn't use up a sender's cooldown.
  practice["practice"] = true;
  const Json email = gmail_message_to_record(gmail_mail("q3", "Bob <bob@fabrikam.com>", "info@contoso.com"), {}, "ann@contoso.com");
  auto ctx = context();
  auto done = auto_reply_run(AutoReplyVariant::gmail, ctx, practice, email);
  ASSERT_TRUE(done);
  const Json& reply = std::get<StepOutput::Output>(done->result).value["autoReply"];
  EXPECT_EQ(reply["practice"], true);
  EXPECT_EQ(reply["wouldSend"]["to"], "bob@fabrikam.com");
  EXPECT_TRUE(fake.sent().empty());
  EXPECT_FALSE(host->memory.contains("autoreply/pipe/step"));

  // A test of the step on its own answers the newest mail to the address.
  fake.add(gmail_mail("s1", "carol@fabrikam.com", "info@contoso.com"));
  fake.add(gmail_mail("s2", "dave@fabrikam.com", "other@contoso.com"));
  auto test_ctx = context(true);
  // With null input the dry run has to find a mail itself. s2 was added later but went to another
  // address, so s1 is chosen.
  auto tested = auto_reply_run(AutoReplyVariant::gmail, test_ctx, settings, Json());
  ASSERT_TRUE(tested) << tested.error().message;
  const Json& tested_out = std::get<StepOutput::Output>(tested->result).value;
  EXPECT_EQ(tested_out["id"], "s1");
  EXPECT_EQ(tested_out["autoReply"]["dryRun"], true);
  EXPECT_TRUE(fake.sent().empty());

  // The spaces around the address are trimmed before the search and in the message.
  auto nothing = auto_reply_run(AutoReplyVariant::gmail, test_ctx, Json{{"address", " nobody@contoso.com "}}, Json());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, "No email sent to nobody@contoso.com is in this mailbox yet.");
}

TEST_F(GmailAutoReplyTest, RunFailures) {
  const Json email = gmail_message_to_record(gmail_mail("q4", "Bob <bob@fabrikam.com>", "info@contoso.com"), {}, "ann@contoso.com");
  auto ctx = context();
  Json blank = settings;
  // An unknown placeholder renders as nothing, and the spaces left over don't count as text.
  blank["body"] = "  {{nothing}} ";
  EXPECT_EQ(auto_reply_run(AutoReplyVariant::gmail, ctx, blank, email).error().message, kReplyTextEmpty);
  Json bad_from = settings;
  bad_from["address"] = "not an address";
  EXPECT_EQ(auto_reply_run(AutoReplyVariant::gmail, ctx, bad_from, email).error().message,
            "From: \u201cnot an address\u201d isn't an email address.");
  // Deleted since the trigger found it: Gmail refuses the reply into its thread.
  fake.add(gmail_mail("q4", "Bob <bob@fabrikam.com>", "info@contoso.com"));
  fake.remove("q4");
  // The settings are valid here and the sender is the same as above, so if either earlier failure
  // had logged him, this run would be a skip and not an error.
  EXPECT_EQ(auto_reply_run(AutoReplyVariant::gmail, ctx, settings, email).error().message, kGmailEmailGone);
  ctx.account.reset();
  EXPECT_EQ(auto_reply_run(AutoReplyVariant::gmail, ctx, settings, email).error().message,
            "Connect this trigger to a Google account's Gmail.");
  EXPECT_TRUE(fake.sent().empty());
}

class OutlookAutoReplyTest : public ::testing::Test {
 protected:
  OutlookAutoReplyTest() { host->forward_requests(); }
  RunContext context() {
    RunContext c;
    c.host = host;
    c.account = "acct";
    c.pipeline_id = "pipe";
    c.node_id = "step";
    c.attempt_ms = kReplyNow;
    return c;
  }
  // Puts the mail in the fake inbox and also returns its record, so a test can run the step
  // directly or let a check find the same mail.
  EmailRecord email(const std::string& id) {
    const Json message = testing::outlook_message(id, "bob@fabrikam.com", "Question", "2026-10-27T10:05:00Z",
                                                  {"info@contoso.com"});
    fake.put("inbox", message);
    return outlook_email_record(message, "ann@contoso.com", "Inbox");
  }

  testing::OutlookFake fake;
  std::shared_ptr<testing::FakePipelineHost> host = std::make_shared<testing::FakePipelineHost>();
  const Json settings{{"address", "info@contoso.com"}, {"body", "Thanks, {{fromName}}."}, {"every", "5"}};
};

TEST_F(OutlookAutoReplyTest, ReplyGoesToTheEncodedPathWithEditedRecipientsOnly) {
  // The id holds +, / and =, which must become %2B, %2F and %3D. A bare slash would split the id
  // into two path segments.
  const std::string id = "AAMk+ab/c=";
  const EmailRecord record = email(id);
  struct Case {
    Json edits;
    Json message;
  };
  // What the user changes in the approval decides what is sent along. Unchanged recipients are
  // left out, so the service addresses the reply itself. An edited subject isn't passed on, and an
  // edited To becomes toRecipients with the display names dropped.
  const std::vector<Case> cases = {
      {Json::object(), Json{{"from", {{"emailAddress", {{"address", "info@contoso.com"}}}}}}},
      {Json{{"subject", "Another subject"}}, Json{{"from", {{"emailAddress", {{"address", "info@contoso.com"}}}}}}},
      {Json{{"to", "desk@fabrikam.com, Bob <bob@fabrikam.com>"}},
       Json{{"from", {{"emailAddress", {{"address", "info@contoso.com"}}}}},
            {"toRecipients", Json::parse(R"([{"emailAddress":{"address":"desk@fabrikam.com"}},
                                             {"emailAddress":{"address":"bob@fabrikam.com"}}])")}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Without this the log entry from the round before would make the next one a skip. The fake's
    // replies aren't cleared, which is why i + 1 of them are expected.
    host->memory.clear();
    host->approvals.clear();
    // The approval answers with a whole email, laid under the case's edits. Its body is what must
    // arrive as the comment.
    Json answer = outgoing_email_json(OutgoingEmail{.to = "bob@fabrikam.com", .subject = "Re: Question",
                                                    .body = "Thanks, Sender."});
    answer.update(cases[i].edits);
    host->approval_answer = ApprovalApproved{answer};
    auto ctx = context();
    Json confirming = settings;
    confirming["confirm"] = true;
    auto done = auto_reply_run(AutoReplyVariant::outlook, ctx, confirming, record);
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_EQ(host->approvals.size(), 1u);
    EXPECT_EQ(host->approvals[0].title, "Send this automatic reply?");
    ASSERT_TRUE(host->approvals[0].link);
    EXPECT_EQ((*host->approvals[0].link)(Json()), record["link"].get<std::string>());
    const auto replies = fake.replies();
    ASSERT_EQ(replies.size(), i + 1);
    EXPECT_EQ(replies[i].path, "/v1.0/me/messages/AAMk%2Bab%2Fc%3D/reply");
    EXPECT_EQ(replies[i].body, (Json{{"comment", "Thanks, Sender."}, {"message", cases[i].message}})) << i;
  }
}

TEST_F(OutlookAutoReplyTest, MachineMailIsSkippedByItsHeaders) {
  const EmailRecord record = email("auto1");
  // Set after the record was made, so the record can't know of it and the run has to look the
  // headers up itself.
  fake.set_headers("auto1", Json::parse(R"([{"name":"Auto-Submitted","value":"auto-generated"}])"));
  auto ctx = context();
  auto done = auto_reply_run(AutoReplyVariant::outlook, ctx, settings, record);
  ASSERT_TRUE(done) << done.error().message;
  const auto& routed = std::get<StepOutput::Routed>(done->result);
  EXPECT_EQ(routed.value["autoReply"]["why"], "No reply: it's sent automatically.");
  EXPECT_TRUE(fake.replies().empty());

  // The check drops it the same way.
  auto t = auto_reply_trigger(AutoReplyVariant::outlook, settings, TriggerContext{"pipe/step", "acct", host});
  // Switched on before the mail came (10:05).
  ASSERT_TRUE(t->check(kReplyNow - 2 * 3'600'000));
  email("person1");
  email("auto2");
  fake.set_headers("auto2", Json::parse(R"([{"name":"Precedence","value":"bulk"}])"));
  auto found = t->check(kReplyNow);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]["id"], "person1");
  EXPECT_EQ((*found)[0]["automated"], "");
}

TEST_F(OutlookAutoReplyTest, NotAnOutlookEmail) {
  Json gmail_record = email("x1");
  // Apart from this field the record is a complete Outlook one, so it is the service name that
  // gets it refused.
  gmail_record["service"] = "gmail";
  auto ctx = context();
  Json settings_now = settings;
  settings_now["confirm"] = false;
  auto done = auto_reply_run(AutoReplyVariant::outlook, ctx, settings_now, gmail_record);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, kNoOutlookEmail);
  Json dotted = email("x2");
  // Percent-encoding leaves dots as they are, so this id would point one level up in the request
  // path. The run refuses it and sends no reply.
  dotted["id"] = "..";
  EXPECT_EQ(auto_reply_run(AutoReplyVariant::outlook, ctx, settings_now, dotted).error().message, kUnsafePathSegment);
  EXPECT_TRUE(fake.replies().empty());
}

}  // namespace
}  // namespace vantrel::nodes
