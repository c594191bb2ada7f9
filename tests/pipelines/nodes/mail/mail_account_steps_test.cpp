// The email-account kinds as the catalogue lists them, and what their
// triggers and steps ask of the mailbox when its answers are scripted: the
// cases a real Dovecot can't be made to answer (the mail rig tests the rest).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/mailbox/operations.hpp"
#include "pipelines/nodes/mail/mail_attachments.hpp"
#include "pipelines/nodes/mail/mail_kinds.hpp"
#include "pipelines/nodes/mail/mail_trigger.hpp"
#include "pipelines/nodes/mail/mailbox_calls.hpp"
#include "support/ajv.hpp"
#include "support/fake_pipeline_host.hpp"
#include "support/step_context.hpp"

namespace vantrel::nodes {
namespace {

// The id has to be one the catalogue lists, because the result is dereferenced; the expectation
// puts the id into the failure text.
const NodeSpec& mail_kind(std::string_view type_id) {
  const NodeSpec* kind = node_catalogue()->find(type_id);
  EXPECT_NE(kind, nullptr) << type_id;
  return *kind;
}

Node node_of(std::string id, std::string type_id, Json config) {
  Node node;
  node.id = std::move(id);
  node.type_id = std::move(type_id);
  node.config = std::move(config);
  return node;
}

// Picks the mail kinds out of the whole catalogue by their id prefixes and hands each schema,
// paired with its own default settings, to Ajv in one batch. With 22 kinds in all and 11 of them
// fastmail, the other 11 must be the IMAP ones.
TEST(MailAccountKinds, ElevenKindsOfEachFamilyWhoseSchemasAjvCompilesWithTheirDefaults) {
  Json cases = Json::array();
  std::vector<std::string> checked;
  std::size_t fastmail = 0;
  for (const auto& kind : node_catalogue()->types) {
    const bool imap = kind.type_id.starts_with("mail.trigger.") || kind.type_id.starts_with("mail.action.");
    const bool jmap = kind.type_id.starts_with("fastmail.trigger.") || kind.type_id.starts_with("fastmail.action.");
    if (!imap && !jmap) continue;
    fastmail += jmap ? 1 : 0;
    // The case and its id are pushed together, so verdicts[i] below belongs to checked[i].
    cases.push_back({{"schema", kind.config_schema}, {"settings", kind.default_config}});
    checked.push_back(kind.type_id);
  }
  EXPECT_EQ(checked.size(), 22u);
  EXPECT_EQ(fastmail, 11u);
  const std::vector<bool> verdicts = testing::ajv_verdicts(cases);
  // Stops here on a length mismatch, since the loop indexes verdicts by the positions of checked.
  ASSERT_EQ(verdicts.size(), checked.size());
  for (std::size_t i = 0; i < checked.size(); ++i) EXPECT_TRUE(verdicts[i]) << checked[i];
}

// The setting is a text of minutes and the result is in milliseconds: "5" gives 5 * 60 * 1000 =
// 300'000. A padded "05", the number 5, a missing key and the unlisted "1" and "120" all give no
// interval.
TEST(MailAccountKinds, PollIntervalTakesOnlyTheListedTexts) {
  const std::vector<std::pair<Json, std::optional<std::uint64_t>>> cases = {
      {{{"every", "5"}}, 300'000},    {{{"every", "60"}}, 3'600'000}, {{{"every", "2"}}, 120'000},
      {{{"every", "1"}}, std::nullopt}, {{{"every", "05"}}, std::nullopt}, {{{"every", "120"}}, std::nullopt},
      {{{"every", 5}}, std::nullopt},   {Json::object(), std::nullopt},
  };
  for (const auto& [settings, interval] : cases) {
    EXPECT_EQ(mail_trigger_poll_interval(settings), interval) << settings.dump();
  }
  // Compares the function's address, so the cases above hold for the flagged trigger's own
  // interval too.
  EXPECT_EQ(mail_kind("mail.trigger.flagged").poll_interval, &mail_trigger_poll_interval);
}

// The descriptions are looked up by node id among the nodes of a pipeline. A padded folder name is
// trimmed before it is quoted, a blank one reads as INBOX, and an id that no node has gives
// nullopt.
TEST(MailAccountKinds, DescribeNamesTheTrimmedFolderAndTheSendersLimit) {
  const std::vector<Node> nodes = {
      node_of("new", "mail.trigger.new_email", {{"folder", "  Receipts  "}}),
      node_of("flag", "mail.trigger.flagged", {{"folder", "   "}}),
      node_of("move", "mail.action.move", {{"folder", "Done"}}),
      node_of("send", "mail.action.send", Json::object()),
  };
  const std::string trouble = kImapTroubleText;
  const auto described = describe_mail_trigger(nodes, "new");
  ASSERT_TRUE(described);
  EXPECT_TRUE(described->starts_with("It checks \u201cReceipts\u201d for new mail over IMAP; old mail moved into"))
      << *described;
  EXPECT_TRUE(described->ends_with("; reading never marks mail as read; " + trouble));
  EXPECT_EQ(describe_mail_trigger(nodes, "flag"),
            "It checks which emails in \u201cINBOX\u201d are flagged, over IMAP; reading never marks mail as read; " +
                trouble);
  EXPECT_EQ(describe_mail_trigger(nodes, "gone"), std::nullopt);

  EXPECT_EQ(describe_mail_action(nodes, "move"), trouble);
  EXPECT_EQ(describe_mail_action(nodes, "send"),
            trouble + "; a refusal that mentions a limit or quota means the provider's daily sending limit was "
                      "reached: it lifts after a day");
  EXPECT_EQ(describe_mail_action(nodes, "gone"), std::nullopt);
}

// Checks what the mailbox actions share (provider, keyword, account link and two inputs), then the
// validation and defaults of single kinds, and last how the flagged trigger differs from the
// new-mail one.
TEST(MailAccountKinds, NineActionsOfTheMailboxWithTheirChecksAndDefaults) {
  std::size_t actions = 0;
  for (const auto& kind : node_catalogue()->types) {
    if (!kind.type_id.starts_with("mail.action.")) continue;
    ++actions;
    EXPECT_EQ(kind.provider, "mail") << kind.type_id;
    EXPECT_EQ(std::count(kind.keywords.begin(), kind.keywords.end(), "imap"), 1) << kind.type_id;
    EXPECT_EQ(kind.links_from, "mail.account") << kind.type_id;
    // An assertion, because the next two lines index the inputs; their order counts as well as
    // their ids.
    ASSERT_EQ(kind.inputs.size(), 2u) << kind.type_id;
    EXPECT_EQ(kind.inputs[0].id, "in");
    EXPECT_EQ(kind.inputs[1].id, "via");
    // Only a state that is set again may be retried after an attempt that acted.
    EXPECT_EQ(kind.repeat_safe, kind.type_id == "mail.action.flag" || kind.type_id == "mail.action.mark_read")
        << kind.type_id;
  }
  EXPECT_EQ(actions, 9u);

  // Spaces alone count as an empty To, for sending and forwarding alike.
  const std::vector<std::string> to_empty = {"To is empty"};
  EXPECT_EQ(mail_kind("mail.action.send").validate(Json{{"to", "   "}}), to_empty);
  EXPECT_EQ(mail_kind("mail.action.forward").validate(Json{{"to", "   "}}), to_empty);
  EXPECT_EQ(mail_kind("mail.action.move").validate(Json{{"folder", ""}}),
            std::vector<std::string>{"Move to folder is empty"});
  // A reply has no check of its settings at all: the pointer is null, so a caller has to test it
  // before calling.
  EXPECT_EQ(mail_kind("mail.action.reply").validate, nullptr);

  // The default target is the special-use name \Trash, not the name of a folder.
  EXPECT_EQ(mail_kind("mail.action.move").default_config["folder"], "\\Trash");
  EXPECT_EQ(mail_kind("mail.action.attachments").default_config["folder"], "~/Downloads");
  EXPECT_EQ(mail_kind("mail.action.attachments").default_config["pattern"], "");
  EXPECT_EQ(mail_kind("mail.action.draft").default_config["mode"], "reply");
  EXPECT_EQ(mail_kind("mail.action.draft").default_config["body"], "{{reply}}");

  const NodeSpec& flagged = mail_kind("mail.trigger.flagged");
  const NodeSpec& fresh = mail_kind("mail.trigger.new_email");
  EXPECT_FALSE(flagged.config_schema["properties"].contains("unreadOnly"));
  EXPECT_FALSE(flagged.default_config.contains("unreadOnly"));
  // The flagged trigger's defaults must equal the new-mail ones with unreadOnly taken out, so a
  // default added to one trigger has to be added to the other.
  Json without = fresh.default_config;
  without.erase("unreadOnly");
  EXPECT_EQ(flagged.default_config, without);
  EXPECT_EQ(flagged.output_fields.size(), 30u);
}

// A value from an email may fill in part of a folder path, so it must stay a single name. Slashes,
// backslashes, NUL and line breaks become underscores. Dots inside a longer name stay, as they
// can't climb without a separator, but a value that is just "." or ".." becomes "_". The NUL case
// passes its length of 5, since a plain literal would end at the NUL.
TEST(MailAccountKinds, FieldTextInTheAttachmentFolderCannotClimbOrAddFolders) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../../.config/autostart", ".._.._.config_autostart"},
      {"..", "_"},
      {".", "_"},
      {"a\\b", "a_b"},
      {std::string("x\0y\nz", 5), "x_y_z"},
      {"Invoices 2026", "Invoices 2026"},
  };
  for (const auto& [value, cleaned] : cases) EXPECT_EQ(folder_field_text(value), cleaned) << value;
}

// Mailbox answers as the service writes them.
Json folder_answer(std::uint32_t validity, std::uint32_t next, std::vector<std::uint32_t> uids = {},
                   std::optional<std::uint64_t> modseq = std::nullopt) {
  mailbox::NewMailReply reply;
  reply.uid_validity = validity;
  reply.uid_next = next;
  // Has to be read before the list is moved away on the next line.
  reply.exists = static_cast<std::uint32_t>(uids.size());
  reply.uids = std::move(uids);
  reply.highest_modseq = modseq;
  return mailbox_reply_json(std::move(reply));
}

// Runs the real triggers and steps against a fake host. Tests queue the mailbox's answers
// beforehand, in the order the code will ask for them, then read back the requests and the memory
// that the host recorded.
class MailAccountScripted : public ::testing::Test {
 protected:
  // The context's "p1/n1" and "acct" are what the memory key is built from, so key_ below has to
  // change with them.
  std::unique_ptr<NodeTrigger> trigger(std::string_view type_id) {
    return mail_kind(type_id).make_trigger(Json{{"folder", "INBOX"}}, TriggerContext{"p1/n1", "acct", host_});
  }
  void answer(Json reply) { host_->mail_replies.emplace_back(std::move(reply)); }
  // Failures go into the same queue as answers, which lets a test place one at an exact point in
  // the exchange.
  void fail(MailFailure failure) { host_->mail_replies.emplace_back(std::unexpected(std::move(failure))); }
  // The requests' kinds in the order they were made. One without a kind shows as an empty text, so
  // it still spoils a comparison.
  std::vector<std::string> kinds_asked() const {
    std::vector<std::string> kinds;
    for (const auto& [account, request] : host_->mail_requests) kinds.push_back(request.value("kind", ""));
    return kinds;
  }
  RunContext context(bool dry_run = false) { return testing::step_context(host_, "acct", dry_run); }

  std::shared_ptr<testing::FakePipelineHost> host_ = std::make_shared<testing::FakePipelineHost>();
  const std::string key_ = "mail/p1/n1/acct";
};

// After a 429 the trigger repeats the same error from its own state until a full minute has
// passed, and then asks again.
TEST_F(MailAccountScripted, ASlowDownHoldsEveryCheckForAMinuteWithoutAsking) {
  auto watch = trigger("mail.trigger.new_email");
  fail(MailFailure{"The mail server is busy: [UNAVAILABLE] Try later", true, 429, std::nullopt, false});
  const std::uint64_t start = 1'790'000'000'000;
  const std::string held = "The mail server asked Vantrel to slow down: The mail server is busy: [UNAVAILABLE] Try later";
  auto first = watch->check(start);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, held);
  // One millisecond short of the minute. The request count stays at 1, which shows that this error
  // didn't come from the mailbox.
  auto again = watch->check(start + 59'999);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, held);
  EXPECT_EQ(host_->mail_requests.size(), 1u);

  // The next UID is 4, so the position kept is 4 - 1 = 3. A successful check also clears the wait.
  answer(folder_answer(7, 4));
  ASSERT_TRUE(watch->check(start + 60'000));
  EXPECT_EQ(host_->mail_requests.size(), 2u);
  EXPECT_EQ(host_->memory[key_], R"({"u":3,"v":7})");
  EXPECT_EQ(watch->wait_until(), std::nullopt);
}

// A stored position that is negative, fractional or a text is read as 0, so the search starts from
// the beginning of the folder instead of failing.
TEST_F(MailAccountScripted, OnlyNonNegativeWholeNumbersAreTakenFromTheMemory) {
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {R"({"v":7,"u":9})", 9}, {R"({"v":7,"u":-3})", 0}, {R"({"v":7,"u":2.5})", 0}, {R"({"v":7,"u":"9"})", 0}};
  for (const auto& [memory, since] : cases) {
    // The host is shared by the cases; without this, index 0 below would still be the first case's
    // request.
    host_->mail_requests.clear();
    host_->memory[key_] = memory;
    answer(folder_answer(7, 10));
    auto watch = trigger("mail.trigger.new_email");
    auto found = watch->check(1'790'000'000'000);
    ASSERT_TRUE(found) << memory;
    EXPECT_TRUE(found->empty());
    ASSERT_EQ(host_->mail_requests.size(), 1u);
    EXPECT_EQ(host_->mail_requests[0].second["sinceUid"], since) << memory;
  }
  // A UIDVALIDITY that is not a whole number is a rebuilt folder.
  host_->memory[key_] = R"({"v":7.0,"u":9})";
  // The position is again the next UID less one, 10 - 1 = 9, the same number as before, so it is
  // the rebuilt mark that shows the folder was started anew.
  answer(folder_answer(7, 10));
  ASSERT_TRUE(trigger("mail.trigger.new_email")->check(1'790'000'000'000));
  EXPECT_EQ(host_->memory[key_], R"({"rebuilt":true,"u":9,"v":7})");
}

// The memory holds modseq 40 and the folder still reports 40, so no flag can have changed since.
// The trigger stops after its first request and has nothing to write.
TEST_F(MailAccountScripted, AnUnchangedHighestModseqMeansNoSearch) {
  host_->memory[key_] = R"({"f":[3],"m":40,"v":7})";
  answer(folder_answer(7, 10, {}, 40));
  auto found = trigger("mail.trigger.flagged")->check(1'790'000'000'000);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(kinds_asked(), std::vector<std::string>{"newMail"});
  EXPECT_TRUE(host_->memory_writes.empty());
}

// UID 2 is past the remembered 1, so the check goes on to ask for the address and the email. The
// last answer has no messages in it. As the memory isn't written, the next check will come upon
// UID 2 again.
TEST_F(MailAccountScripted, AnAnswerOfAnotherShapeFailsTheCheckAndKeepsTheMemory) {
  host_->memory[key_] = R"({"u":1,"v":7})";
  answer(folder_answer(7, 3, {2}));
  answer(Json{{"address", "me@vantrel.test"}});
  answer(Json{{"done", true}});  // to a fetch
  auto found = trigger("mail.trigger.new_email")->check(1'790'000'000'000);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, kMailUnexpectedAnswer);
  EXPECT_EQ(kinds_asked(), (std::vector<std::string>{"newMail", "address", "fetch"}));
  EXPECT_TRUE(host_->memory_writes.empty());
}

// The send itself succeeds in both cases, because the message has gone out before the search for
// its copy. A failed search turns into a warning in the output, not an error that might lead to a
// second send.
TEST_F(MailAccountScripted, TheSentCopyIsTheServersOrNoneWithTheReason) {
  struct Case {
    std::optional<Json> found;  // none: the search fails
    std::string sent_copy;
  };
  for (const auto& c : {Case{Json{{"uids", {5}}}, "server"}, Case{std::nullopt, "none"}}) {
    host_->mail_requests.clear();
    answer(Json{{"address", "me@vantrel.test"}});
    answer(Json{{"done", true}});
    if (c.found) {
      answer(*c.found);
    } else {
      fail(MailFailure{"The mail server didn't search the folder: NO busy", true, 503, std::nullopt, false});
    }
    RunContext run = context();
    auto sent = mail_kind("mail.action.send").run(run, Json{{"to", "ana@vantrel.test"}, {"confirm", false}},
                                                   Json::object());
    ASSERT_TRUE(sent) << sent.error().message;
    const Json& output = std::get<StepOutput::Output>(sent->result).value;
    EXPECT_EQ(output["sentCopy"], c.sent_copy);
    if (c.found) {
      EXPECT_FALSE(output.contains("warning"));
    } else {
      EXPECT_EQ(output["warning"], "Sent, but no copy in Sent: The mail server didn't search the folder: NO busy");
    }
    // The list ends with the search in both cases: when it fails, no copy is appended, as the
    // server may have kept one.
    EXPECT_EQ(kinds_asked(), (std::vector<std::string>{"address", "send", "search"}));
  }
}

// Envelope recipients are gathered from To, Cc and Bcc in that order and compared without regard
// to case. Of the three spellings of Ana the first stays, so 1 + 1 + 8 = 10 addresses remain.
TEST_F(MailAccountScripted, TheSubmittedTextLeavesOutBccAndEachAddressGoesOnce) {
  std::string bcc;
  for (int i = 0; i < 8; ++i) bcc += fmt::format("Hidden Person {} <hidden{}@vantrel.test>, ", i, i);
  bcc += "ANA@vantrel.test";
  answer(Json{{"address", "me@vantrel.test"}});
  answer(Json{{"done", true}});
  answer(Json{{"uids", {9}}});
  RunContext run = context();
  auto sent = mail_kind("mail.action.send").run(
      run, Json{{"to", "ana@vantrel.test"}, {"cc", "Ana@Vantrel.test, ben@vantrel.test"}, {"bcc", bcc},
                {"subject", "Hi"}, {"confirm", false}},
      Json::object());
  ASSERT_TRUE(sent) << sent.error().message;
  // Request 0 asked for the account's own address; the send is the second one.
  const Json& request = host_->mail_requests.at(1).second;
  std::vector<std::string> expected = {"ana@vantrel.test", "ben@vantrel.test"};
  for (int i = 0; i < 8; ++i) expected.push_back(fmt::format("hidden{}@vantrel.test", i));
  EXPECT_EQ(request["recipients"], Json(expected));
  const auto& bytes = request["message"].get_binary();
  const std::string submitted(bytes.begin(), bytes.end());
  // The + 2 keeps the line break of the last header line, so the searches below match a header in
  // the last place too.
  const std::string header = submitted.substr(0, submitted.find("\r\n\r\n") + 2);
  EXPECT_EQ(header.find("hidden0@"), std::string::npos) << header;
  EXPECT_EQ(ascii_lower(header).find("bcc:"), std::string::npos) << header;
  // The Cc line keeps Ana although the envelope dropped her as a duplicate: the header shows what
  // was typed.
  EXPECT_NE(header.find("Cc: Ana@Vantrel.test, ben@vantrel.test\r\n"), std::string::npos) << header;
  EXPECT_NE(header.find("Message-ID: <"), std::string::npos) << header;
}

// Runs each of the nine actions as a dry run and looks at what was asked of the mailbox: searches,
// folder looks and fetches are allowed, anything else would change it. No answers are queued, so a
// step that looks the email up gets a failure.
TEST_F(MailAccountScripted, TestRunsChangeNothing) {
  const Json email = {{"folder", "INBOX"},  {"uid", 4},       {"uidValidity", 7},
                      {"messageId", "<m@x>"}, {"subject", "Hi"}, {"fromAddress", "ana@vantrel.test"},
                      {"from", "ana@vantrel.test"}};
  const std::vector<std::pair<std::string, Json>> steps = {
      {"mail.action.send", {{"to", "ana@vantrel.test"}, {"confirm", false}}},
      {"mail.action.reply", {{"body", "Thanks"}, {"confirm", false}}},
      {"mail.action.forward", {{"to", "ben@vantrel.test"}, {"confirm", false}}},
      {"mail.action.draft", {{"mode", "reply"}, {"body", "Thanks"}}},
      {"mail.action.move", {{"folder", "Done"}}},
      {"mail.action.archive", Json::object()},
      {"mail.action.flag", {{"flagged", true}}},
      {"mail.action.mark_read", {{"read", true}}},
      {"mail.action.attachments", {{"folder", "/tmp/never-written"}}},
  };
  for (const auto& [type_id, settings] : steps) {
    host_->mail_requests.clear();
    RunContext run = context(true);
    auto outcome = mail_kind(type_id).run(run, settings, email);
    for (const auto& kind : kinds_asked()) {
      EXPECT_TRUE(kind == "search" || kind == "newMail" || kind == "fetch") << type_id << " asked " << kind;
    }
    if (type_id == "mail.action.attachments") continue;  // it fetches, and fails without an answer
    ASSERT_TRUE(outcome) << type_id << ": " << outcome.error().message;
    const Json& output = std::get<StepOutput::Output>(outcome->result).value;
    EXPECT_EQ(output["dryRun"], true) << type_id;
    // These two look for the email even in a dry run. A failed lookup is reported in the output
    // and doesn't fail the run.
    if (type_id == "mail.action.move" || type_id == "mail.action.flag") {
      EXPECT_EQ(output["notLookedUp"], "no scripted answer") << type_id;
    }
  }
}

}  // namespace
}  // namespace vantrel::nodes
