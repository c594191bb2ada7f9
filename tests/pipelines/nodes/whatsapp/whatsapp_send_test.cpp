// Sending from a WhatsApp business number on the fake host: what is checked
// before and after Approvals, the bodies Meta's Cloud API gets, and the output.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/requests.hpp"
#include "pipelines/nodes/whatsapp/whatsapp_send.hpp"
#include "support/fake_pipeline_host.hpp"

namespace vantrel::nodes {
namespace {

using testing::FakePipelineHost;

// Spaces, brackets, hyphens and dots are dropped, while a tab or a letter makes the number
// invalid. Seven and fifteen digits pass, five and sixteen don't. A text without a leading + gets
// the sentence that explains the format, even when it starts with 00; one that has the + gets the
// shorter refusal. Both sentences quote the text as it was typed.
TEST(WhatsappPhoneNumber, NormalisesOrRefuses) {
  struct Case {
    std::string text;
    std::string expected;  // the number, or the sentence
  };
  const std::vector<Case> cases = {
      {"+90 (532) 123-45.67", "+905321234567"},
      {"  +1 202 555 0143  ", "+12025550143"},
      {"0090 532 123 45 67", "Write “0090 532 123 45 67” with + and the country code, such as +90 532 123 45 67."},
      {"", "Write “” with + and the country code, such as +90 532 123 45 67."},
      {"+12345", "“+12345” isn't a phone number."},
      {"+1234567", "+1234567"},
      {"+123456789012345", "+123456789012345"},
      {"+1234567890123456", "“+1234567890123456” isn't a phone number."},
      {"+90532abc4567", "“+90532abc4567” isn't a phone number."},
      {"+90\t5321234567", "“+90\t5321234567” isn't a phone number."},
  };
  for (const auto& c : cases) {
    auto got = whatsapp_phone_number(c.text);
    // The number and the message are both strings, so one column holds either, and a case that
    // passes when it should be refused shows up as a mismatch.
    EXPECT_EQ(got ? *got : got.error(), c.expected) << c.text;
  }
}

TEST(WhatsappLanguageCode, TakesWhatWhatsappManagerShows) {
  for (std::string ok : {"en_US", "tr", " tr ", "pt_BR"}) {
    EXPECT_TRUE(template_language_code(ok).has_value()) << ok;
  }
  // Spaces around the code are removed from the result, not just tolerated.
  EXPECT_EQ(template_language_code(" tr ").value(), "tr");
  // Case and separator both matter: "EN" and "Tr" fail on their capitals, "en-US" on its hyphen
  // and "e_" on its missing parts.
  for (std::string bad : {"EN", "en-US", "e_", "abcdefgh", "", "Tr"}) {
    EXPECT_FALSE(template_language_code(bad).has_value()) << bad;
  }
  EXPECT_EQ(template_language_code("EN").error(),
            "“EN” isn't a template language code. Use the one WhatsApp Manager shows, such as en_US or tr.");
}

// Values come one to a line; blank lines are skipped and the rest trimmed, with \r\n read as a
// line end too. If each line has the form name=value, the parameters are named. A single line
// without a name makes them all positional, and "code=A1" is then sent whole as text. "Code" and
// "1st" aren't taken as names, because of the capital and the leading digit.
TEST(WhatsappTemplateParameters, NamedOnlyWhenEveryLineIsNamed) {
  struct Case {
    std::string values;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"x\n\n  12 May  ", Json::array({{{"type", "text"}, {"text", "x"}}, {{"type", "text"}, {"text", "12 May"}}})},
      {"code=A1\r\ndate= 12 May",
       Json::array({{{"type", "text"}, {"parameter_name", "code"}, {"text", "A1"}},
                    {{"type", "text"}, {"parameter_name", "date"}, {"text", "12 May"}}})},
      {"code=A1\n12 May",
       Json::array({{{"type", "text"}, {"text", "code=A1"}}, {{"type", "text"}, {"text", "12 May"}}})},
      {"Code=A1", Json::array({{{"type", "text"}, {"text", "Code=A1"}}})},
      {"1st=A1", Json::array({{{"type", "text"}, {"text", "1st=A1"}}})},
      {"", Json::array()},
  };
  for (const auto& c : cases) {
    auto got = template_parameters(c.values);
    ASSERT_TRUE(got) << c.values;
    EXPECT_EQ(Json(*got), c.expected) << c.values;
  }
  // One value over the limit of 20. The newline after the last "v" adds no value, since blank
  // lines don't count.
  std::string twenty_one;
  for (int i = 0; i < 21; ++i) twenty_one += "v\n";
  EXPECT_EQ(template_parameters(twenty_one).error(), "A template takes at most 20 values here.");
  const auto long_value = template_parameters(std::string(1500, 'a'));
  // A long value is cut, not refused: 1,500 characters become the first 1,024 with an ellipsis
  // after them.
  EXPECT_EQ(long_value->front()["text"], std::string(1024, 'a') + "…");
}

class WhatsappSendTest : public ::testing::Test {
 protected:
  // Runs the text step when text_kind is true and the template step otherwise. The account is read
  // from the member on each call, so a test can unlink it between two runs.
  std::expected<StepOutput, StepError> run(bool text_kind, Json settings, Json input = Json::object(),
                                           bool dry_run = false) {
    RunContext c;
    c.account = account;
    c.host = host_;
    c.node_id = "n1";
    c.dry_run = dry_run;
    return text_kind ? whatsapp_send_text(c, settings, input) : whatsapp_send_template(c, settings, input);
  }
  // Folds the outcomes into one Json value: an error becomes its message, an output its value, and
  // another kind of result "(stopped)". A test can then compare any of them with a single
  // EXPECT_EQ, and a wrong outcome is readable in the failure.
  static Json output_of(const std::expected<StepOutput, StepError>& out) {
    if (!out) return Json(out.error().message);
    if (auto* value = std::get_if<StepOutput::Output>(&out->result)) return value->value;
    return Json("(stopped)");
  }
  // Queues one successful answer, and has to come before the run that should use it. Its message
  // id and wa_id return in the step's output as messageId and waId.
  void accept() {
    host_->replies.push_back(HttpResponse{{}, std::nullopt,
                                          {{"messaging_product", "whatsapp"},
                                           {"contacts", {{{"input", "+905321234567"}, {"wa_id", "905321234567"}}}},
                                           {"messages", {{{"id", "wamid.HBgM"}}}}}});
  }
  // Both at() and std::get throw, so a request that was never sent or a body that isn't JSON fails
  // the test there.
  Json sent_body(std::size_t i = 0) const { return std::get<JsonBody>(host_->sent.at(i).request.body).value; }

  // One host serves all the runs of a test, so its sent requests and approvals add up across them.
  std::shared_ptr<FakePipelineHost> host_ = std::make_shared<FakePipelineHost>();
  std::optional<std::string> account = "wa-1";
};

TEST_F(WhatsappSendTest, ATemplateGoesOutAsTheUserConfirmedIt) {
  // The approved fields differ from the settings in all four places, which lets the body below
  // prove that the approved ones go out. They are cleaned again after approval: the number loses
  // its spaces, " order_ready " is trimmed, and the values are split into named parameters.
  host_->approval_answer = ApprovalApproved{
      {{"to", "+90 532 123 45 67"}, {"template", " order_ready "}, {"language", "tr"}, {"values", "code=A1\ndate=12 May"}}};
  accept();
  const auto out = run(false, {{"to", "{{phone}}"}, {"template", "hello_world"}, {"language", "en_US"},
                               {"values", "{{name}}"}, {"confirm", true}},
                       {{"phone", "+1 202 555 0143"}, {"name", "Mia"}, {"order", 7}});
  ASSERT_EQ(host_->approvals.size(), 1u);
  EXPECT_EQ(host_->approvals[0].title, "Send this WhatsApp template message? Meta may charge for it.");
  EXPECT_EQ(host_->approvals[0].message, "WhatsApp template “hello_world” to +12025550143");
  // The approval shows the settings already filled in from the input: {{phone}} became "+1 202 555
  // 0143" and was then normalised, and {{name}} became "Mia".
  EXPECT_EQ(host_->approvals[0].data,
            (Json{{"to", "+12025550143"}, {"template", "hello_world"}, {"language", "en_US"}, {"values", "Mia"}}));
  ASSERT_EQ(host_->sent.size(), 1u);
  EXPECT_EQ(host_->sent[0].request.method, "POST");
  // The step leaves @phone in the address. The account's own number takes its place later, on the
  // way out, as the live test's /v25.0/5551234/messages shows.
  EXPECT_EQ(host_->sent[0].request.url, "https://graph.facebook.com/v25.0/@phone/messages");
  EXPECT_EQ(sent_body(), (Json{{"messaging_product", "whatsapp"},
                               {"recipient_type", "individual"},
                               {"to", "+905321234567"},
                               {"type", "template"},
                               {"template",
                                {{"name", "order_ready"},
                                 {"language", {{"code", "tr"}}},
                                 {"components",
                                  {{{"type", "body"},
                                    {"parameters",
                                     {{{"type", "text"}, {"parameter_name", "code"}, {"text", "A1"}},
                                      {{"type", "text"}, {"parameter_name", "date"}, {"text", "12 May"}}}}}}}}}}));
  // The input's keys are kept and "sent" is added beside them. Its number is the approved one,
  // while "phone" still holds what came in.
  EXPECT_EQ(output_of(out), (Json{{"phone", "+1 202 555 0143"},
                                  {"name", "Mia"},
                                  {"order", 7},
                                  {"sent",
                                   {{"to", "+905321234567"},
                                    {"messageId", "wamid.HBgM"},
                                    {"waId", "905321234567"},
                                    {"accepted", true}}}}));
}

TEST_F(WhatsappSendTest, EmptyValuesSendATemplateWithoutComponents) {
  accept();
  const auto out = run(false, {{"to", "+905321234567"}, {"template", "hello_world"}, {"language", "en_US"},
                               {"confirm", false}},
                       nullptr);
  // With no values the components key is left out altogether, not sent as an empty list.
  EXPECT_FALSE(sent_body()["template"].contains("components"));
  EXPECT_EQ(output_of(out)["sent"]["messageId"], "wamid.HBgM");
  // A null input contributes no keys, so "sent" stands alone.
  EXPECT_EQ(output_of(out).size(), 1u);
}

TEST_F(WhatsappSendTest, ChecksComeInTheirOrderAndNothingIsSent) {
  struct Case {
    bool text_kind;
    Json settings;
    bool has_account;
    std::string expected;
  };
  // The first case lacks both a country code and an account and must get the number's sentence, so
  // the number is checked before the account. The last text is too long as written, and is refused
  // without asking for approval even though confirm is on.
  const std::vector<Case> cases = {
      {false, {{"to", "5321234567"}, {"template", "t"}, {"language", "tr"}}, false,
       "Write “5321234567” with + and the country code, such as +90 532 123 45 67."},
      {false, {{"to", "+905321234567"}, {"template", "  "}, {"language", "tr"}}, true, "Name the template to send."},
      {false, {{"to", "+905321234567"}, {"template", "t"}, {"language", "EN"}}, true,
       "“EN” isn't a template language code. Use the one WhatsApp Manager shows, such as en_US or tr."},
      {false, {{"to", "+905321234567"}, {"template", "t"}, {"language", "tr"}}, false,
       "Choose a WhatsApp business number in this step's settings, or link one with Sends as."},
      {true, {{"to", "+905321234567"}, {"text", "   "}}, true, "There's nothing to send: the message is empty."},
      {true, {{"to", "+905321234567"}, {"text", "hi"}}, false,
       "Choose a WhatsApp business number in this step's settings, or link one with Sends as."},
      {true, {{"to", "+905321234567"}, {"text", std::string(4097, 'a')}, {"confirm", true}}, true,
       "WhatsApp takes at most 4,096 characters in one message."},
  };
  for (const auto& c : cases) {
    account = c.has_account ? std::optional<std::string>("wa-1") : std::nullopt;
    const auto out = run(c.text_kind, c.settings);
    ASSERT_FALSE(out) << c.expected;
    EXPECT_EQ(out.error().message, c.expected);
    // The same settings would fail again, so none of these errors may ask for a retry.
    EXPECT_FALSE(out.error().retryable);
  }
  // Checked once after the loop: the host is shared, so this covers all the cases together.
  EXPECT_TRUE(host_->sent.empty());
  EXPECT_TRUE(host_->approvals.empty());
}

TEST_F(WhatsappSendTest, TheTextLimitIsCheckedAfterTheGate) {
  const std::string limit(4096, 'a');
  // The text in the settings is short and passes the first check. The approved text has 4,097
  // characters, so only a second check, made after the approval, can stop it.
  host_->approval_answer = ApprovalApproved{{{"to", "+905321234567"}, {"text", limit + "b"}}};
  auto out = run(true, {{"to", "+905321234567"}, {"text", "short"}, {"confirm", true}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "WhatsApp takes at most 4,096 characters in one message.");
  // One approval was asked for and still nothing was sent, which places the refusal after the
  // gate.
  EXPECT_EQ(host_->approvals.size(), 1u);
  EXPECT_TRUE(host_->sent.empty());

  // Practice mode doesn't show a text that couldn't be sent as it stands.
  out = run(true, {{"to", "+905321234567"}, {"text", limit + "b"}, {"practice", true}});
  EXPECT_EQ(output_of(out), "WhatsApp takes at most 4,096 characters in one message.");
  EXPECT_TRUE(host_->sent.empty());

  // 4,096 characters pass, an emoji counting as one.
  accept();
  // The emoji is four bytes in UTF-8, so this text is 4,099 bytes long but 4,096 characters.
  // Counting bytes would refuse it.
  const std::string emoji_text = std::string(4095, 'a') + "\xF0\x9F\x98\x80";
  out = run(true, {{"to", "+905321234567"}, {"text", emoji_text}, {"confirm", false}, {"preview", true}}, "hello");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(sent_body()["text"], (Json{{"body", emoji_text}, {"preview_url", true}}));
  EXPECT_EQ(sent_body()["type"], "text");
  // A plain string can't take a "sent" key, so it is put under "input" instead.
  EXPECT_EQ(output_of(out)["input"], "hello");
}

// Both answers are queued up front and taken in order: the first run gets the 429, the second the
// 400. Being busy passes, so the first error is retryable and carries the 5,000 from the answer as
// its wait. An invalid parameter would be refused again, so the second is final.
TEST_F(WhatsappSendTest, RetryableOnlyWhenMetaWasBusy) {
  HttpError busy;
  busy.status = 429;
  busy.message = "WhatsApp asked Vantrel to slow down";
  busy.wait = 5000;
  host_->replies.push_back(std::unexpected(busy));
  HttpError refused;
  refused.status = 400;
  refused.message = "WhatsApp said: Invalid parameter";
  host_->replies.push_back(std::unexpected(refused));
  const Json settings = {{"to", "+905321234567"}, {"text", "hi"}, {"confirm", false}};
  auto first = run(true, settings);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().retryable);
  EXPECT_EQ(first.error().wait, 5000u);
  auto second = run(true, settings);
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().retryable);
  EXPECT_EQ(second.error().message, "WhatsApp said: Invalid parameter");
}

}  // namespace
}  // namespace vantrel::nodes
