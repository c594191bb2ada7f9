/*
 * Tests the Telegram send and notify steps with a fake host that hands out queued replies and
 * records requests and approvals. Settings pass through template filling, recipient reading, the
 * approval or practice gate and text splitting before a request goes out, and the tests check each
 * stage by what the host recorded. The helpers that read recipients and split text, and the
 * settings validators, are also tested directly.
 */
#include "pipelines/nodes/telegram/telegram_send.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/kinds/confirm.hpp"
#include "support/fake_pipeline_host.hpp"

namespace vantrel::nodes {
namespace {

HttpAnswer tg_sent_message(int id) {
  HttpResponse response;
  response.json = {{"ok", true}, {"result", {{"message_id", id}}}};
  return response;
}

// Builds the error side of an answer, as the host returns it when the service refuses a request.
HttpAnswer tg_refused(std::uint16_t status, std::string message) {
  HttpError error;
  error.status = status;
  error.message = std::move(message);
  return std::unexpected(std::move(error));
}

class TelegramSendTest : public ::testing::Test {
 protected:
  TelegramSendTest() {
    context_.account = "bot";
    context_.host = host_;
    context_.attempt_ms = 1'700'000'000'000;
  }
  // Queues replies with message ids from 100 up, five unless told otherwise, then runs the step.
  // Unused replies stay queued, so a test that depends on exact ids must clear them first.
  std::expected<StepOutput, StepError> send(Json settings, Json input = nullptr, int replies = 5) {
    for (int i = 0; i < replies; ++i) host_->replies.push_back(tg_sent_message(100 + i));
    return telegram_send_run(context_, settings, input);
  }
  Json body(std::size_t i) const { return std::get<JsonBody>(host_->sent.at(i).request.body).value; }
  // Needs a successful step that ended in Output. Check the result first, since a declined step
  // holds Rejected and std::get would throw.
  static Json output(const std::expected<StepOutput, StepError>& got) {
    return std::get<StepOutput::Output>(got->result).value;
  }

  std::shared_ptr<testing::FakePipelineHost> host_ = std::make_shared<testing::FakePipelineHost>();
  RunContext context_;
};

TEST(TelegramRecipient, ReadsMeChatIdsAndChannelNames) {
  // Blank text means the bot's own chat, and "me" is read without regard to case or outer spaces.
  // Signed digits become a number, not text. A hyphen in a channel name is refused, and so is the
  // 20-digit number, which doesn't fit in 64 bits.
  const struct {
    const char* text;
    std::optional<Json> recipient;
  } cases[] = {
      {"", Json("me")},           {" ME ", Json("me")},        {"+12345", Json(12345)},
      {"-100123", Json(-100123)}, {"@my_channel", Json("@my_channel")},
      {"@my-channel", std::nullopt}, {"@", std::nullopt},     {"me2", std::nullopt},
      {"12 34", std::nullopt},    {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = read_telegram_recipient(c.text);
    if (c.recipient) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.recipient);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), step_problem(kTelegramBadRecipient));
    }
  }
  EXPECT_EQ(telegram_recipient_words("me"), "you");
  EXPECT_EQ(telegram_recipient_words(12345), "chat 12345");
  EXPECT_EQ(telegram_recipient_words("@news"), "@news");
  EXPECT_EQ(telegram_channel_link({{"to", "@news_1"}}), "https://t.me/news_1");
  EXPECT_EQ(telegram_channel_link({{"to", "me"}}), std::nullopt);
}

TEST(TelegramSplit, CutsAtLateLineBreaksOnly) {
  const std::string plain(4100, 'a');
  // Both texts are 5,000 characters long and differ only in where the break sits. After 3,000 it
  // is used and stays with the first piece, giving 3001 and 1999; after 1,000 it would leave the
  // piece too short, so the cut falls at 4096 and 904 remain.
  std::string early = std::string(1000, 'b') + "\n" + std::string(3999, 'c');
  std::string late = std::string(3000, 'd') + "\n" + std::string(1999, 'e');
  const struct {
    const char* name;
    std::string text;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"no breaks", plain, {4096, 4}},
      {"break after 3,000", late, {3001, 1999}},
      {"only break after 1,000", early, {4096, 904}},
      {"exactly the limit", std::string(4096, 'f'), {4096}},
      {"empty", "", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> sizes;
    for (const auto& piece : split_message_text(c.text, 4096)) sizes.push_back(piece.size());
    EXPECT_EQ(sizes, c.sizes);
  }
  // Characters, not bytes.
  const auto pieces = split_message_text("éé\xF0\x9F\x98\x80", 2);
  // The first piece is two characters in four bytes, and the emoji is one character in four bytes.
  // Counting bytes against the limit of 2 would cut inside a character.
  EXPECT_EQ(pieces, (std::vector<std::string>{"éé", "\xF0\x9F\x98\x80"}));
}

TEST_F(TelegramSendTest, LongTextGoesInPiecesWithTheReplyOnTheFirst) {
  const struct {
    const char* reply_to;
    std::optional<int> expected;
  } cases[] = {{"abc", std::nullopt}, {"512", 512}, {"{{messageId}}", 77}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply_to);
    // Each round starts with an empty record and queue, so the ids are 100 and 101 again.
    host_->sent.clear();
    host_->replies.clear();
    auto got = send({{"to", "{{chat}}"}, {"text", std::string(4100, 'x')}, {"confirm", false}, {"replyTo", c.reply_to},
                     {"silent", true}},
                    {{"chat", "-100200"}, {"messageId", 77}});
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(host_->sent.size(), 2u);
    EXPECT_EQ(host_->sent[0].request.url, "https://api.telegram.org/sendMessage");
    // The input holds the chat as text, yet the request must carry it as a number.
    EXPECT_EQ(body(0)["chat_id"], -100200);
    EXPECT_EQ(body(0)["disable_notification"], true);
    EXPECT_EQ(body(0)["link_preview_options"], (Json{{"is_disabled", false}}));
    // 4,100 characters are 4,096 and 4, so the second piece is four letters. Only the first piece
    // carries the reply.
    EXPECT_EQ(body(1)["text"], "xxxx");
    EXPECT_FALSE(body(1).contains("reply_parameters"));
    if (c.expected) {
      EXPECT_EQ(body(0)["reply_parameters"], (Json{{"message_id", *c.expected}, {"allow_sending_without_reply", true}}));
    } else {
      EXPECT_FALSE(body(0).contains("reply_parameters"));
    }
    EXPECT_EQ(output(got)["sent"], (Json{{"messageIds", {100, 101}}, {"parts", 2}, {"text", std::string(4100, 'x')}}));
    // The input's own fields pass through beside "sent", so later steps can still use them.
    EXPECT_EQ(output(got)["chat"], "-100200");
  }
}

TEST_F(TelegramSendTest, NotificationTitleIsBoldInUtf16Units) {
  const struct {
    const char* title;
    const char* text;
    std::string sent;
    std::optional<std::size_t> bold;
  } cases[] = {
      {"Report", "all good", "Report\nall good", 6},
      {"Done \xF0\x9F\x8E\x89", "ok", "Done \xF0\x9F\x8E\x89\nok", 7},
      {"Only title", "  ", "Only title", 10},
      {"", "just text", "just text", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    host_->sent.clear();
    host_->replies = {tg_sent_message(1)};
    auto got = telegram_notify_phone_run(context_, {{"title", c.title}, {"text", c.text}, {"confirm", false}}, nullptr);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(body(0)["chat_id"], "me");
    EXPECT_EQ(body(0)["text"], c.sent);
    if (c.bold) {
      EXPECT_EQ(body(0)["entities"], Json::array({{{"type", "bold"}, {"offset", 0}, {"length", *c.bold}}}));
    } else {
      EXPECT_FALSE(body(0).contains("entities"));
    }
  }
  EXPECT_TRUE(host_->approvals.empty());
}

TEST_F(TelegramSendTest, TheGateDecidesWhatGoes) {
  // Asked by default; the answer's edits are what goes out.
  host_->approval_answer = ApprovalApproved{{{"to", "@news"}, {"text", "edited"}, {"silent", false}}};
  auto edited = send({{"to", "me"}, {"text", "Hello {{name}}"}}, {{"name", "Mia"}});
  ASSERT_TRUE(edited);
  ASSERT_EQ(host_->approvals.size(), 1u);
  EXPECT_EQ(host_->approvals[0].title, "Send a Telegram message?");
  // Templates are filled before the question is asked, so the person sees the final text.
  EXPECT_EQ(host_->approvals[0].message, "Telegram message to you: “Hello Mia”");
  EXPECT_EQ((*host_->approvals[0].link)(host_->approvals[0].data), std::nullopt);
  EXPECT_EQ(body(0)["chat_id"], "@news");
  EXPECT_EQ(body(0)["text"], "edited");

  // An edit to a blank text sends nothing.
  host_->sent.clear();
  // The text is checked again after approval, since an edit can empty a message that was fine when
  // it was asked about.
  host_->approval_answer = ApprovalApproved{{{"to", "me"}, {"text", "  "}, {"silent", false}}};
  auto blank = send({{"to", "me"}, {"text", "Hello"}});
  EXPECT_EQ(blank.error(), step_problem(kTelegramEmptyMessage));
  EXPECT_TRUE(host_->sent.empty());

  // Practice shows what would go.
  auto practice = send({{"to", "12345"}, {"text", "Hi"}, {"practice", true}});
  ASSERT_TRUE(practice);
  EXPECT_EQ(output(practice), (Json{{"practice", true}, {"wouldDo", {{"to", 12345}, {"text", "Hi"}, {"silent", false}}}}));
  EXPECT_TRUE(host_->sent.empty());

  host_->approval_answer = ApprovalDeclined{};
  auto declined = send({{"to", "me"}, {"text", "Hi"}});
  ASSERT_TRUE(declined);
  // Declining is a successful step with a Rejected result, not an error.
  EXPECT_TRUE(std::holds_alternative<StepOutput::Rejected>(declined->result));
  EXPECT_TRUE(host_->sent.empty());
}

TEST_F(TelegramSendTest, APartialSendSaysHowFarItGotAndIsNotRetried) {
  // 9,000 characters make three parts: 4096, 4096 and 808. The first goes out, the second is
  // refused and the third is never tried, which leaves two requests on record.
  host_->replies = {tg_sent_message(1), tg_refused(500, "Telegram said: Internal Server Error")};
  auto got = telegram_send_run(context_, {{"to", "me"}, {"text", std::string(9000, 'z')}, {"confirm", false}}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Telegram said: Internal Server Error The first 1 of 3 parts were sent.");
  // A 500 would normally be retryable, but running the step again would send the first part twice.
  EXPECT_FALSE(got.error().retryable);
  EXPECT_EQ(host_->sent.size(), 2u);

  // Nothing out yet: the service's failure as it is, retryable for a 500.
  host_->sent.clear();
  host_->replies = {tg_refused(500, "Telegram said: Internal Server Error")};
  auto first = telegram_send_run(context_, {{"to", "me"}, {"text", "hi"}, {"confirm", false}}, nullptr);
  EXPECT_EQ(first.error(), (StepError{std::nullopt, "Telegram said: Internal Server Error", true}));
}

TEST_F(TelegramSendTest, ProblemsFoundBeforeSending) {
  EXPECT_EQ(send({{"to", "me2"}, {"text", "x"}}).error(), step_problem(kTelegramBadRecipient));
  // A template with no matching input becomes empty, so the text counts as blank even though the
  // setting isn't.
  EXPECT_EQ(send({{"to", "me"}, {"text", " {{missing}} "}, {"confirm", false}}).error(), step_problem(kTelegramEmptyMessage));
  context_.account.reset();
  EXPECT_EQ(send({{"to", "me"}, {"text", "x"}}).error(), step_problem(kTelegramNoBot));
  EXPECT_TRUE(host_->sent.empty());

  EXPECT_EQ(telegram_send_validate({{"text", "  "}}), std::vector<std::string>{"Write the message"});
  EXPECT_TRUE(telegram_send_validate({{"text", "x"}}).empty());
  // For a notification, a title alone is enough.
  EXPECT_TRUE(dm_me_validate({{"title", "T"}, {"text", ""}}).empty());
  // A text that isn't a string counts as missing, not as the words "5".
  EXPECT_EQ(dm_me_validate({{"title", " "}, {"text", 5}}), std::vector<std::string>{"Write the message"});
  // An "every" of "60" doesn't change the interval, which stays at 20,000.
  EXPECT_EQ(chat_trigger_interval({{"every", "60"}}), 20'000u);
}

}  // namespace
}  // namespace vantrel::nodes
