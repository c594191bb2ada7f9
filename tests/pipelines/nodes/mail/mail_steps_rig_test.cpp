// The email-account triggers and steps through the real mailbox service,
// against the rig's Dovecot and Postfix: what each check hands on, what the
// steps leave in the mailbox and on the disk, as doveadm and the folder show.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/nodes/mail/locate_email.hpp"
#include "pipelines/nodes/mail/mail_trigger.hpp"
#include "pipelines/nodes/mail/raw_message.hpp"
#include "support/mail_account_rig.hpp"
#include "support/script_server.hpp"
#include "support/service_routes.hpp"
#include "support/sleepless_host.hpp"
#include "support/smtp_peer.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;


// The id is passed without angle brackets, which are added here; comparisons with a record's
// messageId need them.
std::string mail_from(std::string_view from, std::string_view subject, std::string_view id,
                      std::string_view body = "Hello.") {
  return fmt::format(
      "From: {}\r\nTo: mailtest@vantrel.test\r\nSubject: {}\r\nMessage-ID: <{}>\r\nDate: Mon, 1 Jul 2024 09:00:00 "
      "+0000\r\n\r\n{}\r\n",
      from, subject, id, body);
}

// A message with the files attached, in order.
std::string mail_with_files(std::string_view subject, const std::vector<std::pair<std::string, std::string>>& files) {
  // The Message-ID comes from a hash of the subject, so two emails with the same subject also
  // share their id.
  std::string text = fmt::format(
      "From: Ana <ana@vantrel.test>\r\nTo: mailtest@vantrel.test\r\nSubject: {}\r\nMessage-ID: <files-{}@rig.test>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n--b0\r\nContent-Type: text/plain\r\n"
      "\r\nSee attached.\r\n",
      subject, std::hash<std::string_view>{}(subject));
  // In MIME the line break before a boundary belongs to the boundary. An attachment is therefore
  // exactly its contents: "two" arrives as 3 bytes.
  for (const auto& [name, contents] : files) {
    text += fmt::format(
        "--b0\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"{}\"\r\n\r\n{}\r\n",
        name, contents);
  }
  return text + "--b0--\r\n";
}

// Wires the steps to the real mailbox service and offers two ways in: watch and check drive a
// trigger as the scheduler would, with memory, while run and output execute a kind once on a given
// input. What happened is then read back through doveadm, not through the code under test.
class MailStepsRig : public testing::MailAccountRig {
 protected:
  void SetUp() override {
    MailAccountRig::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be looked
    // for before its members are used.
    if (HasFatalFailure()) return;
    quick_ = std::make_shared<testing::SleeplessHost>(fixture_.shared(), clock_);
    // Connects the host's mailbox requests to the pool. It has to be set again when a test
    // replaces the pool.
    quick_->slots().mailbox_sender.set(mailbox_sender(pool_));
    host_ = quick_;
  }

  const nodes::NodeSpec& kind(std::string_view type_id) const {
    const nodes::NodeSpec* found = nodes::node_catalogue()->find(type_id);
    EXPECT_NE(found, nullptr) << type_id;
    return *found;
  }
  // The step name becomes part of the memory key, so two triggers on one folder keep apart when
  // their names differ.
  std::unique_ptr<nodes::NodeTrigger> watch(std::string_view type_id, Json settings, std::string step = "n1") {
    return kind(type_id).make_trigger(settings, TriggerContext{"p/" + step, account_, host_});
  }
  // A failed check is reported as a test failure and then looks like an empty one, so expecting no
  // emails can't hide an error.
  std::vector<Json> check(nodes::NodeTrigger& trigger) {
    auto found = trigger.check(clock_.now_ms());
    EXPECT_TRUE(found) << found.error().message;
    return found ? std::move(*found) : std::vector<Json>{};
  }
  // Gives a null value when the trigger has stored nothing yet.
  Json memory(std::string step = "n1") {
    auto text = host_->memory_get("mail/p/" + step + "/" + account_);
    return text ? Json::parse(*text) : Json();
  }
  // Also takes trigger kinds: run this way, a trigger gives a sample email instead of watching.
  // The error is handed back for tests that expect one.
  std::expected<StepOutput, nodes::StepError> run(std::string_view type_id, const Json& settings, const Json& input,
                                                  bool dry_run = false) {
    RunContext context;
    context.account = account_;
    context.host = host_;
    context.node_id = "step";
    context.run_id = "run";
    context.attempt_ms = clock_.now_ms();
    context.dry_run = dry_run;
    return kind(type_id).run(context, settings, input);
  }
  // For runs that must succeed. After a failure it gives null, so the test goes on to its own
  // expectations.
  Json output(std::string_view type_id, const Json& settings, const Json& input) {
    auto outcome = run(type_id, settings, input);
    EXPECT_TRUE(outcome) << type_id << ": " << outcome.error().message;
    if (!outcome) return Json();
    return std::get<StepOutput::Output>(outcome->result).value;
  }
  std::uint64_t uid_validity(const std::string& folder) const {
    // The number is what follows the first equals sign; stoull stops at the line end after it.
    const std::string status = flow("mailbox status", fmt::format("uidvalidity '{}'", folder));
    return std::stoull(status.substr(status.find('=') + 1));
  }
  std::string flags(const std::string& folder, std::uint32_t uid) const {
    return doveadm(fmt::format("fetch flags mailbox '{}' uid {}", folder, uid));
  }
  // The newest record of the folder, as its trigger hands it on.
  Json record_of(const std::string& folder) {
    auto sample = run("mail.trigger.new_email", Json{{"folder", folder}}, Json());
    EXPECT_TRUE(sample) << sample.error().message;
    return sample ? std::get<StepOutput::Output>(sample->result).value : Json();
  }
  // The UID of the first message of the folder that the doveadm search
  // finds, waiting for Postfix to deliver it; empty when none comes.
  std::string first_uid(std::string_view folder, std::string_view search) const {
    // Up to 400 tries with 25 ms between them, about 10 seconds.
    for (int i = 0; i < 400; ++i) {
      const std::string found = flow("fetch", fmt::format("uid mailbox '{}' {}", folder, search));
      // The 4 is the length of "uid=": for "uid=12" and a line break, the break is at 6 and 6 - 4
      // = 2 characters are taken. Further matches on later lines are ignored.
      if (found.starts_with("uid=")) return found.substr(4, found.find('\n') - 4);
      std::this_thread::sleep_for(25ms);
    }
    return {};
  }
  std::string delivered(std::string_view subject) const {
    // A header search also matches part of a subject, so tests that send mail put the account into
    // it to avoid finding another test's message.
    return first_uid("INBOX", fmt::format("header subject '{}'", subject));
  }
  // An empty result stands for a failed request as well as for an email that isn't there.
  std::string fetch_whole(const std::string& folder, const std::string& uid) {
    auto answer = ask(mailbox::Fetch{folder, {static_cast<std::uint32_t>(std::stoul(uid))}, true});
    if (!answer || (*answer)["messages"].empty()) return {};
    const auto& raw = (*answer)["messages"][0]["raw"].get_binary();
    return std::string(raw.begin(), raw.end());
  }

  // Its pause before a Sent copy only moves the test's clock.
  std::shared_ptr<testing::SleeplessHost> quick_;
};

// The first check finds three emails but only notes position 3; mail that was there before the
// trigger doesn't run it. The next email gets UID 4 and is handed on once, and it must still be
// unread on the server afterwards.
TEST_F(MailStepsRig, NewMailRunsOnceForWhatArrivedAndMarksNothingRead) {
  const std::string folder = folder_with(3);
  auto trigger = watch("mail.trigger.new_email", Json{{"folder", folder}});
  EXPECT_TRUE(check(*trigger).empty());
  EXPECT_EQ(memory(), (Json{{"u", 3}, {"v", uid_validity(folder)}}));

  save(folder, mail_from("Ana Lima <ana@vantrel.test>", "Fresh", "fresh@rig.test"));
  const auto found = check(*trigger);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["subject"], "Fresh");
  EXPECT_EQ(found[0]["fromName"], "Ana Lima");
  EXPECT_EQ(found[0]["uid"], 4);
  EXPECT_EQ(found[0]["folder"], folder);
  EXPECT_EQ(found[0]["account"], "mailtest@vantrel.test");
  EXPECT_EQ(found[0]["unread"], true);
  EXPECT_EQ(memory()["u"], 4);
  EXPECT_EQ(flags(folder, 4).find("\\Seen"), std::string::npos) << flags(folder, 4);
  EXPECT_TRUE(check(*trigger).empty());
}

TEST_F(MailStepsRig, ThirtyAtOnceGoTwentyFiveOldestFirstThenTheOtherFive) {
  const std::string folder = folder_with(0);
  auto trigger = watch("mail.trigger.new_email", Json{{"folder", folder}});
  // This check sets the starting position. Without it the thirty emails would count as old mail
  // and none would run.
  EXPECT_TRUE(check(*trigger).empty());
  for (int i = 1; i <= 30; ++i) save(folder, mail_from("ana@vantrel.test", fmt::format("n{}", i), fmt::format("n{}@rig", i)));
  const auto first = check(*trigger);
  ASSERT_EQ(first.size(), 25u);
  // A new folder numbers its mail from 1, so index 0 must hold UID 1: the oldest comes first.
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i]["uid"], i + 1);
  // One check hands on at most 25 and moves the position no further than those, so the second
  // starts at UID 26 and takes 30 - 25 = 5.
  const auto second = check(*trigger);
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second.front()["uid"], 26);
  EXPECT_EQ(second.back()["uid"], 30);
  EXPECT_EQ(memory(), (Json{{"u", 30}, {"v", uid_validity(folder)}}));
  EXPECT_TRUE(check(*trigger).empty());
}

// UID 1 fails the sender filter, UID 2 is a draft and UID 3 is marked deleted. None of them runs,
// yet the position goes to 3, so they aren't looked at again by later checks.
TEST_F(MailStepsRig, FilteredDraftAndDeletedMailNeverRunsButMovesThePositionOn) {
  const std::string folder = folder_with(0);
  auto trigger = watch("mail.trigger.new_email", Json{{"folder", folder}, {"from", "ana@vantrel.test"}});
  EXPECT_TRUE(check(*trigger).empty());
  save(folder, mail_from("ben@vantrel.test", "not Ana", "f1@rig"));
  save(folder, mail_from("ana@vantrel.test", "a draft", "f2@rig"));
  save(folder, mail_from("ana@vantrel.test", "deleted", "f3@rig"));
  flow("flags add", fmt::format("'\\Draft' mailbox '{}' uid 2", folder));
  flow("flags add", fmt::format("'\\Deleted' mailbox '{}' uid 3", folder));
  EXPECT_TRUE(check(*trigger).empty());
  EXPECT_EQ(memory()["u"], 3);
  // The filter is a bare address and still matches when the sender has a display name.
  save(folder, mail_from("Ana <ana@vantrel.test>", "from Ana", "f4@rig"));
  const auto found = check(*trigger);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["subject"], "from Ana");
}

// UIDs mean something only together with the folder's UIDVALIDITY. When that changes, the stored
// position of 2 is worthless, and the trigger starts from the folder's present end.
TEST_F(MailStepsRig, ARebuiltFolderStartsAgainWithoutRuns) {
  const std::string folder = folder_with(2);
  auto trigger = watch("mail.trigger.new_email", Json{{"folder", folder}});
  EXPECT_TRUE(check(*trigger).empty());
  save(folder, mail_from("ana@vantrel.test", "in between", "rb@rig"));
  // Any value other than the old one would do.
  const std::uint64_t rebuilt = uid_validity(folder) + 1000;
  flow("mailbox update", fmt::format("--uid-validity {} '{}'", rebuilt, folder));
  ::testing::internal::CaptureStderr();
  // Only this check runs while stderr is captured, so the text below comes from it.
  const auto found = check(*trigger);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(found.empty());
  EXPECT_NE(said.find(fmt::format("pipelines: mail folder {} was rebuilt (UIDVALIDITY); starting again", folder)),
            std::string::npos)
      << said;
  // The email saved in between has UID 3 and is passed over: the position is set to it without a
  // run.
  EXPECT_EQ(memory(), (Json{{"rebuilt", true}, {"u", 3}, {"v", rebuilt}}));
}

TEST_F(MailStepsRig, AnEmailTooBigToReadSaysItsSizeAndHasNoAttachments) {
  const std::string folder = folder_with(0);
  // Both triggers watch the same folder, under the step names "any" and "files", so each has its
  // own position.
  auto any = watch("mail.trigger.new_email", Json{{"folder", folder}}, "any");
  auto with_files = watch("mail.trigger.new_email", Json{{"folder", folder}, {"hasAttachment", true}}, "files");
  EXPECT_TRUE(check(*any).empty());
  EXPECT_TRUE(check(*with_files).empty());
  // The closing boundary is already in this text, so the padding below comes after it and doesn't
  // make the attachment bigger.
  std::string huge = mail_with_files("huge", {{"big.bin", "x"}});
  // 998 characters is the longest line an email may have, not counting its line break.
  const std::string line(998, 'z');
  while (huge.size() + line.size() + 4 < 60'000'000) huge += line + "\r\n";
  // The loop adds 1000 bytes while size + 1002 is under the target, so at least 3 bytes are left
  // for this last line and the subtraction can't wrap.
  huge += std::string(60'000'000 - huge.size() - 2, 'q') + "\r\n";
  ASSERT_EQ(huge.size(), 60'000'000u);
  save(folder, huge);
  const auto found = check(*any);
  ASSERT_EQ(found.size(), 1u);
  // 60'000'000 / 1'048'576 is about 57.2, shown as 57.
  EXPECT_EQ(found[0]["text"], "[This email is too big to read here (57 MB).]");
  // The message does carry big.bin, but its body isn't read, so the attachment stays unknown and
  // the trigger that wants attachments doesn't run.
  EXPECT_EQ(found[0]["hasAttachments"], false);
  EXPECT_EQ(found[0]["subject"], "huge");
  EXPECT_TRUE(check(*with_files).empty());
}

// The trigger remembers the set of flagged UIDs and runs for those that the last check didn't
// have. What happens between two checks leaves no trace unless the set differs.
TEST_F(MailStepsRig, FlaggedRunsForNewlyFlaggedMailOnly) {
  const std::string folder = folder_with(3);
  auto flag = [&](std::string_view how, int uid) {
    flow(fmt::format("flags {}", how), fmt::format("'\\Flagged' mailbox '{}' uid {}", folder, uid));
  };
  flag("add", 1);
  flag("add", 2);
  auto trigger = watch("mail.trigger.flagged", Json{{"folder", folder}});
  // The two emails flagged beforehand are noted in the memory and don't run.
  EXPECT_TRUE(check(*trigger).empty());
  EXPECT_EQ(memory()["f"], Json::parse("[1, 2]"));

  flag("add", 3);
  auto found = check(*trigger);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["uid"], 3);
  EXPECT_EQ(found[0]["starred"], true);

  flag("remove", 1);
  // This check sees the flag gone and drops UID 1 from the set, which is why flagging it again
  // counts as new.
  EXPECT_TRUE(check(*trigger).empty());
  flag("add", 1);
  found = check(*trigger);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["uid"], 1);

  // No check falls between removing and adding, so the set is the same as before and nothing runs.
  flag("remove", 2);
  flag("add", 2);
  EXPECT_TRUE(check(*trigger).empty());
}

// A trigger run as a step looks for the newest email that passes its filters. UID 2 is newer but
// from someone else, so UID 1 is given. With no match the run fails, and retrying is ruled out.
TEST_F(MailStepsRig, ATestRunGivesTheNewestMatchingEmailOrSaysThereIsNone) {
  const std::string folder = folder_with(0);
  auto empty = run("mail.trigger.new_email", Json{{"folder", folder}}, Json());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "No email in this folder matches these settings yet.");
  EXPECT_FALSE(empty.error().retryable);

  save(folder, mail_from("ana@vantrel.test", "older", "s1@rig"));
  save(folder, mail_from("ben@vantrel.test", "newest", "s2@rig"));
  auto sample = run("mail.trigger.new_email", Json{{"folder", folder}, {"from", "ana@vantrel.test"}}, Json());
  ASSERT_TRUE(sample) << sample.error().message;
  EXPECT_EQ(std::get<StepOutput::Output>(sample->result).value["subject"], "older");
  EXPECT_EQ(flags(folder, 1).find("\\Seen"), std::string::npos);
}

// To, Cc and Bcc name one mailbox in three spellings. The message must go to it once, show the Cc
// and hide the Bcc, while the copy in Sent keeps the Bcc for the sender.
TEST_F(MailStepsRig, SendingGoesOnceToEachAddressAndKeepsBccOnlyInSent) {
  if (rig_->smtp_port == 0) GTEST_SKIP() << "the rig runs Postfix as root only";
  // The account in the subject sets this message apart in the INBOX, where other tests deliver
  // too.
  const std::string subject = "send-" + account_;
  const Json sent = output("mail.action.send",
                           Json{{"to", "mailtest@vantrel.test"},
                                {"cc", "MAILTEST@vantrel.test"},
                                {"bcc", "Hidden <mailtest@vantrel.test>"},
                                {"subject", subject},
                                {"body", "Hello {{name}}"},
                                {"confirm", false}},
                           Json{{"name", "Ana"}});
  EXPECT_EQ(sent["sent"], true);
  // The server made no copy of its own here, so the step stored one; "server" and "none" are the
  // other answers.
  EXPECT_EQ(sent["sentCopy"], "vantrel");
  // The step pauses once before it deals with the copy, and the host turns that into a step of the
  // clock.
  EXPECT_EQ(quick_->sleeps, 1);
  const std::string uid = delivered(subject);
  ASSERT_FALSE(uid.empty()) << "never delivered";
  const std::string header = doveadm(fmt::format("fetch hdr mailbox INBOX uid {}", uid));
  EXPECT_EQ(header.find("Bcc:"), std::string::npos) << header;
  EXPECT_NE(header.find("Cc: MAILTEST@vantrel.test"), std::string::npos) << header;
  // Postfix logs one delivery per envelope recipient.
  const std::string maillog = testing::slurp(rig_->dir / "postfix" / "maillog");
  // The Cc spelling in capitals never appears as a delivery, so it was recognised as the To
  // address and dropped from the envelope.
  EXPECT_EQ(testing::occurrences(maillog, "to=<MAILTEST@vantrel.test>"), 0u) << maillog;

  // Message and copy share one Message-ID, which finds the copy without relying on its position in
  // Sent.
  const std::string copy_uid =
      first_uid("Sent", fmt::format("header message-id '{}'", sent["messageId"].get<std::string>()));
  ASSERT_FALSE(copy_uid.empty());
  EXPECT_NE(doveadm(fmt::format("fetch hdr mailbox Sent uid {}", copy_uid)).find("Bcc: mailtest@vantrel.test"),
            std::string::npos);
  // The sender's own copy must not show up as unread mail.
  EXPECT_NE(flags("Sent", static_cast<std::uint32_t>(std::stoul(copy_uid))).find("\\Seen"), std::string::npos);
}

// The reply is built from the record that the trigger handed on, so it can go out even when the
// email itself has left the mailbox. Marking the original answered is an extra that may fail
// without failing the step.
TEST_F(MailStepsRig, AReplyMarksTheEmailAnsweredAndStillGoesWhenItWasDeleted) {
  if (rig_->smtp_port == 0) GTEST_SKIP() << "the rig runs Postfix as root only";
  const std::string folder = folder_with(0);
  save(folder, mail_from("Rig <mailtest@vantrel.test>", "question-" + account_, "q1-" + account_ + "@rig"));
  const Json email = record_of(folder);
  const Json replied = output("mail.action.reply", Json{{"body", "Yes."}, {"confirm", false}}, email);
  EXPECT_EQ(replied["inReplyTo"], "<q1-" + account_ + "@rig>");
  EXPECT_NE(flags(folder, 1).find("\\Answered"), std::string::npos) << flags(folder, 1);
  EXPECT_FALSE(delivered("Re: question-" + account_).empty());

  // Removes the original for good; the record in the variable still points to it.
  doveadm(fmt::format("expunge mailbox '{}' uid 1", folder));
  const Json again = output("mail.action.reply", Json{{"body", "Yes again."}, {"confirm", false}}, email);
  EXPECT_EQ(again["sent"], true);
}

// The original travels as one attached file, so its own attachments and headers come along
// unaltered. Fetching both sides whole and comparing their digests shows that not a byte changed
// on the way.
TEST_F(MailStepsRig, AForwardCarriesTheOriginalWholeAsForwardedEml) {
  if (rig_->smtp_port == 0) GTEST_SKIP() << "the rig runs Postfix as root only";
  const std::string folder = folder_with(0);
  save(folder, mail_with_files("invoice-" + account_, {{"invoice.pdf", "%PDF-1.4 fake"}}));
  const Json email = record_of(folder);
  // The folder is new, so the email in it has UID 1.
  const std::string original = fetch_whole(folder, "1");
  const Json forwarded =
      output("mail.action.forward", Json{{"to", "mailtest@vantrel.test"}, {"note", "FYI"}, {"confirm", false}}, email);
  EXPECT_EQ(forwarded["forwarded"], email["messageId"]);
  const std::string uid = delivered("Fwd: invoice-" + account_);
  ASSERT_FALSE(uid.empty());
  const auto attachments = nodes::raw_attachments(fetch_whole("INBOX", uid));
  const auto eml = std::find_if(attachments.begin(), attachments.end(),
                                [](const nodes::RawAttachment& a) { return a.name == "forwarded.eml"; });
  ASSERT_NE(eml, attachments.end());
  EXPECT_EQ(sha256(eml->contents), sha256(original));
}

// \Draft lets mail programs open it for editing, and \Seen keeps it from counting as unread. Both
// have to be set on the saved message.
TEST_F(MailStepsRig, ADraftLandsInDraftsMarkedDraftAndSeen) {
  const Json saved = output("mail.action.draft",
                            Json{{"mode", "new"}, {"to", "ana@vantrel.test"}, {"subject", "plan"}, {"body", "Later."}},
                            Json::object());
  EXPECT_EQ(saved["saved"], true);
  const std::string found =
      flow("fetch", fmt::format("flags mailbox Drafts header message-id '{}'", saved["messageId"].get<std::string>()));
  EXPECT_NE(found.find("\\Draft"), std::string::npos) << found;
  EXPECT_NE(found.find("\\Seen"), std::string::npos) << found;
}

// On this route the email is moved in three commands: copy, mark as deleted, expunge. The order
// protects the email, for it is marked only once its copy exists, and the expunge names its UID so
// that other mail marked as deleted stays.
TEST_F(MailStepsRig, ArchiveWithoutMoveCopiesMarksAndExpunges) {
  testing::route_mail_host("imap.vantrel.test", 1993, "127.0.0.2", rig_->imaps_port, rig_->pem("ca"));
  MailSettings settings = rig_settings();
  settings.imap.port = 1993;
  // The new port takes effect through the stored credential, so this has to come before the first
  // request.
  write_credential(account_, settings, rig_->password);
  const std::string folder = folder_with(2);
  // Notes the logs that exist already, so that the commands read later are those of this test's
  // session.
  const auto before = testing::rawlog_inputs(*rig_);
  const Json email = record_of(folder);
  const Json moved = output("mail.action.archive", Json::object(), email);
  EXPECT_EQ(moved["folder"], "\\Archive");
  EXPECT_EQ(moved["labels"], Json::array({"\\Archive"}));
  // The session is ended before its log is read.
  end_session();
  const std::string commands = rawlog_commands(before);
  const auto copy = commands.find("UID COPY 2 \"Archive\"");
  const auto store = commands.find("UID STORE 2 +FLAGS.SILENT (\\Deleted)");
  const auto expunge = commands.find("UID EXPUNGE 2");
  ASSERT_NE(copy, std::string::npos) << commands;
  // A missing text gives npos, the largest value there is. A missing STORE therefore fails the
  // second comparison, but a missing EXPUNGE would pass it, hence the separate check after them.
  EXPECT_LT(copy, store);
  EXPECT_LT(store, expunge);
  EXPECT_NE(expunge, std::string::npos) << commands;
  // UID 2 is gone from the source and UID 1 was left alone.
  EXPECT_EQ(flow("fetch", fmt::format("uid mailbox '{}' all", folder)), "uid=1\n");
}

// Each step returns the email record with its change applied, and the next step takes that record
// as input, as in a pipeline.
TEST_F(MailStepsRig, MoveFlagAndMarkReadChangeTheEmailAndHandItOn) {
  const std::string folder = folder_with(1);
  const std::string receipts = "R-" + account_;
  flow("mailbox create", fmt::format("'{}'", receipts));
  Json email = record_of(folder);

  const Json flagged = output("mail.action.flag", Json{{"flagged", true}}, email);
  EXPECT_EQ(flagged["starred"], true);
  EXPECT_NE(flags(folder, 1).find("\\Flagged"), std::string::npos);
  const Json unflagged = output("mail.action.flag", Json{{"flagged", false}}, flagged);
  EXPECT_EQ(unflagged["flagged"], false);
  EXPECT_EQ(unflagged["starred"], false);
  EXPECT_EQ(flags(folder, 1).find("\\Flagged"), std::string::npos);

  // Without settings the step marks as read.
  const Json read = output("mail.action.mark_read", Json::object(), unflagged);
  EXPECT_EQ(read["unread"], false);
  EXPECT_NE(flags(folder, 1).find("\\Seen"), std::string::npos);

  Json with_category = read;
  with_category["category"] = receipts;
  // The folder comes from a field of the input, so the move follows what an earlier step decided.
  const Json moved = output("mail.action.move", Json{{"folder", "{{category}}"}}, with_category);
  EXPECT_EQ(moved["folder"], receipts);
  EXPECT_EQ(moved["labels"], Json::array({receipts}));
  EXPECT_EQ(flow("fetch", fmt::format("uid mailbox '{}' all", receipts)), "uid=1\n");

  // A field that doesn't exist fills in as nothing, and the spaces left over are trimmed, so this
  // counts as no folder chosen.
  auto blank = run("mail.action.move", Json{{"folder", "{{nothing}}  "}}, moved);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "Choose the folder to move it to.");

  // Gone from its folder: a test run says so, a real run fails with it.
  const std::string gone = fmt::format("The email isn't in \u201c{}\u201d any more (it was moved or deleted).", folder);
  // The variable still names the old folder, which the email left with the move above. Empty
  // settings mean flagging, as the planned change shows.
  auto tested = run("mail.action.flag", Json::object(), email, true);
  ASSERT_TRUE(tested);
  EXPECT_EQ(std::get<StepOutput::Output>(tested->result).value,
            (Json{{"dryRun", true}, {"notLookedUp", gone}, {"wouldChange", {{"flagged", true}, {"starred", true}}}}));
  auto failed = run("mail.action.flag", Json::object(), email);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, gone);
  EXPECT_FALSE(failed.error().retryable);
}

// The Message-ID is tried first and the UID is the fallback, good only while the folder's
// UIDVALIDITY is the one recorded with it.
TEST_F(MailStepsRig, AnEmailIsFoundAgainByItsMessageIdOrItsUid) {
  const std::string folder = folder_with(0);
  save(folder, mail_from("ana@vantrel.test", "twin 1", "twin@rig"));
  save(folder, mail_from("ana@vantrel.test", "twin 2", "twin@rig"));
  save(folder, mail_from("ana@vantrel.test", "plain", "plain@rig"));
  const auto validity = uid_validity(folder);
  struct Case {
    Json input;
    std::optional<std::uint32_t> uid;
  };
  // The twins share an id, and the newer one, UID 2, wins over the recorded UID 1. The id works
  // without its brackets too. The 999-character id matches no email, so UID 3 is used, its
  // validity being right. With a wrong validity the id still finds the email; without an id, a
  // wrong or absent validity finds nothing.
  const std::vector<Case> cases = {
      {{{"folder", folder}, {"messageId", "<twin@rig>"}, {"uid", 1}, {"uidValidity", validity}}, 2},
      {{{"folder", folder}, {"messageId", "plain@rig"}, {"uid", 3}, {"uidValidity", validity}}, 3},
      {{{"folder", folder}, {"messageId", "<" + std::string(997, 'x') + ">"}, {"uid", 3}, {"uidValidity", validity}}, 3},
      {{{"folder", folder}, {"messageId", "<plain@rig>"}, {"uid", 3}, {"uidValidity", validity + 1}}, 3},
      {{{"folder", folder}, {"uid", 3}, {"uidValidity", validity + 1}}, std::nullopt},
      {{{"folder", folder}, {"uid", 3}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = nodes::locate_email(*host_, account_, c.input);
    if (c.uid) {
      ASSERT_TRUE(found) << c.input.dump() << ": " << found.error().message;
      EXPECT_EQ(found->uid, *c.uid) << c.input.dump();
    } else {
      ASSERT_FALSE(found) << c.input.dump();
      EXPECT_EQ(found.error().message,
                fmt::format("The email isn't in \u201c{}\u201d any more (it was moved or deleted).", folder));
    }
  }
  // An input without a folder is not an email record at all and gets a different sentence from a
  // lost email.
  auto empty = nodes::locate_email(*host_, account_, Json{{"folder", ""}, {"uid", 1}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, nodes::kMailNoEmailHere);
}

// The message grows to just over 30 * 1'048'576 = 31'457'280 bytes, past the limit of 25 MB for
// passing an email on. Its record can still be read from the folder; it is fetching the whole text
// that is refused.
TEST_F(MailStepsRig, AnEmailOver25MegabytesIsNotFetchedForAStep) {
  const std::string folder = folder_with(0);
  std::string big = mail_from("ana@vantrel.test", "big", "big@rig");
  const std::string line(998, 'b');
  while (big.size() < (30u << 20)) big += line + "\r\n";
  save(folder, big);
  auto text = nodes::fetch_email_text(*host_, account_, record_of(folder));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "The email is over 25 MB with its attachments; Vantrel doesn't send it on.");
}

// SMTP's 454 is a temporary failure to log in and says nothing about the password. The send must
// fail as retryable, and neither the stored password nor the account's login state may change.
TEST_F(MailStepsRig, ABusySmtpServerFailsTheSendButKeepsThePasswordAndTheAccount) {
  testing::SmtpPeer peer(Json{{"authCode", 454}});
  ASSERT_TRUE(peer.ready()) << peer.failure();
  MailSettings settings = rig_settings();
  settings.smtp = Server{"smtp.peer.test", 465, MailSecurity::tls};
  write_credential(account_, settings, rig_->password);
  auto sent = run("mail.action.send", Json{{"to", "ana@vantrel.test"}, {"confirm", false}}, Json::object());
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().message.starts_with("Logging in to send failed: transient error (454)"))
      << sent.error().message;
  EXPECT_TRUE(sent.error().retryable);
  auto stored = parse_mail_credential(service_->secrets(), account_);
  // Two levels are tested: that the credential could be read, and that there is one.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->core.access_token, rig_->password);
  auto account = account_by_id(*service_, account_);
  ASSERT_TRUE(account) << account.error();
  EXPECT_FALSE(account->needs_relogin);
}

// Points HOME at a temporary folder, so that "~" in the settings leads there and the tests can
// list what was written.
class MailAttachmentsRig : public MailStepsRig {
 protected:
  void SetUp() override {
    MailStepsRig::SetUp();
    home_.emplace("HOME", home_dir_.path().c_str());
  }
  void TearDown() override {
    // Puts the old HOME back before the rest of the rig is taken down.
    home_.reset();
    MailStepsRig::TearDown();
  }
  // Each call makes a folder of its own by counting up, so the record returned is that of the
  // email just saved.
  Json email_with(std::string_view subject, const std::vector<std::pair<std::string, std::string>>& files) {
    // A session keeps the folder list it read; a new folder shows in the next one.
    end_session();
    const std::string folder = "T-" + account_ + "-" + std::to_string(++folders_);
    (void)testing::run_command(fmt::format("{} mailbox create -u {} '{}'", rig_->doveadm, rig_->user, folder));
    save(folder, mail_with_files(subject, files));
    return record_of(folder);
  }
  // A folder that doesn't exist gives an empty list, thanks to the error code. Names are sorted
  // because a directory has no fixed order.
  std::vector<std::string> names_in(const std::filesystem::path& folder) const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::filesystem::path home() const { return home_dir_.path(); }

  // Declared before the variable that points HOME at it, so the folder is removed after that one
  // is gone.
  testing::TempDir home_dir_;
  std::optional<testing::ScopedEnv> home_;
  int folders_ = 0;
};

// File names come from the sender and are reduced to a plain name: "../../x.txt" becomes "x.txt",
// and "..", which leaves nothing usable, becomes "attachment". A name already taken gets a number
// before its extension, whether the other file is from this email or was there before.
TEST_F(MailAttachmentsRig, MatchingFilesAreSavedBesideOnesAlreadyThere) {
  const Json email = email_with("files", {{"report.PDF", "r"},
                                          {"Invoice-7.png", "i"},
                                          {"logo.png", "l"},
                                          {"../../x.txt", "x"},
                                          {"..", "dots"},
                                          {"scan.pdf", "one"},
                                          {"scan.pdf", "two"}});
  // In byte order, capitals come before small letters and the space in "scan 2.pdf" before the dot
  // in "scan.pdf".
  const std::vector<std::string> every = {"Invoice-7.png", "attachment", "logo.png", "report.PDF",
                                          "scan 2.pdf",    "scan.pdf",   "x.txt"};
  auto preview = run("mail.action.attachments", Json{{"folder", "~/Saved"}}, email, true);
  ASSERT_TRUE(preview) << preview.error().message;
  const Json planned = std::get<StepOutput::Output>(preview->result).value;
  EXPECT_EQ(planned["dryRun"], true);
  EXPECT_EQ(planned["count"], 7);
  // The preview already counts the clash between the two scans in the path, while the name is
  // still the sender's. It creates no folder.
  EXPECT_EQ(planned["files"][6]["path"], (home() / "Saved" / "scan 2.pdf").string());
  EXPECT_EQ(planned["files"][6]["name"], "scan.pdf");
  EXPECT_FALSE(std::filesystem::exists(home() / "Saved"));

  const Json saved = output("mail.action.attachments", Json{{"folder", "~/Saved"}}, email);
  EXPECT_EQ(saved["count"], 7);
  EXPECT_EQ(names_in(home() / "Saved"), every);
  EXPECT_EQ(testing::slurp(home() / "Saved" / "scan 2.pdf"), "two");
  EXPECT_EQ(testing::slurp(home() / "Saved" / "attachment"), "dots");
  // After the real run the name is the one on the disk, and the size is the 3 bytes of "two".
  EXPECT_EQ(saved["files"][6], (Json{{"name", "scan 2.pdf"}, {"path", (home() / "Saved" / "scan 2.pdf").string()},
                                     {"size", 3}}));

  // The pattern is a list separated by commas and ignores case: report.PDF and the two scans match
  // the first part and Invoice-7.png the second, 4 in all. Their names are taken from the run
  // before, so numbered copies are made and the old files keep their contents.
  const Json only =
      output("mail.action.attachments", Json{{"folder", "~/Saved"}, {"pattern", "*.pdf, invoice*"}}, email);
  EXPECT_EQ(only["count"], 4);
  EXPECT_EQ(testing::slurp(home() / "Saved" / "report.PDF"), "r");
  EXPECT_EQ(only["files"][0]["name"], "report 2.PDF");
  EXPECT_EQ(only["files"][1]["name"], "Invoice-7 2.png");
}

// Two ways a sender could steer a write: a subject used in the folder path, and a name that meets
// a link. The subject's slashes become underscores, which leaves one name that begins with a dot,
// and hidden folders are refused.
TEST_F(MailAttachmentsRig, MailCannotChooseTheFolderNorFollowALink) {
  const Json climbing = email_with("../../.config/autostart", {{"run.desktop", "[Desktop Entry]"}});
  auto refused = run("mail.action.attachments", Json{{"folder", "~/Mail/{{subject}}"}}, climbing);
  EXPECT_FALSE(std::filesystem::exists(home() / ".config"));
  // Walks all of the temporary home, so a file written to an unexpected place would show up too.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home())) {
    EXPECT_TRUE(entry.path().string().starts_with((home() / "Mail").string())) << entry.path();
  }
  // The folder a field fills in is one name: hidden here, so refused.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Pipelines don't read or write in hidden folders")) << refused.error().message;

  const std::filesystem::path folder = home() / "Scans";
  std::filesystem::create_directories(folder);
  const std::filesystem::path outside = home() / "outside.txt";
  // The link's target doesn't exist, so writing through the link would create it. The link's name
  // counts as taken all the same, and the file goes in beside it.
  std::filesystem::create_symlink(outside, folder / "scan.pdf");
  const Json scan = email_with("scan", {{"scan.pdf", "scanned"}});
  const Json saved = output("mail.action.attachments", Json{{"folder", folder.string()}}, scan);
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_EQ(saved["files"][0]["name"], "scan 2.pdf");
  EXPECT_EQ(testing::slurp(folder / "scan 2.pdf"), "scanned");
}

// The name of 304 characters is cut in the middle, not at the end: the result fits the 255 bytes
// that file systems commonly allow and keeps its extension.
TEST_F(MailAttachmentsRig, LongNamesAreCutAndTooManyFilesWriteNothing) {
  const std::string long_name = std::string(300, 'n') + ".pdf";
  const Json one = email_with("long", {{long_name, "long"}});
  const Json saved = output("mail.action.attachments", Json{{"folder", "~/Long"}}, one);
  ASSERT_EQ(saved["count"], 1);
  const std::string name = saved["files"][0]["name"];
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.ends_with("nnn.pdf")) << name;
  EXPECT_EQ(testing::slurp(home() / "Long" / name), "long");

  std::vector<std::pair<std::string, std::string>> files;
  // One more than the limit of 100. The count is checked before anything is written, so not even
  // the folder is made.
  for (int i = 0; i < 101; ++i) files.emplace_back(fmt::format("f{}.txt", i), "f");
  const Json many = email_with("many", files);
  auto refused = run("mail.action.attachments", Json{{"folder", "~/Many"}}, many);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "This email has more than 100 attachments to save; Vantrel saves at most 100 from one email.");
  EXPECT_FALSE(refused.error().retryable);
  EXPECT_FALSE(std::filesystem::exists(home() / "Many"));

  // Folder settings that can't be used: one that is blank after trimming, and one that is
  // relative, which has no defined starting point for a pipeline.
  for (const auto& [folder, sentence] :
       {std::pair{"   ", "Choose a folder to save the attachments in."},
        std::pair{"Downloads", "\u201cDownloads\u201d isn't a full folder path (start it with ~/ or /)."}}) {
    auto wrong = run("mail.action.attachments", Json{{"folder", folder}}, one);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, sentence);
  }
}

// A scripted server in place of Dovecot, for answers Dovecot doesn't give.
class MailTriggerScripted : public MailStepsRig {};

TEST_F(MailTriggerScripted, ABusyServerHoldsChecksForAMinuteWithoutARequest) {
  using namespace testing;
  // The login uses up the first two tags, so the command answered here carries A0003.
  ScriptServer server(logged_in({read_line(), send("A0003 NO [UNAVAILABLE] Try later\r\n")}), certificate());
  use(server);
  auto trigger = watch("mail.trigger.new_email", Json{{"folder", "INBOX"}});
  auto first = trigger->check(clock_.now_ms());
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message.starts_with("The mail server asked Vantrel to slow down: ")) << first.error().message;
  ASSERT_EQ(server.received(4).size(), 4u);
  // One second short of the minute; the same message must come back without a new line to the
  // server.
  clock_.advance(59s);
  auto held = trigger->check(clock_.now_ms());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, first.error().message);
  // The minute on the clock also ends the idle session, on the pool's own thread:
  // its logout is the only line that may follow.
  const auto after = server.received(5);
  ASSERT_EQ(after.size(), 5u) << fmt::format("{}", fmt::join(after, " | "));
  EXPECT_EQ(after.back(), "A0004 LOGOUT");
  // Waits 300 ms for a sixth line, which mustn't come.
  EXPECT_EQ(server.received(6, 300ms).size(), 5u) << fmt::format("{}", fmt::join(server.received(), " | "));
  // The first check failed, so no starting position was stored.
  EXPECT_FALSE(host_->memory_get("mail/p/n1/" + account_));
}

// The server answers the fetch with the same line for ever and never finishes it. As it is never
// silent, waiting for silence wouldn't help; the limit on the fetch as a whole has to end the
// check.
TEST_F(MailTriggerScripted, AnEndlessFetchEndsTheCheckWithinItsLimitAndKeepsTheMemory) {
  using namespace testing;
  MailboxOptions options = quick_mailbox_options();
  // Short limits keep the test quick. They belong to the pool, so a new pool is needed, and the
  // host has to be pointed at it.
  options.imap.step = 1s;
  options.imap.fetch = 2s;
  pool_ = std::make_shared<MailboxPool>(service_, clock_, options);
  quick_->slots().mailbox_sender.set(mailbox_sender(pool_));
  ScriptServer server(
      logged_in({read_line(),
                 send("* 2 EXISTS\r\n* OK [UIDVALIDITY 9] ok\r\n* OK [UIDNEXT 3] ok\r\nA0003 OK [READ-WRITE] in\r\n"),
                 read_line(), send("* SEARCH 2\r\nA0004 OK done\r\n"), read_line(),
                 flood("* 2 FETCH (UID 2 FLAGS () RFC822.SIZE 10 INTERNALDATE \"01-Jul-2024 09:00:00 +0000\")\r\n")}),
      certificate());
  use(server);
  // With position 1 and the matching validity 9, UID 2 is new, which leads the check on to the
  // fetch.
  host_->memory_put("mail/p/n1/" + account_, R"({"u":1,"v":9})");
  auto trigger = watch("mail.trigger.new_email", Json{{"folder", "INBOX"}});
  const auto started = std::chrono::steady_clock::now();
  auto checked = trigger->check(clock_.now_ms());
  // Ten times the fetch limit, which leaves room for a slow machine and still tells an end from a
  // hang.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "The mail server stopped answering.");
  // The position stays at 1, so the email that couldn't be fetched is found again by the next
  // check.
  EXPECT_EQ(host_->memory_get("mail/p/n1/" + account_), R"({"u":1,"v":9})");
}

}  // namespace
}  // namespace vantrel
