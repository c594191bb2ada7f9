/*
 * Passes an outgoing email through confirm_send with a fake host and checks which decision comes
 * back: finish without sending, send, rejected or expired. The fixture holds one email, the
 * preview expected for it and one host. The host's answer has to be set before gate runs, and its
 * recorded approvals add up within a test, so a test that counts them in a loop clears them first.
 * A separate test covers what surrounds the gate: the settings it adds to a schema, the documented
 * output fields and the check of To.
 */
#include "pipelines/nodes/mail/send_confirm.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_pipeline_host.hpp"

namespace vantrel::nodes {
namespace {

class SendGate : public ::testing::Test {
 protected:
  // Builds a new context on each call around the same host. The run, node and pipeline names are
  // compared later with those in the approval request.
  RunContext context(bool dry_run = false) {
    RunContext c;
    c.host = host_;
    c.node_id = "send";
    c.run_id = "r7";
    c.pipeline_id = "p1";
    c.pipeline_name = "Invoices";
    c.dry_run = dry_run;
    return c;
  }
  SendDecision gate(const Json& settings, bool dry_run = false) {
    return confirm_send(context(dry_run), settings, "Send this reply?", email_);
  }

  std::shared_ptr<testing::FakePipelineHost> host_ = std::make_shared<testing::FakePipelineHost>();
  // The empty subject and unset bcc show that the preview still lists both, as empty strings. The
  // sender, threading and automatic_reply members are not part of the preview.
  OutgoingEmail email_{.to = "a@x.io", .cc = "c@x.io", .subject = "", .body = "Hi", .in_reply_to = "<m@x.io>",
                       .references = "<r@x.io>", .from = "me@x.io", .automatic_reply = true};
  Json preview_ = {{"to", "a@x.io"}, {"cc", "c@x.io"}, {"bcc", ""}, {"subject", ""}, {"body", "Hi"}};
};

TEST_F(SendGate, TestRunsAndPracticeFinishWithoutAsking) {
  struct Case {
    Json settings;
    bool dry_run;
    Json output;
  };
  // A test run comes before everything else: with practice also on, the output still says dryRun.
  // Practice in turn comes before confirm, so the third case finishes without a question.
  const std::vector<Case> cases = {
      {{{"practice", false}, {"confirm", true}}, true, {{"dryRun", true}, {"wouldSend", preview_}}},
      {{{"practice", true}, {"confirm", false}}, true, {{"dryRun", true}, {"wouldSend", preview_}}},
      {{{"practice", true}, {"confirm", true}}, false, {{"practice", true}, {"wouldSend", preview_}}},
  };
  for (const auto& c : cases) {
    const auto decision = gate(c.settings, c.dry_run);
    const auto* finish = std::get_if<SendDecision::Finish>(&decision.value);
    ASSERT_NE(finish, nullptr) << c.settings.dump();
    EXPECT_EQ(finish->output, c.output);
  }
  EXPECT_TRUE(host_->approvals.empty());
}

TEST_F(SendGate, ConfirmFalseSendsAtOnce) {
  // Only the boolean true turns practice on. The text "true" doesn't, so this email is sent.
  const auto decision = gate({{"confirm", false}, {"practice", "true"}});
  const auto* send = std::get_if<SendDecision::Send>(&decision.value);
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->email, email_);
  EXPECT_TRUE(host_->approvals.empty());
}

TEST_F(SendGate, AsksAndAppliesOnlyTextEdits) {
  // Only the boolean false skips the question. A missing value, the text "false" and settings that
  // are null all lead to asking.
  for (const Json& settings : {Json::object(), Json{{"confirm", "false"}}, Json{{"confirm", true}}, Json(nullptr)}) {
    host_->approvals.clear();
    // The answer may change to, cc, bcc, subject and body, and only with text: the number 5 leaves
    // cc as it was. from and inReplyTo are ignored even though they are text.
    host_->approval_answer = ApprovalApproved{Json{{"to", "new@x.io"},
                                                   {"cc", 5},
                                                   {"bcc", "b@x.io"},
                                                   {"subject", "Edited"},
                                                   {"body", "New body"},
                                                   {"from", "evil@x.io"},
                                                   {"inReplyTo", "<other@x.io>"}}};
    const auto decision = gate(settings);
    const auto* send = std::get_if<SendDecision::Send>(&decision.value);
    ASSERT_NE(send, nullptr) << settings.dump();
    OutgoingEmail expected = email_;
    expected.to = "new@x.io";
    expected.bcc = "b@x.io";
    expected.subject = "Edited";
    expected.body = "New body";
    EXPECT_EQ(send->email, expected);
    ASSERT_EQ(host_->approvals.size(), 1u);
    const auto& request = host_->approvals[0];
    EXPECT_EQ(request.title, "Send this reply?");
    // The request is made before any edit, so it shows the original address. Nothing follows the
    // colon because the subject is empty.
    EXPECT_EQ(request.message, "To a@x.io: ");
    EXPECT_EQ(request.data, preview_);
    // 86,400 seconds are the 24 hours named in the message for an expired question.
    EXPECT_EQ(request.answer_limit, std::chrono::seconds(86'400));
    EXPECT_TRUE(request.notify);
    EXPECT_EQ(request.run_id, "r7");
    EXPECT_EQ(request.node_id, "send");
    EXPECT_EQ(request.pipeline_name, "Invoices");
  }
  // An approval whose data isn't an object still counts as a yes, and the email goes out
  // unchanged.
  host_->approval_answer = ApprovalApproved{Json("not an object")};
  const auto kept = gate(Json::object());
  EXPECT_EQ(std::get<SendDecision::Send>(kept.value).email, email_);
}

TEST_F(SendGate, DeclinedAndExpired) {
  host_->approval_answer = ApprovalDeclined{};
  // std::get throws when the decision holds another alternative, so a wrong kind of decision fails
  // the test too.
  EXPECT_EQ(std::get<SendDecision::Rejected>(gate(Json::object()).value).message, "You chose not to send it");
  host_->approval_answer = ApprovalNoAnswer{};
  EXPECT_EQ(std::get<SendDecision::Expired>(gate(Json::object()).value).message,
            "No answer within 24 hours; not sent");
}

TEST(SenderSettings, ConfirmSettingsAndToProblems) {
  // The schema already has a confirm setting of type string, to show that the call replaces it.
  // The order list gets confirm and practice after its own entries.
  Json schema = {{"properties", {{"to", {{"type", "string"}}}, {"confirm", {{"type", "string"}}}}},
                 {"order", {"to"}}};
  Json defaults = {{"to", ""}};
  send_confirm_settings(schema, defaults);
  const Json expected_schema = Json::parse(R"J({"order":["to","confirm","practice"],"properties":{
      "confirm":{"title":"Ask me before sending (recommended)","type":"boolean"},
      "practice":{"title":"Practice mode: send nothing","type":"boolean"},"to":{"type":"string"}}})J");
  EXPECT_EQ(schema, expected_schema);
  EXPECT_EQ(defaults, Json::parse(R"({"confirm":true,"practice":false,"to":""})"));
  Json bare = Json::object();
  Json bare_defaults = Json::object();
  send_confirm_settings(bare, bare_defaults);
  // Without an order list none is created; only the properties and defaults are filled in.
  EXPECT_FALSE(bare.contains("order"));
  EXPECT_EQ(bare["properties"].size(), 2u);
  EXPECT_EQ(bare_defaults, Json::parse(R"({"confirm":true,"practice":false})"));

  // The caller's own fields follow the four shared ones, so messageId lands at index 4.
  const auto docs = sent_output_docs({FieldDoc{.name = "messageId", .about = "Its Message-ID", .example = "<a@x.io>"}});
  ASSERT_EQ(docs.size(), 5u);
  EXPECT_EQ(docs[0].name, "sent");
  EXPECT_EQ(docs[0].kind, FieldKind::yesNo);
  EXPECT_TRUE(docs[2].may_be_empty);
  EXPECT_EQ(docs[3].example, "Re: Invoice for October");
  EXPECT_EQ(docs[4].name, "messageId");

  // Only emptiness is checked, not the form of the address, so "not an address" passes. A number
  // counts as empty, and so does white space, including the ideographic space U+3000.
  const std::vector<std::pair<Json, bool>> cases = {
      {Json::object(), true}, {{{"to", "   "}}, true}, {{{"to", 5}}, true}, {{{"to", "\u3000\n"}}, true},
      {{{"to", "not an address"}}, false}};
  for (const auto& [settings, empty] : cases) {
    EXPECT_EQ(to_setting_problems(settings), empty ? std::vector<std::string>{"To is empty"} : std::vector<std::string>{})
        << settings.dump();
  }
}

}  // namespace
}  // namespace vantrel::nodes
