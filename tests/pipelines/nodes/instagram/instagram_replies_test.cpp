// Answering on Instagram on the fake host: how long messages are split, what
// a refusal says, and what goes out after Approvals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/nodes/instagram/instagram_replies.hpp"
#include "support/fake_pipeline_host.hpp"

namespace vantrel::nodes {
namespace {

using testing::FakePipelineHost;

HttpAnswer ig_sent(std::string id) { return HttpResponse{{}, std::nullopt, {{"recipient_id", "1"}, {"message_id", id}}}; }

// Sizes are in bytes and include the line break or space a part was cut at, which stays at the end
// of that part. The sizes therefore add up to the size of the text.
std::vector<std::size_t> part_sizes(const std::string& text) {
  std::vector<std::size_t> sizes;
  for (const auto& part : split_instagram_message(text)) sizes.push_back(part.size());
  return sizes;
}

TEST(InstagramSplit, CutsAtALateLineBreakOrSpaceAndNeverInsideACharacter) {
  std::string seven_hundred(2500, 'a');
  // The break at index 700 ends the first part after 701 bytes. The 1799 left have no break, so
  // they are cut at 1000, leaving 799.
  seven_hundred[700] = '\n';
  EXPECT_EQ(part_sizes(seven_hundred), (std::vector<std::size_t>{701, 1000, 799}));

  std::string wide;
  while (wide.size() < 1500) wide += "\xC3\xA9";  // two bytes each
  const auto parts = split_instagram_message(wide);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].size(), 1000u);
  EXPECT_EQ(parts[1].size(), 500u);

  // One single byte in front shifts each two-byte character to an odd offset. A cut at 1000 would
  // fall inside one, so the first part ends a byte earlier, at 999.
  std::string odd(1, 'a');
  while (odd.size() < 1500) odd += "\xC3\xA9";
  for (const auto& part : split_instagram_message(odd)) EXPECT_TRUE(is_valid_utf8(part));
  EXPECT_EQ(split_instagram_message(odd)[0].size(), 999u);

  std::string early_break(1200, 'a');
  // A line break at 400 lies in the first half of the 1000 bytes and loses to the space at 900,
  // which gives a fuller part: 901 bytes, then 299.
  early_break[400] = '\n';
  early_break[900] = ' ';
  EXPECT_EQ(part_sizes(early_break), (std::vector<std::size_t>{901, 299}));

  // A space in the first half still beats cutting a word.
  std::string early_space(1100, 'a');
  early_space[99] = ' ';
  EXPECT_EQ(part_sizes(early_space), (std::vector<std::size_t>{100, 1000}));

  // An empty text gives one empty part, not an empty list, so there is always a first part to look
  // at here.
  EXPECT_EQ(part_sizes(""), (std::vector<std::size_t>{0}));
  EXPECT_EQ(part_sizes(std::string(1000, 'a')), (std::vector<std::size_t>{1000}));
}

TEST(InstagramStepError, TheReplyWindowHasItsOwnSentence) {
  struct Case {
    std::string message;
    Json body;
    std::uint16_t status;
    std::string expected;
    bool retryable;
  };
  // The window sentence is chosen either by the wording, in any case and without a body, or by
  // code 10 together with the subcode. Code 10 alone keeps its own message. Of these four only the
  // 503 may be tried again.
  const std::vector<Case> cases = {
      {"This message is sent OUTSIDE OF ALLOWED WINDOW.", nullptr, 400, kInstagramWindowClosed, false},
      {"The reply window has closed", {{"error", {{"code", 10}, {"error_subcode", 2534022}, {"fbtrace_id", "A"}}}}, 400,
       kInstagramWindowClosed, false},
      {"Permission denied", {{"error", {{"code", 10}}}}, 403, "Permission denied", false},
      {"Instagram is busy", nullptr, 503, "Instagram is busy", true},
  };
  for (const auto& c : cases) {
    HttpError error;
    error.message = c.message;
    error.body = c.body;
    error.status = c.status;
    const StepError got = instagram_step_error(error);
    EXPECT_EQ(got.message, c.expected) << c.message;
    EXPECT_EQ(got.retryable, c.retryable) << c.message;
  }
}

// Queues approval answers and Instagram's replies on the fake host, runs one of the reply steps,
// and then looks at what was asked for and sent. The three steps share one signature, so run()
// takes them as function pointers. The host records requests and approvals for the whole test,
// which is why counts after a second run include those of the first.
class InstagramReplyTest : public ::testing::Test {
 protected:
  using Run = std::expected<StepOutput, StepError> (*)(RunContext&, const Json&, const Json&);
  std::expected<StepOutput, StepError> run(Run operation, Json settings, Json input) {
    RunContext c;
    c.account = "ig-1";
    c.host = host_;
    c.node_id = "n1";
    return operation(c, settings, input);
  }
  // Turns each outcome into one Json value, an error becoming its message as a string, so a test
  // can compare a failure and a success in the same way.
  static Json ig_output(const std::expected<StepOutput, StepError>& out) {
    if (!out) return Json(out.error().message);
    if (auto* value = std::get_if<StepOutput::Output>(&out->result)) return value->value;
    return Json("(stopped)");
  }
  // Throws when there is no request at i or its body isn't JSON, which fails the test instead of
  // comparing with something empty.
  Json body_of(std::size_t i) const { return std::get<JsonBody>(host_->sent.at(i).request.body).value; }

  std::shared_ptr<FakePipelineHost> host_ = std::make_shared<FakePipelineHost>();
  const Json message_ = {{"from", "17841400000000001"}, {"fromName", "@blue.kite"}, {"conversationId", "t_1"}};
};

TEST_F(InstagramReplyTest, AReplyGoesToTheWriterAsTheUserEditedIt) {
  host_->approval_answer = ApprovalApproved{{{"to", "@blue.kite"}, {"text", "Yes, we ship to Spain!"}}};
  host_->replies.push_back(ig_sent("m_1"));
  // The record supplies both the text for {{reply}} and, since "to" is only blanks, the person to
  // answer.
  Json input = message_;
  input["reply"] = "Sure";
  const auto out = run(instagram_reply_run, {{"text", "{{reply}}"}, {"to", "  "}}, input);
  ASSERT_EQ(host_->approvals.size(), 1u);
  EXPECT_EQ(host_->approvals[0].title, "Send this Instagram message?");
  EXPECT_EQ(host_->approvals[0].message, "Instagram message to @blue.kite: “Sure”");
  EXPECT_EQ(host_->sent[0].request.url, "https://graph.instagram.com/v25.0/me/messages");
  // The text is the one from the approval, not "Sure". The recipient is the numeric id in the
  // record's "from", while people are shown the name "@blue.kite".
  EXPECT_EQ(body_of(0), (Json{{"recipient", {{"id", "17841400000000001"}}},
                              {"message", {{"text", "Yes, we ship to Spain!"}}}}));
  EXPECT_EQ(ig_output(out)["sent"], (Json{{"messageIds", {"m_1"}},
                                          {"parts", 1},
                                          {"to", "@blue.kite"},
                                          {"text", "Yes, we ship to Spain!"}}));
}

TEST_F(InstagramReplyTest, ARefusedLaterPartIsNotTriedAgain) {
  // 2500 bytes without a break make three parts of 1000, 1000 and 500. The first is accepted and
  // the second refused.
  std::string text(2500, 'a');
  host_->approval_answer = ApprovalApproved{{{"text", text}}};
  host_->replies.push_back(ig_sent("m_1"));
  HttpError refused;
  refused.status = 500;
  refused.message = "Instagram had a problem";
  host_->replies.push_back(std::unexpected(refused));
  const auto out = run(instagram_reply_run, {{"text", text}}, message_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Instagram had a problem The first 1 of 3 parts were sent.");
  // Trying the step again would send the first part a second time, so this failure is final
  // although the status is 500. The message says how far it got.
  EXPECT_FALSE(out.error().retryable);
  // Sending stops at the refused part; the third is never tried.
  EXPECT_EQ(host_->sent.size(), 2u);
}

TEST_F(InstagramReplyTest, APrivateReplyIsOneMessageOfAtMost1000Bytes) {
  // A name that is only an at sign counts as no name, so the approval says "the commenter"
  // instead.
  const Json comment = {{"commentId", "17890000000000001"}, {"fromName", "@"}};
  // Too long as written: nobody is asked to approve what can't go out.
  EXPECT_EQ(ig_output(run(instagram_private_reply_run, {{"text", std::string(1001, 'a')}}, comment)),
            kInstagramPrivateTooLong);
  EXPECT_TRUE(host_->approvals.empty());

  // The text as written is short enough, so approval is asked for. The length has to be tested
  // again afterwards, because the user can make the text longer there.
  host_->approval_answer = ApprovalApproved{{{"text", std::string(1001, 'a')}}};
  auto out = run(instagram_private_reply_run, {{"text", "x"}}, comment);
  EXPECT_EQ(ig_output(out), kInstagramPrivateTooLong);
  EXPECT_TRUE(host_->sent.empty());
  EXPECT_EQ(host_->approvals[0].message, "Instagram message to the commenter: “x”");

  // Exactly 1000 bytes is still allowed.
  host_->approval_answer = ApprovalApproved{{{"text", std::string(1000, 'a')}}};
  host_->replies.push_back(ig_sent("m_2"));
  out = run(instagram_private_reply_run, {{"text", "x"}}, comment);
  ASSERT_TRUE(out) << out.error().message;
  // A private reply is addressed by the comment's id, where an ordinary message uses the person's
  // id.
  EXPECT_EQ(body_of(0)["recipient"], (Json{{"comment_id", "17890000000000001"}}));
}

TEST_F(InstagramReplyTest, APublicReplyLinksThePostAndIsNeverCut) {
  const Json comment = {{"commentId", "17890000000000001"},
                        {"fromName", "@blue.kite"},
                        {"postUrl", "https://WWW.instagram.com/p/C0ffee/"}};
  const std::string longest(2200, 'a');
  host_->approval_answer = ApprovalApproved{{{"comment", "17890000000000001"}, {"text", longest}}};
  host_->replies.push_back(HttpResponse{{}, std::nullopt, {{"id", "17890000000000002"}}});
  const auto out = run(instagram_reply_comment_run, {{"text", "Thanks!"}}, comment);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(host_->approvals[0].title, "Post this reply on Instagram? Everyone who sees the post can read it.");
  ASSERT_TRUE(host_->approvals[0].link);
  // The link is a function called with a Json value, and the host name comes out in lower case.
  EXPECT_EQ((*host_->approvals[0].link)(Json()), "https://www.instagram.com/p/C0ffee/");
  EXPECT_EQ(host_->sent[0].request.url, "https://graph.instagram.com/v25.0/17890000000000001/replies");
  // The reply's text travels as a query parameter, not in a JSON body, and arrives whole at 2200
  // characters.
  EXPECT_EQ(host_->sent[0].request.query.at(0).second, longest);
  EXPECT_EQ(ig_output(out)["replied"], (Json{{"commentId", "17890000000000002"}, {"text", longest}}));

  // Past the limit, as written or as edited in Approvals: a sentence, nothing cut or sent.
  EXPECT_EQ(ig_output(run(instagram_reply_comment_run, {{"text", std::string(3000, 'a')}}, comment)),
            "Instagram takes at most 2,200 characters in a public reply; this is 3000.");
  // Still the one approval from the first run: a text too long as written is refused before anyone
  // is asked.
  EXPECT_EQ(host_->approvals.size(), 1u);
  // "é" takes two bytes but counts as one character, so the sentence says 2201 and not 2202.
  host_->approval_answer = ApprovalApproved{{{"comment", "17890000000000001"}, {"text", longest + "é"}}};
  EXPECT_EQ(ig_output(run(instagram_reply_comment_run, {{"text", "Thanks!"}}, comment)),
            "Instagram takes at most 2,200 characters in a public reply; this is 2201.");
  EXPECT_EQ(host_->sent.size(), 1u);
}

TEST_F(InstagramReplyTest, FailuresBeforeAnythingIsSent) {
  struct Case {
    Run operation;
    Json settings;
    Json input;
    std::string expected;
  };
  // A numeric "from" is accepted as a recipient, so that case gets as far as the empty text. A
  // "from" doesn't stand in for a missing comment id. "../x" is refused as a comment id, since the
  // id becomes part of the request path.
  const std::vector<Case> cases = {
      {instagram_reply_run, {{"text", "hi"}}, Json::object(), kInstagramNoRecipient},
      {instagram_reply_run, {{"text", "  "}}, {{"from", 1784}}, kInstagramEmptyMessage},
      {instagram_private_reply_run, {{"text", "hi"}}, {{"from", "1"}}, kInstagramNoComment},
      {instagram_reply_comment_run, {{"text", "hi"}, {"comment", "../x"}}, Json::object(), kInstagramNoComment},
      {instagram_reply_comment_run, {{"text", " "}}, {{"commentId", "1"}}, kInstagramEmptyReply},
  };
  for (const auto& c : cases) EXPECT_EQ(ig_output(run(c.operation, c.settings, c.input)), c.expected);
  EXPECT_TRUE(host_->sent.empty());
  EXPECT_TRUE(host_->approvals.empty());
}

}  // namespace
}  // namespace vantrel::nodes
