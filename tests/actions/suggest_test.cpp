#include "actions/suggest.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "actions/actions.hpp"
#include "ai/ai_queue.hpp"
#include "ai/ai_state.hpp"
#include "base/files.hpp"
#include "collectors/monitor_states.hpp"
#include "support/fake_process_control.hpp"
#include "support/ollama_double.hpp"
#include "support/sleepless_clock.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::actions {
namespace {

namespace fs = std::filesystem;

// Holds everything one proposal needs. Member order matters: HOME is redirected before the AI
// state loads, and queue_labels_ exists before ai_, whose callback appends to it.
class Suggesting : public ::testing::Test {
 protected:
  Suggesting() {
    double_.set_models({{"llama3.2:3b"}});
    EXPECT_TRUE(ai::change_ai_settings(*ai_, [&](ai::AiSettings& s) { s.ollama_url = double_.url(); }));
    collectors::MonitorSnapshot snapshot;
    for (auto [id, name, cpu] : {std::tuple{"firefox", "Firefox", 40.0f}, std::tuple{"mail", "Mail", 2.0f}}) {
      collectors::AppEntry app;
      app.id = id;
      app.name = name;
      app.cpu_percent = cpu;
      app.memory_bytes = 2'000'000;
      app.process_count = 1;
      snapshot.apps.push_back(app);
    }
    *latest_.snapshot.lock() = snapshot;
    // This computer's own startup items and caches stay out of the prompt.
    *actions_.startup_cache.lock() = std::pair{clock_.monotonic(), std::vector<StartupItem>{}};
    *actions_.cache_memo.lock() = std::pair{clock_.monotonic(), std::vector<CacheEntry>{}};
  }
  // Replaces the double's reply on each call, so one test can send several. An error is passed on
  // unchanged for tests to compare, and a success is parsed back from the text that would be
  // returned to the caller.
  std::expected<Json, std::string> propose(std::string reply, std::optional<std::string> turn = std::nullopt,
                                           std::string question = "Why is Firefox slow?") {
    double_.answer_with([reply](const Json&) { return reply; });
    auto answer = actions_propose(actions_, *ai_, latest_, question, "Firefox uses 40% of the CPU.", turn,
                                  {&control_, 1000, &clock_});
    if (!answer) return std::unexpected(answer.error());
    return Json::parse(answer->text);
  }
  // A failed proposal also returns 0, but it fails the expectation first, so a 0 expected by a
  // test can't hide an error.
  std::size_t cards_made(const std::string& reply) {
    auto answer = propose(reply);
    EXPECT_TRUE(answer) << reply;
    return answer ? (*answer)["proposals"].size() : 0;
  }
  // Takes the queue's mutex because the turn is shared state. An empty turn means that the
  // proposal gave its place back and later work isn't held up.
  bool turn_free() {
    std::lock_guard lock(ai_->queue->mutex);
    return !ai_->queue->turn;
  }

  testing::TempDir dir_;
  testing::TempDir home_;
  testing::ScopedEnv home_env_{"HOME", home_.path().c_str()};
  testing::OllamaDouble double_;
  testing::SleeplessClock clock_;
  testing::FakeProcessControl control_;
  std::vector<std::string> queue_labels_;
  std::shared_ptr<ai::Ai> ai_ = ai::load_ai_state(dir_.path(), [this](const ai::AiQueueSnapshot& snapshot) {
    for (const auto& you : snapshot.you) queue_labels_.push_back(you.label);
  });
  collectors::LatestSnapshot latest_;
  Actions actions_;
};

// Pins the whole request: fixed prompt, compact JSON message and answer schema. The escapes in the
// raw string reach the JSON parser as written, which turns them into the real characters that the
// card must not show.
TEST_F(Suggesting, SendsThePromptTheCompactMessageAndTheSchema) {
  // A line feed and a tab are spaces on the card; a right-to-left override
  // would have it read backwards.
  auto answer = propose(R"({"actions":[{"target":"quit:Firefox","reason":"It \u202euses\n40%\tof the CPU."}]})");
  ASSERT_TRUE(answer) << answer.error();
  const auto chats = double_.chats();
  ASSERT_EQ(chats.size(), 1u);
  const Json& sent = chats[0];
  const std::string prompt = sent["messages"][0]["content"];
  // Compared with a file byte for byte, and the length is pinned as well, so a change of wording
  // has to be made in the file, the code and the number together.
  EXPECT_EQ(prompt, read_file(fs::path(VANTREL_TESTS_DIR) / "actions/suggestion_prompt.txt", 4096).value());
  EXPECT_EQ(prompt.size(), 1163u);
  EXPECT_EQ(
      sent["messages"][1]["content"],
      R"({"possibleActions":{"clearCache":[],"quitApp":[{"app":"Firefox","cpuPercent":40.0,"id":"quit:Firefox","memoryMB":2,"processes":1,"protected":false},{"app":"Mail","cpuPercent":2.0,"id":"quit:Mail","memoryMB":2,"processes":1,"protected":false}],"turnOffStartupItem":[]},"question":"Why is Firefox slow?","yourAnswer":"Firefox uses 40% of the CPU."})");
  // The schema's enum holds exactly the ids offered in possibleActions, which steers the model
  // towards known targets. The reply is still checked afterwards, as the next tests show.
  EXPECT_EQ(
      sent["format"].dump(),
      R"({"properties":{"actions":{"items":{"properties":{"reason":{"type":"string"},"target":{"enum":["quit:Firefox","quit:Mail"],"type":"string"}},"required":["target","reason"],"type":"object"},"maxItems":3,"type":"array"}},"required":["actions"],"type":"object"})");
  EXPECT_EQ(sent["options"]["temperature"], 0.2);
  EXPECT_FALSE(sent["options"].contains("num_predict"));
  ASSERT_EQ((*answer)["proposals"].size(), 1u);
  EXPECT_EQ((*answer)["proposals"][0]["reason"], "It uses 40% of the CPU.");
  EXPECT_EQ((*answer)["proposals"][0]["title"], "Quit Firefox");
  EXPECT_TRUE((*answer)["note"].is_null());
  // The label comes from the queue callback, so it proves that the request waited under the name a
  // user would see.
  EXPECT_EQ(queue_labels_.front(), kAskLabel);
  EXPECT_TRUE(turn_free());
  EXPECT_EQ(actions_.pending.lock()->size(), 1u);
}

TEST_F(Suggesting, KeepsTheFirstThreeKnownDifferentTargets) {
  struct ReplyCase {
    std::string reply;
    std::size_t cards;
  };
  // Objects may also come as arrays of their values in order: [[["quit:Mail"]]] is a reply whose
  // actions hold one item with a target and no reason, giving one card. Targets are trimmed before
  // comparison, so " quit:Mail " and its two repeats make one card. Case matters, so "QUIT:MAIL"
  // is unknown and dropped. Missing actions, missing reasons and extra keys are not errors.
  for (const auto& c : std::vector<ReplyCase>{
           {R"({"actions":[]})", 0},
           {R"({})", 0},
           {R"([])", 0},
           {R"([[["quit:Mail"]]])", 1},
           {R"({"actions":[{"target":" quit:Mail "},{"target":"quit:Mail","reason":"a"},["quit:Mail","b"]]})", 1},
           {R"({"actions":[{"target":"QUIT:MAIL"},{"target":"quit:Nothing"}]})", 0},
           {R"({"actions":[["quit:Mail"],["quit:Firefox"],{"target":"quit:Mail"}],"other":1})", 2}}) {
    EXPECT_EQ(cards_made(c.reply), c.cards) << c.reply;
  }
  *actions_.startup_cache.lock() = std::pair{
      clock_.monotonic(), std::vector<StartupItem>{{"a.service", "A", false, true}, {"b.service", "B", false, true}}};
  // Four valid targets are answered and the first three kept, so Firefox drops out. Cards follow
  // the reply's order: b.service comes before a.service, although the schema lists them the other
  // way round.
  auto four = propose(
      R"({"actions":[["startup:b.service"],["quit:Mail"],["startup:a.service"],["quit:Firefox"]]})");
  ASSERT_TRUE(four) << four.error();
  ASSERT_EQ((*four)["proposals"].size(), 3u);
  EXPECT_EQ((*four)["proposals"][0]["title"], "Stop b.service starting automatically");
  EXPECT_EQ((*four)["proposals"][2]["title"], "Stop a.service starting automatically");
  EXPECT_EQ(double_.chats().back()["format"]["properties"]["actions"]["items"]["properties"]["target"]["enum"].dump(),
            R"(["quit:Firefox","quit:Mail","startup:a.service","startup:b.service"])");
  // A reason of 500 letters is cut to 300 and the card kept. The doubled braces are fmt's escape
  // for single ones.
  auto long_reason = propose(fmt::format(R"({{"actions":[["quit:Mail","{}"]]}})", std::string(500, 'r')));
  EXPECT_EQ((*long_reason)["proposals"][0]["reason"].get<std::string>().size(), 300u);
  EXPECT_EQ((*long_reason)["proposals"][0]["reason"].get<std::string>(), std::string(300, 'r'));
}

// Unlike an empty list, these give an error and no card. They are broken JSON, actions of the
// wrong type, 200 nested arrays, a repeated key at either level, an array with one value too many,
// and a reply of over 70 KiB. The nested and the oversized ones are well-formed JSON, so it is
// their depth and size that get them refused.
TEST_F(Suggesting, AnUnusableAnswerMakesNoCard) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string huge = R"({"actions":[],"pad":")" + std::string(70 * 1024, ' ') + R"("})";
  for (const std::string& reply : {std::string("not json"), std::string(R"({"actions":{}})"), deep,
                                   std::string(R"({"actions":[],"actions":[]})"),
                                   std::string(R"({"actions":[{"target":"quit:Mail","target":"quit:Firefox"}]})"),
                                   std::string(R"([[],[]])"), huge}) {
    auto answer = propose(reply);
    ASSERT_FALSE(answer) << reply.substr(0, 60);
    EXPECT_TRUE(answer.error().starts_with("unusable answer: ")) << answer.error();
  }
  // A refused reply must leave nothing behind that could be approved, and must still give up its
  // turn in the queue.
  EXPECT_TRUE(actions_.pending.lock()->empty());
  EXPECT_TRUE(turn_free());
}

// A chat turn can park its place in the queue for the proposal that follows it. The ticket counter
// shows which way a call went: it stays put when the parked place is used and rises by one when
// the call queues for itself.
TEST_F(Suggesting, TakesTheParkedTurnOfItsOwnChatTurnOnly) {
  {
    // Takes a real turn and parks it under "t1". The count is read after this, so the ticket drawn
    // here isn't part of the comparison.
    auto waiter = ai::wait_for_ai_turn(ai_->queue, "Ask");
    *ai_->held_turn->lock() = ai::HeldTurn{"t1", std::make_unique<ai::AiWaiter>(std::move(waiter))};
  }
  const std::uint64_t tickets = ai_->queue->next_ticket;
  ASSERT_TRUE(propose(R"({"actions":[]})", "t1"));
  EXPECT_EQ(ai_->queue->next_ticket, tickets);
  EXPECT_FALSE(*ai_->held_turn->lock());
  EXPECT_TRUE(turn_free());
  // Another turn's parked place stays where it is; this one waits its turn.
  *ai_->held_turn->lock() = ai::HeldTurn{"t2", std::make_unique<ai::AiWaiter>(ai_->queue, std::nullopt, 999)};
  ASSERT_TRUE(propose(R"({"actions":[]})", "t3"));
  ASSERT_TRUE(propose(R"({"actions":[]})"));
  // One ticket for the call from "t3" and one for the call without a turn id. The place built by
  // hand for "t2" drew none, and neither call took it.
  EXPECT_EQ(ai_->queue->next_ticket, tickets + 2);
  EXPECT_EQ((*ai_->held_turn->lock())->id, "t2");
  ai_->held_turn->lock()->reset();
}

// Starts with a call that works, to show that a question of 2500 letters is cut to 2000: that many
// followed directly by the closing quote, and no longer run.
TEST_F(Suggesting, FailsBeforeAskingWithoutASampleOrAHome) {
  const std::string question(2500, 'q');
  ASSERT_TRUE(propose(R"({"actions":[]})", std::nullopt, question));
  const std::string message = double_.chats().back()["messages"][1]["content"];
  EXPECT_NE(message.find(std::string(2000, 'q') + "\""), std::string::npos);
  EXPECT_EQ(message.find(std::string(2001, 'q')), std::string::npos);
  ::unsetenv("HOME");
  // HOME stays unset for the rest of the test, so the next error also shows the order of the
  // checks: a missing sample is reported before a missing home folder.
  EXPECT_EQ(propose(R"({"actions":[]})").error(), "no home folder");
  latest_.snapshot.lock()->reset();
  EXPECT_EQ(propose(R"({"actions":[]})").error(), "no sample yet");
  // The one chat is from the successful call above; neither failure reached the model.
  EXPECT_EQ(double_.chats().size(), 1u);
}

}  // namespace
}  // namespace vantrel::actions
