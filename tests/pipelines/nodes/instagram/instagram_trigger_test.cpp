// The message and comment triggers on the fake host and clock: the first
// check only takes a baseline, later ones open what changed within their
// request budget, and what they keep between checks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/requests.hpp"
#include "pipelines/nodes/instagram/instagram_trigger.hpp"
#include "support/fake_pipeline_host.hpp"

namespace vantrel::nodes {
namespace {

using testing::FakePipelineHost;

// Base time of the checks. A message made by ig_message is dated 11:35, five minutes later, which
// is 1'793'100'900'000 in milliseconds. The new messages and comments in these tests are all dated
// after this time.
constexpr std::uint64_t kIgNow = 1'793'100'600'000;  // 2026-10-27T11:30:00Z
// Both keys end in the step path and account that make() puts in the context, and must change
// along with them.
constexpr char kIgMessagesKey[] = "instagram-messages/p1/n1/ig-1";
constexpr char kIgCommentsKey[] = "instagram-comments/p1/n1/ig-1";

HttpAnswer ig_answer(Json body) { return HttpResponse{{}, std::nullopt, std::move(body)}; }

// Builds the answer to opening a single message. The second attachment has no image, so it must
// leave no entry in the item's list of addresses.
Json ig_message(std::string id, std::string from, std::string username, std::string text) {
  return {{"id", id},
          {"created_time", "2026-10-27T11:35:00+0000"},
          {"from", {{"id", from}, {"username", username}}},
          {"message", text},
          {"attachments", {{"data", {{{"image_data", {{"url", "https://cdn.example/p.jpg"}}}}, {{"other", 1}}}}}}};
}

// Drives a trigger by queueing replies in the order it will ask for them, then reads the requests
// sent and the JSON state left in the host's memory. That state has three parts: when the trigger
// started, the ids already seen, and a mark for each conversation or post holding its last known
// update time or comment count.
class InstagramTriggerTest : public ::testing::Test {
 protected:
  std::unique_ptr<NodeTrigger> make(InstagramKind kind, Json settings = Json::object()) {
    TriggerContext context{"p1/n1", "ig-1", host_};
    return kind == InstagramKind::messages ? make_instagram_message_trigger(settings, context)
                                           : make_instagram_comment_trigger(settings, context);
  }
  // A new trigger object asks for the account's profile first, so this reply has to be queued
  // before the others. The trigger needs the id and name in it to tell the owner's own messages
  // and comments apart. Later checks of the same object don't ask again.
  void profile(Json body = {{"data", {{{"user_id", "99"}, {"username", "harbor"}}}}}) {
    host_->replies.push_back(ig_answer(std::move(body)));
  }
  Json memory(const char* key) const { return Json::parse(host_->memory.at(key)); }
  // Writes the state an earlier check would have left, so that the next one is not a first check
  // and reports what changed.
  void remember(const char* key, Json marks, Json seen = Json::array()) {
    host_->memory[key] = Json{{"started", kIgNow}, {"seen", seen}, {"marks", marks}}.dump();
  }

  std::shared_ptr<FakePipelineHost> host_ = std::make_shared<FakePipelineHost>();
};

TEST_F(InstagramTriggerTest, TheFirstCheckOnlyTakesABaseline) {
  auto trigger = make(InstagramKind::messages);
  profile();
  host_->replies.push_back(ig_answer({{"data", {{{"id", "t_1"}, {"updated_time", "2026-10-27T11:00:00+0000"}}}}}));
  auto items = trigger->check(kIgNow);
  ASSERT_TRUE(items) << items.error().message;
  EXPECT_TRUE(items->empty());
  // Profile and conversation list only: no conversation is opened on the first check. The update
  // time is kept as its mark, so just a later change will open it.
  EXPECT_EQ(host_->sent.size(), 2u);
  EXPECT_EQ(host_->sent[1].request.url, "https://graph.instagram.com/v25.0/me/conversations");
  EXPECT_EQ(memory(kIgMessagesKey), (Json{{"started", kIgNow},
                                          {"seen", Json::array()},
                                          {"marks", {{"t_1", "2026-10-27T11:00:00+0000"}}}}));
}

TEST_F(InstagramTriggerTest, ChangedConversationsGiveMessagesFromOthers) {
  // t_same has the same mark as in the list below and is not opened. The mark of t_1 differs, so
  // it is.
  remember(kIgMessagesKey, {{"t_same", "A"}, {"t_1", "old"}});
  // Blanks, at signs and upper case in the setting must not matter: this has to match the user
  // name "blue.kite". The text filter ignores case as well.
  auto trigger = make(InstagramKind::messages, {{"fromUser", " @@Blue.Kite "}, {"contains", "AVAILABLE"}});
  profile();
  host_->replies.push_back(ig_answer({{"data",
                                       {{{"id", "t_same"}, {"updated_time", "A"}},
                                        {{"id", "t_1"}, {"updated_time", "2026-10-27T11:06:00+0000"}}}}}));
  Json listed = {{"messages",
                  {{"data",
                    {{{"id", "m_3"}, {"created_time", "1793100700"}},
                     {{"id", "m_2"}, {"created_time", "2026-10-27T11:35:00+0000"}},
                     {{"id", "m_1"}, {"created_time", "2026-10-27T11:34:00+0000"}}}}}}};
  host_->replies.push_back(ig_answer(listed));
  // The replies are queued in the reverse of the listed order, m_1 first, since the list has the
  // newest on top and messages are opened from its end. m_1 is dropped because its sender is the
  // profile's id 99, and m_3 because its user name doesn't match.
  host_->replies.push_back(ig_answer(ig_message("m_1", "99", "harbor", "is it available?")));  // our own
  host_->replies.push_back(ig_answer(ig_message("m_2", "17841", "blue.kite", "Is the blue one still available?")));
  host_->replies.push_back(ig_answer(ig_message("m_3", "17842", "someone.else", "available?")));
  auto items = trigger->check(kIgNow + 60'000);
  ASSERT_TRUE(items) << items.error().message;
  EXPECT_EQ(host_->sent[2].request.url, "https://graph.instagram.com/v25.0/t_1");
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0], (Json{{"conversationId", "t_1"},
                               {"messageId", "m_2"},
                               {"from", "17841"},
                               {"fromUsername", "blue.kite"},
                               {"fromName", "@blue.kite"},
                               {"text", "Is the blue one still available?"},
                               {"attachments", {"https://cdn.example/p.jpg"}},
                               {"date", 1'793'100'900'000},
                               {"fromOwner", false},
                               {"service", "instagram"},
                               {"change", "message"}}));
  const Json kept = memory(kIgMessagesKey);
  // Messages that were filtered out are remembered too, otherwise they would be opened again at
  // each change of the conversation.
  EXPECT_EQ(kept["seen"], (Json{"m_1", "m_2", "m_3"}));
  EXPECT_EQ(kept["marks"]["t_1"], "2026-10-27T11:06:00+0000");
}

TEST_F(InstagramTriggerTest, MarksKeepTheListedAndTheNewestOnly) {
  struct Case {
    InstagramKind kind;
    const char* key;
  };
  for (const auto& c : {Case{InstagramKind::messages, kIgMessagesKey}, Case{InstagramKind::comments, kIgCommentsKey}}) {
    const bool messages = c.kind == InstagramKind::messages;
    // A mark is an update time for conversations and a comment count for posts. Both grow with i,
    // so entry 299 is the newest in either case.
    auto mark_of = [&](int i) { return messages ? Json(std::to_string(1'793'000'000 + i)) : Json(i + 1); };
    Json marks = Json::object();
    for (int i = 0; i < 300; ++i) marks[std::to_string(17'900'000 + i)] = mark_of(i);
    remember(c.key, marks);
    // One long-quiet entry and the newest, both unchanged.
    Json listed = Json::array();
    // Entry 5 is so old that it would be dropped by age alone. Being listed must save it, because
    // an entry without a mark would look new and be opened.
    for (int i : {5, 299}) {
      const std::string id = std::to_string(17'900'000 + i);
      listed.push_back(messages ? Json{{"id", id}, {"updated_time", mark_of(i)}} : Json{{"id", id}, {"comments_count", mark_of(i)}});
    }
    auto trigger = make(c.kind);
    // The second check starts from the shortened marks the first one wrote, which shows that the
    // shortening is stable and makes nothing look changed.
    for (int check = 0; check < 2; ++check) {
      host_->sent.clear();
      if (check == 0) profile();
      host_->replies.push_back(ig_answer({{"data", listed}}));
      auto items = trigger->check(kIgNow + 60'000 * (check + 1));
      ASSERT_TRUE(items) << items.error().message;
      EXPECT_TRUE(items->empty());
      EXPECT_EQ(host_->sent.size(), check == 0 ? 2u : 1u);  // nothing unchanged is opened again
      const Json kept = memory(c.key)["marks"];
      EXPECT_EQ(kept.size(), kInstagramMarksLimit);
      EXPECT_TRUE(kept.contains("17900005"));
      EXPECT_TRUE(kept.contains("17900299"));
      // Entry 5 takes one place, so one less than the limit is left for the newest. The oldest of
      // those is entry 300 - limit + 1, and the one just before it is gone.
      EXPECT_TRUE(kept.contains(std::to_string(17'900'000 + 300 - kInstagramMarksLimit + 1)));
      EXPECT_FALSE(kept.contains(std::to_string(17'900'000 + 300 - kInstagramMarksLimit)));
    }
  }
}

TEST_F(InstagramTriggerTest, TwelveRequestsAndThenTheNextCheck) {
  Json marks = Json::object();
  Json conversations = Json::array();
  for (int i = 0; i < 14; ++i) {
    conversations.push_back({{"id", "t_" + std::to_string(i)}, {"updated_time", std::to_string(1793100000 + i)}});
  }
  // Empty marks still count as an earlier check, so all 14 conversations are new and get opened,
  // not just noted.
  remember(kIgMessagesKey, marks);
  auto trigger = make(InstagramKind::messages);
  profile();
  host_->replies.push_back(ig_answer({{"data", conversations}}));
  for (int i = 0; i < 14; ++i) {
    host_->replies.push_back(
        ig_answer({{"messages", {{"data", {{{"id", "m_" + std::to_string(i)}, {"created_time", "1793100650"}}}}}}}));
    host_->replies.push_back(ig_answer(ig_message("m_" + std::to_string(i), "5", "a", "hi")));
  }
  auto items = trigger->check(kIgNow);
  ASSERT_TRUE(items);
  // The profile and the list use two of the twelve requests. The other ten pay for five
  // conversations at two each, one to open it and one for its message, which gives five items,
  // from t_0 to t_4.
  EXPECT_EQ(host_->sent.size(), 12u);
  EXPECT_EQ(items->size(), 5u);
  const Json kept = memory(kIgMessagesKey);
  EXPECT_TRUE(kept["marks"].contains("t_4"));
  // With no mark kept, t_5 still looks changed to the next check, so its message is put off and
  // not lost.
  EXPECT_FALSE(kept["marks"].contains("t_5"));  // its message was cut off
}

TEST_F(InstagramTriggerTest, AProfileWithoutAnIdStopsTheCheck) {
  auto trigger = make(InstagramKind::messages);
  // Without its own id the trigger couldn't tell the owner's messages from others. It stops after
  // this one request and stores nothing, so no baseline is taken.
  profile({{"username", "harbor"}});
  auto items = trigger->check(kIgNow);
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message, kInstagramNoOwnId);
  EXPECT_EQ(host_->sent.size(), 1u);
  EXPECT_TRUE(host_->memory.empty());
}

TEST_F(InstagramTriggerTest, CommentsOfPostsWhoseCountRose) {
  // Only a rise in the count opens a post: p_1 goes from 2 to 4, while p_2 goes from 5 to 3.
  remember(kIgCommentsKey, {{"p_1", 2}, {"p_2", 5}, {"..", 0}});
  auto trigger = make(InstagramKind::comments, {{"contains", "ship"}});
  profile();
  host_->replies.push_back(ig_answer({{"data",
                                       {{{"id", "p_1"}, {"comments_count", 4}, {"caption", std::string(400, 'c')},
                                         {"permalink", "https://www.instagram.com/p/A/"}},
                                        {{"id", "p_2"}, {"comments_count", 3}},
                                        {{"id", ".."}, {"comments_count", 1}}}}}));
  host_->replies.push_back(ig_answer(
      {{"data",
        {{{"id", "c_2"}, {"text", "Do you SHIP to Spain?"}, {"timestamp", "2026-10-27T11:35:00+0000"},
          {"from", {{"id", "17841"}, {"username", "blue.kite"}}}},
         {{"id", "c_1"}, {"text", "ship it"}, {"timestamp", "2026-10-27T11:34:00+0000"}, {"username", "harbor"}}}}}));
  auto items = trigger->check(kIgNow);
  ASSERT_TRUE(items) << items.error().message;
  EXPECT_EQ(host_->sent.size(), 3u);  // p_2's count fell, and ".." can't be asked for
  EXPECT_EQ(host_->sent[2].request.url, "https://graph.instagram.com/v25.0/p_1/comments");
  // c_1 also contains "ship", but "harbor" is the account itself. Its name stands directly on the
  // comment and not under "from", so both places have to be read.
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0]["commentId"], "c_2");
  EXPECT_EQ((*items)[0]["fromUsername"], "blue.kite");
  // The caption of 400 characters is cut to 300 and gets an ellipsis.
  EXPECT_EQ((*items)[0]["postCaption"], std::string(300, 'c') + "…");
  EXPECT_EQ((*items)[0]["postUrl"], "https://www.instagram.com/p/A/");
  const Json kept = memory(kIgCommentsKey);
  EXPECT_EQ(kept["marks"]["p_1"], 4);
  // The mark follows the count down as well, so a later rise from 3 to 4 would be noticed; with 5
  // kept it would not.
  EXPECT_EQ(kept["marks"]["p_2"], 3);
}

TEST_F(InstagramTriggerTest, ThirtyNewCommentsGoOut25AndThen5) {
  remember(kIgCommentsKey, {{"p_1", 0}});
  auto trigger = make(InstagramKind::comments);
  profile();
  host_->replies.push_back(ig_answer({{"data", {{{"id", "p_1"}, {"comments_count", 30}}}}}));
  Json comments = Json::array();
  // Listed newest first, c_30 down to c_1, all with the same time. The items come out the other
  // way round, oldest first, so c_1 leads the first 25.
  for (int i = 30; i >= 1; --i) {
    comments.push_back({{"id", "c_" + std::to_string(i)}, {"text", "hi"}, {"timestamp", "1793100650"},
                        {"username", "blue.kite"}});
  }
  host_->replies.push_back(ig_answer({{"data", comments}}));
  auto first = trigger->check(kIgNow);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->size(), 25u);
  EXPECT_EQ(first->front()["commentId"], "c_1");
  // The count is still 30, so the post is not opened again. The last five come from what the first
  // check kept, and the list is the second check's only request.
  host_->replies.push_back(ig_answer({{"data", {{{"id", "p_1"}, {"comments_count", 30}}}}}));
  auto second = trigger->check(kIgNow + 300'000);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 5u);
  EXPECT_EQ(second->back()["commentId"], "c_30");
  EXPECT_EQ(host_->sent.size(), 4u);  // the second check opened no post
}

TEST_F(InstagramTriggerTest, TimesInEveryForm) {
  struct Case {
    Json value;
    std::int64_t ms;
  };
  // An offset is taken into account: 13:30 at +02:00 is 11:30 UTC. Seconds may come as text or as
  // a number. What can't be read gives 0, including a number too large for 64 bits and true, which
  // is not taken as 1.
  const std::vector<Case> cases = {
      {"2026-10-27T11:30:00+0000", 1'793'100'600'000}, {"2026-10-27T13:30:00+02:00", 1'793'100'600'000},
      {"1793100600", 1'793'100'600'000},               {1793100600, 1'793'100'600'000},
      {"", 0}, {"yesterday", 0}, {nullptr, 0}, {"99999999999999999999", 0}, {true, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(instagram_time_ms(c.value), c.ms) << c.value.dump();
}

TEST_F(InstagramTriggerTest, SlowDownAndNoAccount) {
  auto trigger = make(InstagramKind::comments);
  HttpError busy;
  busy.status = 429;
  busy.wait = 500;
  busy.message = "Application request limit reached";
  host_->replies.push_back(std::unexpected(busy));
  auto first = trigger->check(kIgNow);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "Instagram asked Vantrel to slow down: Application request limit reached");
  // A wait of 500 is raised to a full second.
  EXPECT_EQ(trigger->wait_until(), kIgNow + 1'000);
  // One millisecond before the wait ends, the check fails without asking Instagram, so the number
  // of requests stays at one.
  EXPECT_FALSE(trigger->check(kIgNow + 999));
  EXPECT_EQ(host_->sent.size(), 1u);

  // Without an account the check fails at once with its own sentence.
  TriggerContext none{"p1/n1", std::nullopt, host_};
  auto unlinked = make_instagram_message_trigger(Json::object(), none)->check(kIgNow);
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error().message, kInstagramNoAccount);
}

}  // namespace
}  // namespace vantrel::nodes
