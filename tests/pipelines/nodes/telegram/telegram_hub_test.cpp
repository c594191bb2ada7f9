/*
 * Runs the Telegram polling loop against a fake Bot API and checks what it asks, which offset it
 * keeps, what it reports and how long it waits. The loop has its own thread and sleeps on a fake
 * clock, so a test waits in real time for a request count or a sleeper, then moves the fake time
 * itself. Each loop starts from listen(), because without a subscription nothing is polled.
 * Answers are queued in the fake, and results come back through the shared LiveEvents, the hub's
 * offsets and the captured diagnostic lines.
 */
#include "pipelines/nodes/telegram/telegram_hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/diag.hpp"
#include "pipelines/engine/live_events.hpp"
#include "support/fake_clock.hpp"
#include "telegram_bot_api_fake.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

constexpr char kTgToken[] = "123456:secret-token-abc";
constexpr char kTgConflict[] =
    "Another program (or another Vantrel) is reading this bot's messages. Only one can at a time: stop the other one, "
    "or make a separate bot for it.";
constexpr char kTgRevoked[] =
    "Telegram no longer accepts this bot's token (it was changed or revoked in @BotFather). Paste the new one.";

// Polls a condition in real time: the loop runs on a thread of its own.
bool tg_eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class TelegramHubTest : public ::testing::Test {
 protected:
  // The sink goes in before the hub starts, so no early line is missed. It locks because the loop
  // thread writes lines while the test thread reads them.
  TelegramHubTest() {
    set_diag_sink([this](std::string_view line) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    });
    api_.add_bot("bot", kTgToken, "777");
    live_ = std::make_shared<LiveEvents>(clock_);
    hub_ = std::make_shared<TelegramHub>(kTelegramBotApiBase, api_.accounts, live_, [this] { ++wakes_; });
    start_telegram_hub(hub_, *live_);
  }
  ~TelegramHubTest() override {
    // Dropping the subscription comes first: the loop below can only run down to zero once it has
    // no listener.
    drop_live_subscription(live_->telegram, "trigger");
    api_.close();
    // A loop asleep on the fake clock wakes to find no listener.
    EXPECT_TRUE(tg_eventually([&] {
      if (clock_.waiters() > 0) clock_.advance(5s);
      return hub_->running->load() == 0;
    }));
    // The sink captures this fixture, so it is removed only after the running count was awaited,
    // and before lines_ is destroyed.
    set_diag_sink({});
  }

  // Serves two purposes: it keeps the "trigger" subscription alive and hands over the events
  // gathered since the last call. Calling it therefore empties the batch.
  std::expected<LiveEventBatch, std::string> listen() { return start_telegram_live(live_->telegram, "bot", "trigger"); }

  std::optional<std::int64_t> offset() {
    auto offsets = hub_->offsets.lock();
    auto it = offsets->find("bot");
    if (it == offsets->end()) return std::nullopt;
    return it->second;
  }
  LiveStatus status() {
    auto accounts = live_->telegram.accounts().lock();
    auto it = accounts->find("bot");
    // A missing account entry turns into a failure reading "no entry", so failure() shows it
    // instead of an empty string.
    return it == accounts->end() ? LiveStatus{LiveFailed{"no entry"}} : it->second.status;
  }
  std::string failure() {
    auto s = status();
    auto* failed = std::get_if<LiveFailed>(&s);
    return failed ? failed->sentence : "";
  }
  // Wait until update_requests() is above i before calling this, since at() throws for a poll that
  // hasn't been made.
  Json poll_body(std::size_t i) { return Json::parse(api_.received("getUpdates").at(i).body); }

  // The fake time the loop sleeps before its next getUpdates.
  std::chrono::milliseconds wait_before_poll(std::size_t polls_before) {
    // Adds up the sleeps until the request count passes polls_before. Long waits arrive in slices
    // of at most 5 s, so a 7 s wait takes more than one round, and the sum is what the tests
    // compare.
    std::chrono::milliseconds total{0};
    EXPECT_TRUE(tg_eventually([&] {
      if (api_.update_requests() > polls_before) return true;
      if (clock_.wait_until_idle(20ms)) {
        const auto due = *clock_.next_due_in();
        EXPECT_LE(due, 5s);
        total += due;
        listen();  // the trigger keeps polling meanwhile
        clock_.advance(due);
      }
      return false;
    }, 20s));
    return total;
  }

  testing::FakeClock clock_;
  testing::TelegramBotApiFake api_;
  std::shared_ptr<LiveEvents> live_;
  std::shared_ptr<TelegramHub> hub_;
  std::atomic<int> wakes_{0};
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

TEST_F(TelegramHubTest, WithoutAListenerNothingIsAsked) {
  telegram_hub_loop("bot", hub_);
  EXPECT_EQ(api_.update_requests(), 0u);
}

TEST_F(TelegramHubTest, FirstPollCountsOneConnectAndStoresTheNextOffset) {
  ASSERT_TRUE(listen());
  // Only whole-number ids count. The highest is 12, so the next offset is 12 + 1 = 13; the
  // fractional id, the text id, the entry without an id and the bare string are passed over
  // without stopping the loop.
  api_.queue_updates(Json::array({
      {{"update_id", 10}, {"message", {{"text", "a"}}}},
      {{"update_id", 12}, {"message", {{"text", "b"}}}},
      {{"update_id", 12.5}},
      {{"update_id", "13"}},
      {{"message", {{"text", "no id"}}}},
      "not an update",
  }));
  // The second request goes out after the first answer was handled, so by then the offset and
  // status are settled.
  ASSERT_TRUE(tg_eventually([&] { return api_.update_requests() >= 2; }));
  const Json first = poll_body(0);
  // With nothing stored yet, the first poll leaves the offset out altogether rather than sending
  // 0.
  EXPECT_FALSE(first.contains("offset"));
  EXPECT_EQ(first["timeout"], 25);
  EXPECT_EQ(first["allowed_updates"], Json::array({"message", "channel_post"}));
  EXPECT_EQ(offset(), 13);
  EXPECT_EQ(poll_body(1)["offset"], 13);
  EXPECT_TRUE(std::holds_alternative<LiveConnected>(status()));

  auto batch = listen();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->connect_count, 1u);
  ASSERT_EQ(batch->events.size(), 2u);
  EXPECT_EQ(batch->events[0]["update_id"], 10);
  EXPECT_EQ(batch->events[0]["envelopeType"], "telegram");
  EXPECT_EQ(batch->bot_identity, (Json{{"botId", "42"}, {"botUsername", "mybot"}, {"meChat", "777"}, {"ownerId", ""}}));
  // One wake covers the whole answer, although it held two events.
  EXPECT_EQ(wakes_.load(), 1);

  // An empty answer keeps the offset and wakes nobody; a repeat is dropped.
  api_.queue_updates(Json::array());
  api_.queue_updates(Json::array({{{"update_id", 12}, {"message", {{"text", "b"}}}}}));
  // Polls two and three take the empty answer and the repeat; the fourth shows that both were
  // handled. Id 12 lies below the stored offset 13, which is why it's dropped.
  ASSERT_TRUE(tg_eventually([&] { return api_.update_requests() >= 4; }));
  EXPECT_EQ(offset(), 13);
  EXPECT_EQ(wakes_.load(), 1);
  EXPECT_TRUE(listen()->events.empty());
  EXPECT_EQ(listen()->connect_count, 1u);
}

TEST_F(TelegramHubTest, ServiceWaitsAreKept) {
  const struct {
    int status;
    const char* description;
    std::optional<int> retry_after;
    std::chrono::milliseconds wait;
    std::string sentence;
  } cases[] = {
      {429, "Too Many Requests: retry after 7", 7, 7s, "Telegram asked Vantrel to slow down"},
      {409, "Conflict: terminated by other getUpdates request", std::nullopt, 30s, kTgConflict},
  };
  ASSERT_TRUE(listen());
  std::size_t polls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    api_.queue_error(c.status, c.description, c.retry_after);
    ASSERT_TRUE(tg_eventually([&] { return clock_.waiters() > 0; }));
    EXPECT_EQ(failure(), c.sentence);
    // Counts the poll just refused. The wait ends when the next one arrives, and that poll then
    // takes the next case's error.
    ++polls;
    EXPECT_EQ(wait_before_poll(polls), c.wait);
  }
}

// A revoked token: the road checks it once more (getMe) and marks the
// account; from then on the bot's credential is refused before any request.
TEST_F(TelegramHubTest, RefusedTokenWaitsFiveMinutesInSlicesAndEndsSoonAfterTheLastListener) {
  ASSERT_TRUE(listen());
  const std::string unauthorized = R"({"ok":false,"error_code":401,"description":"Unauthorized"})";
  // The getMe refusal is queued before the 401, because the loop may ask getMe as soon as it sees
  // the poll refused.
  api_.queue_method("getMe", {401, {{"Content-Type", "application/json"}}, unauthorized});
  api_.queue_error(401, "Unauthorized");
  auto lines = [&] {
    std::lock_guard lock(lines_mutex_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [](const std::string& line) { return line.starts_with("pipelines: Telegram polling: "); });
  };
  ASSERT_TRUE(tg_eventually([&] { return clock_.waiters() > 0; }));
  EXPECT_EQ(failure(), kTgRevoked);
  ASSERT_TRUE(clock_.wait_until_idle());
  // Ends the first sleep. The next round fails on the marked account and logs a second line
  // without a getUpdates request.
  clock_.advance(*clock_.next_due_in());

  ASSERT_TRUE(tg_eventually([&] { return lines() == 2 && clock_.waiters() > 0; }));
  EXPECT_EQ(failure(), "Bot needs a new token (Pipelines → Accounts).");
  // 60 slices of 5 s make 300 s, the five minutes. The line count must stay at 2 throughout, and
  // listen() keeps the subscription from lapsing.
  for (int slice = 0; slice < 60; ++slice) {
    ASSERT_TRUE(clock_.wait_until_idle());
    ASSERT_EQ(clock_.next_due_in(), std::chrono::milliseconds(5s)) << slice;
    EXPECT_EQ(lines(), 2) << slice;
    listen();
    clock_.advance(5s);
  }
  ASSERT_TRUE(tg_eventually([&] { return lines() == 3 && clock_.waiters() > 0; }));

  ASSERT_TRUE(clock_.wait_until_idle());
  clock_.advance(5s);
  ASSERT_TRUE(clock_.wait_until_idle());
  // The listener goes in the middle of a long wait, and the loop must end after the current slice,
  // not after the remaining minutes.
  drop_live_subscription(live_->telegram, "trigger");
  clock_.advance(5s);
  EXPECT_TRUE(tg_eventually([&] { return hub_->running->load() == 0; }));
  EXPECT_EQ(api_.update_requests(), 1u);

  std::lock_guard lock(lines_mutex_);
  EXPECT_EQ(lines_.front(), std::string("pipelines: Telegram polling: ") + kTgRevoked);
  for (const auto& line : lines_) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
}

TEST_F(TelegramHubTest, BackoffDoublesToAMinuteAndResetsAfterASuccess) {
  ASSERT_TRUE(listen());
  std::vector<std::chrono::milliseconds> waits;
  // Doubling from 1 s gives 32 s at the sixth failure; the seventh would be 64 s and is held at 60
  // s.
  for (std::size_t i = 0; i < 8; ++i) {
    api_.queue_error(500, "Internal Server Error");
    waits.push_back(wait_before_poll(i + 1));
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
  api_.queue_updates(Json::array());
  // Eight polls failed and the ninth takes the empty answer, so a tenth request means the success
  // was handled. The 502 then answers that tenth poll, and the wait is back at 1 s.
  ASSERT_TRUE(tg_eventually([&] { return api_.update_requests() >= 10; }));
  api_.queue_error(502, "Bad Gateway");
  EXPECT_EQ(wait_before_poll(10), 1s);
}

}  // namespace
}  // namespace vantrel
