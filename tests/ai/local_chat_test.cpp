/*
 * Checks the chat with a local model on two levels: the helpers that cut a byte stream into lines,
 * read messages and write events, and whole exchanges through stream_local_chat. In an exchange
 * the answer goes from a server double to a callback that collects the pieces, while a fake clock
 * moves the waiting notice and the watch for a cancel. Tests that hold the answer back run the
 * chat on a second thread and advance the clock once its waiter is idle. The request itself
 * travels in real time, so those tests also poll with short sleeps.
 */
#include "ai/local_chat.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "support/fake_clock.hpp"
#include "support/ollama_double.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::ai {
namespace {

using namespace std::chrono_literals;
using StreamOutcome = std::expected<ChatStats, OllamaError>;

TEST(ChatLines, SplitsDecodesTrimsAndKeepsTheUnfinishedTail) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    std::string rest;
  };
  // In the first case {"b" has no line feed yet and waits in the buffer until :2} and its line
  // feed arrive. In the third the byte 0xFF becomes the replacement character, written EF BF BD in
  // UTF-8, and z stays behind as the unfinished tail.
  const Case cases[] = {
      {{"{\"a\":1}\n{\"b\"", ":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}, ""},
      {{"one\n\n   \n\t two \r\n"}, {"one", "two"}, ""},
      {{"x\xff", "y\nz"}, {"x\xEF\xBF\xBDy"}, "z"},
      {{"no line feed"}, {}, "no line feed"},
  };
  for (const auto& c : cases) {
    std::string buffer;
    std::vector<std::string> lines;
    for (const auto& piece : c.pieces) {
      for (auto& line : take_complete_lines(buffer, piece)) lines.push_back(std::move(line));
    }
    EXPECT_EQ(lines, c.lines) << c.pieces.front();
    EXPECT_EQ(buffer, c.rest);
  }
  // The stream's last line may lack its line feed. take_last_line trims what is left and empties
  // the buffer, and a rest of blanks counts as no line.
  std::string tail = "  {\"done\":true}  ";
  EXPECT_EQ(take_last_line(tail), std::optional<std::string>("{\"done\":true}"));
  EXPECT_TRUE(tail.empty());
  std::string blank = " \t ";
  EXPECT_EQ(take_last_line(blank), std::nullopt);
}

TEST(ChatLines, AStopLeavesTheLinesAfterItInTheBuffer) {
  std::string buffer = "a";
  std::vector<std::string> seen;
  // The callback returns true after a, when one line has been seen, and false after b, the second.
  // The call passes that false on, and "c\nd" stays unread although c is already a complete line.
  const bool going = for_each_complete_line(buffer, "\n b\xff \nc\nd", [&](std::string_view line) {
    seen.emplace_back(line);
    return seen.size() < 2;
  });
  EXPECT_FALSE(going);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b\xEF\xBF\xBD"}));
  EXPECT_EQ(buffer, "c\nd");
}

// Empty members are written as null, but queued and waiting are left out unless they are true, and
// then they follow stats.
TEST(ChatEvent, MembersInOrderAndFlagsOnlyWhenTrue) {
  AiChatEvent queued{"t1"};
  queued.queued = true;
  EXPECT_EQ(write_ai_chat_event(queued).text,
            R"({"id":"t1","delta":null,"done":false,"error":null,"errorKind":null,"stats":null,"queued":true})");
  AiChatEvent done{"t1"};
  done.done = true;
  done.stats = ChatStats{26, 12, std::nullopt};
  EXPECT_EQ(write_ai_chat_event(done).text,
            R"({"id":"t1","delta":null,"done":true,"error":null,"errorKind":null,)"
            R"("stats":{"promptTokens":26,"outputTokens":12,"costUsd":null}})");
  AiChatEvent waiting{"t1"};
  waiting.waiting = true;
  EXPECT_NE(write_ai_chat_event(waiting).text.find(R"("stats":null,"waiting":true})"), std::string::npos);
}

TEST(ChatMessages, ReadsObjectsAndPairsAndNamesTheFault) {
  // A message may be an object or a pair of role and content. The unknown member x is ignored,
  // while a missing content is refused.
  auto read = read_chat_messages(*parse_json(R"([{"role":"user","content":"hi","x":1},["assistant","yo"]])"));
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].role, "assistant");
  EXPECT_FALSE(read_chat_messages(*parse_json(R"([{"role":"user"}])")));
  auto wrong = read_chat_messages(*parse_json(R"([5])"));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("struct ChatMessage"), std::string::npos);
  EXPECT_TRUE(machine_chat_system_prompt(Json{{"a", 1}}).ends_with("Machine data (JSON, taken just now):\n{\"a\":1}"));
}

// One exchange against the loopback Ollama, with the fake clock driving the watches.
class StreamChat : public ::testing::Test {
 protected:
  // endpoint_ is built with an empty address, which gets its value here from the running double.
  StreamChat() { endpoint_.base = double_.url(); }

  // Blocks until the exchange ends. Without a flag from the test it uses never, which is static
  // and so outlives the call, and which no test sets.
  StreamOutcome run(const std::atomic<bool>* cancel = nullptr) {
    static std::atomic<bool> never{false};
    return stream_local_chat({{"user", "hi"}}, "llama3.2:3b", endpoint_, cancel ? *cancel : never,
                             [this](std::optional<std::string_view> piece) {
                               // The callback can run on another thread while the test reads
                               // seen(), so both take the mutex. A call without a piece is the
                               // waiting notice, recorded as a word of its own so that its place
                               // among the pieces can be checked.
                               std::lock_guard held(mutex_);
                               seen_.push_back(piece ? std::string(*piece) : std::string("<waiting>"));
                             },
                             clock_);
  }
  std::vector<std::string> seen() {
    std::lock_guard held(mutex_);
    return seen_;
  }
  static std::string line(const Json& value) { return write_json(value) + "\n"; }
  // Real time: the request reaches the double on the transfer's own thread.
  bool chat_arrived() {
    // Tries up to 500 times with 10 ms between, about five seconds, and then returns false so that
    // a lost request fails the test and doesn't hang it.
    for (int i = 0; i < 500 && double_.chats().empty(); ++i) std::this_thread::sleep_for(10ms);
    return !double_.chats().empty();
  }

  testing::OllamaDouble double_;
  testing::FakeClock clock_;
  OllamaClient endpoint_{"", "5m", http_client(false), AddressSource::settings};
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST_F(StreamChat, StreamsPiecesAndEndsWithTheCounts) {
  double_.answer_with([](const Json&) { return std::string("Your CPU is idle."); });
  auto outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (ChatStats{26, 12, std::nullopt}));
  std::string text;
  // The answer may arrive in several pieces, so they are joined before the comparison.
  for (const auto& piece : seen()) text += piece;
  EXPECT_EQ(text, "Your CPU is idle.");
  const Json sent = double_.chats().at(0);
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["options"], (Json{{"num_ctx", 8192}}));
  EXPECT_EQ(sent["keep_alive"], "5m");
  EXPECT_FALSE(sent.contains("think"));  // the model has no thinking capability
}

TEST_F(StreamChat, ReadsTheBodyAsTheServerMayShapeIt) {
  const std::string text_line = line(Json{{"message", {{"role", "assistant"}, {"content", "Hel"}}}, {"done", false}});
  const std::string done_line = write_json(Json{{"done", true}, {"prompt_eval_count", 5}, {"eval_count", 2}});
  struct Case {
    const char* name;
    std::string body;
    StreamOutcome outcome;
    std::vector<std::string> seen;
  };
  // Once the done line is read the rest no longer counts: in the third case both a text line and
  // broken JSON follow it, and the outcome is still a success with nothing seen.
  const Case cases[] = {
      {"done without a final line feed", text_line + done_line, ChatStats{5, 2, {}}, {"Hel"}},
      {"ends without done", text_line, std::unexpected(OllamaError{OllamaErrorKind::other, kAnswerStopped}), {"Hel"}},
      {"lines after done unread", done_line + "\n" + text_line + "not json\n", ChatStats{5, 2, {}}, {}},
      {"blank and space-only lines", "\n   \n" + text_line + " \t \n" + done_line + "\n", ChatStats{5, 2, {}}, {"Hel"}},
      {"invalid UTF-8", "{\"message\":{\"content\":\"a\xff\"}}\n" + done_line, ChatStats{5, 2, {}},
       {"a\xEF\xBF\xBD"}},
      {"empty content", line(Json{{"message", {{"content", ""}}}}) + done_line, ChatStats{5, 2, {}}, {}},
      {"a line that isn't a chunk", "[1]\n", std::unexpected(OllamaError{OllamaErrorKind::other, ""}), {}},
      {"an error line", line(Json{{"error", "out of memory"}}),
       std::unexpected(OllamaError{OllamaErrorKind::other, "out of memory"}), {}},
  };
  for (const auto& c : cases) {
    {
      // The lock has to end before run(), whose callback takes the same mutex for each piece.
      std::lock_guard held(mutex_);
      seen_.clear();
    }
    double_.answer_raw(c.body);
    auto outcome = run();
    // An expected error with an empty text stands for a line that can't be read. Its full message
    // isn't fixed here, so just the opening is compared.
    if (c.outcome || !c.outcome.error().text.empty()) {
      EXPECT_EQ(outcome, c.outcome) << c.name;
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_TRUE(outcome.error().text.starts_with(kBadChatLine)) << outcome.error().text;
    }
    EXPECT_EQ(seen(), c.seen) << c.name;
  }
}

TEST_F(StreamChat, StatusesAndAnAbsentServerBecomeTheirErrors) {
  // With no models in the double the request is answered, but with an error that names the model.
  // The refusing port below gives no answer at all, which is a different kind of error.
  double_.set_models({});
  auto missing = run();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (OllamaError{OllamaErrorKind::model_not_found, "model 'llama3.2:3b' not found"}));

  endpoint_.base = "http://127.0.0.1:" + std::to_string(testing::refusing_port());
  auto absent = run();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, OllamaErrorKind::unreachable);
}

TEST_F(StreamChat, ThinkIsSentOnlyForThinkingModels) {
  double_.set_models({{"llama3.2:3b", {"completion", "thinking"}, "{{ .Prompt }}"}});
  ASSERT_TRUE(run());
  EXPECT_EQ(double_.chats().back()["think"], true);
}

TEST_F(StreamChat, ASlowLoadGivesOneNoticeAtTenSeconds) {
  double_.answer_with([](const Json&) { return std::string("ready"); });
  double_.hold_chats(true);
  auto outcome = std::async(std::launch::async, [this] { return run(); });
  // 49 steps of 200 ms make 9.8 s, just short of the notice. Waiting for idle before each step
  // lets the chat's thread go back to sleep on the clock, so that it sees the steps one by one.
  for (int i = 0; i < 49; ++i) {  // 9.8 s
    ASSERT_TRUE(clock_.wait_until_idle());
    clock_.advance(200ms);
  }
  ASSERT_TRUE(clock_.wait_until_idle());
  EXPECT_TRUE(seen().empty());
  // Eleven more steps lead from 9.8 s to 12 s, past the limit and well beyond it, so a notice that
  // repeated itself at each step would show up here.
  for (int i = 0; i < 11; ++i) {  // to 12 s
    clock_.advance(200ms);
    ASSERT_TRUE(clock_.wait_until_idle());
  }
  EXPECT_EQ(seen(), std::vector<std::string>{"<waiting>"});
  ASSERT_TRUE(chat_arrived());
  double_.release_chats();
  ASSERT_TRUE(outcome.get());
  auto pieces = seen();
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_EQ(std::count(pieces.begin(), pieces.end(), "<waiting>"), 1);
  // The double sends "ready" in parts, the first being "read", and it comes after the notice.
  EXPECT_EQ(pieces[1], "read");
}

TEST_F(StreamChat, CancelWhileLoadingStopsWithinOneWatchAndClosesTheConnection) {
  double_.hold_chats(true);
  std::atomic<bool> cancel{false};
  auto outcome = std::async(std::launch::async, [&] { return run(&cancel); });
  ASSERT_TRUE(chat_arrived());
  ASSERT_TRUE(clock_.wait_until_idle());
  clock_.advance(1000ms);
  ASSERT_TRUE(clock_.wait_until_idle());
  cancel = true;
  // The cancel is raised while the watch sleeps, so one step of 200 ms must be enough for it to be
  // seen.
  clock_.advance(200ms);
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  auto stopped = outcome.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, OllamaErrorKind::stopped);
  // The double learns of the closed connection a little later and in real time, so the count is
  // polled before it is compared.
  for (int i = 0; i < 500 && double_.chats_abandoned() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(double_.chats_abandoned(), 1u);
  // Just 1.2 s have passed on the clock, too early for the waiting notice.
  EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace vantrel::ai
