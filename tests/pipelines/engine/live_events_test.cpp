/*
 * Checks the queues between live chat connections and the triggers that read them. A start call
 * subscribes a key to an account and takes what is queued for that key; push_live_event fills the
 * queues, while set_live_status and set_bot_identity report on the connection. No network is
 * involved: the starter of each table only notes the account in started_, and a fake clock moves
 * the connecting time. The last test reaches the tables through LiveEventsService, which looks the
 * account up in the store first.
 */
#include "pipelines/engine/live_events.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/accounts/accounts.hpp"
#include "support/fake_clock.hpp"
#include "support/store_fixture.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// The connection side as a test drives it: it records each start and
// delivers what the test hands it.
class LiveTables : public ::testing::Test {
 protected:
  // Declared before live_, which is constructed from it: members are initialised in the order of
  // their declaration.
  testing::FakeClock clock_;
  LiveEvents live_{clock_};
  std::vector<std::string> started_;

  void SetUp() override {
    for (LiveEventTable* table : {&live_.slack, &live_.telegram, &live_.discord}) {
      // The closure captures the table pointer by value, since the loop variable is gone by the
      // time a start call runs it.
      table->starter().set([this, table](std::string account) { started_.push_back(table->label() + "/" + account); });
    }
  }

  static std::vector<std::string> texts(const LiveEventBatch& batch) {
    std::vector<std::string> out;
    for (const auto& e : batch.events) out.push_back(e["text"].get<std::string>());
    return out;
  }
  static Json message(std::string id, std::string text) { return {{"id", id}, {"text", text}}; }
};

TEST_F(LiveTables, TheFirstTakeStartsOneConnectionAndAnswersAnEmptyBatch) {
  auto first = start_telegram_live(live_.telegram, "acc", "trigger-1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->events.empty());
  EXPECT_TRUE(first->bot_identity.is_null());
  EXPECT_EQ(first->connect_count, 0u);
  // Neither a repeated take nor a second key starts another connection; the starter runs once for
  // the account.
  ASSERT_TRUE(start_telegram_live(live_.telegram, "acc", "trigger-1"));
  ASSERT_TRUE(start_telegram_live(live_.telegram, "acc", "trigger-2"));
  EXPECT_EQ(started_, std::vector<std::string>{"Telegram/acc"});
}

TEST_F(LiveTables, AConnectionThatNeverComesUpIsReportedAfterThirtySeconds) {
  ASSERT_TRUE(start_telegram_live(live_.telegram, "acc", "k"));
  // The limit is exclusive: at exactly 30 seconds the answer is still an empty batch, and one
  // second later it is the error.
  clock_.advance(30s);
  EXPECT_TRUE(start_telegram_live(live_.telegram, "acc", "k"));
  clock_.advance(1s);
  EXPECT_EQ(start_telegram_live(live_.telegram, "acc", "k").error(), "Still connecting to Telegram…");
  // Slack is first taken 31 seconds into the test and still answers a batch, because its waiting
  // time counts from its own first take and not from Telegram's.
  EXPECT_EQ(start_slack_live(live_.slack, "acc", "k").value().events.size(), 0u);
  clock_.advance(31s);
  EXPECT_EQ(start_slack_live(live_.slack, "acc", "k").error(), "Still connecting to Slack…");

  // Events that arrived are answered even while still connecting.
  push_live_event(live_.telegram, "acc", message("1", "hello"), "message");
  auto batch = start_telegram_live(live_.telegram, "acc", "k");
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(texts(*batch), std::vector<std::string>{"hello"});
  // The last argument of push_live_event ends up in the event as envelopeType, beside the members
  // of the message itself.
  EXPECT_EQ(batch->events[0]["envelopeType"], "message");
}

TEST_F(LiveTables, AFailedConnectionAnswersQueuedEventsFirstThenItsSentence) {
  ASSERT_TRUE(start_discord_live(live_.discord, "acc", "k"));
  push_live_event(live_.discord, "acc", message("1", "before it broke"), "message");
  // The failure doesn't clear the queue. The next take returns the queued event, and only the take
  // after that, finding nothing queued, returns the sentence.
  set_live_status(live_.discord, "acc", "Discord refused the bot token.", false);
  auto batch = start_discord_live(live_.discord, "acc", "k");
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(texts(*batch), std::vector<std::string>{"before it broke"});
  EXPECT_EQ(start_discord_live(live_.discord, "acc", "k").error(), "Discord refused the bot token.");

  // Passing no sentence clears the earlier failure, and reporting the connection as up raises
  // connect_count to 1, so takes answer batches again.
  set_live_status(live_.discord, "acc", std::nullopt, true);
  set_bot_identity(live_.discord, "acc", {{"id", "bot-1"}});
  batch = start_discord_live(live_.discord, "acc", "k");
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->connect_count, 1u);
  EXPECT_EQ(batch->bot_identity, (Json{{"id", "bot-1"}}));
}

TEST_F(LiveTables, TwoTriggersOnOneAccountEachGetEveryEventOnce) {
  ASSERT_TRUE(start_telegram_live(live_.telegram, "acc", "a"));
  ASSERT_TRUE(start_telegram_live(live_.telegram, "acc", "b"));
  // A push puts the event into the queue of each key on the account, and a take empties only the
  // queue of its own key. That is why b still gets both events after a has taken them.
  push_live_event(live_.telegram, "acc", message("1", "one"), "message");
  push_live_event(live_.telegram, "acc", message("1", "one again"), "message");  // the same id: ignored
  push_live_event(live_.telegram, "acc", message("2", "two"), "message");
  EXPECT_EQ(texts(*start_telegram_live(live_.telegram, "acc", "a")), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(start_telegram_live(live_.telegram, "acc", "a")->events.empty());
  EXPECT_EQ(texts(*start_telegram_live(live_.telegram, "acc", "b")), (std::vector<std::string>{"one", "two"}));
}

TEST_F(LiveTables, RemovingAKeyDropsItsQueueAndAnUnknownKeyChangesNothing) {
  ASSERT_TRUE(start_slack_live(live_.slack, "acc", "a"));
  ASSERT_TRUE(start_slack_live(live_.slack, "acc", "b"));
  push_live_event(live_.slack, "acc", message("1", "one"), "message");
  drop_live_subscription(live_.slack, "nobody");
  drop_live_subscription(live_.slack, "a");
  // The lock is a temporary that ends with this statement, so the table is free again for the
  // start call that follows.
  EXPECT_FALSE(live_.slack.accounts().lock()->at("acc").listeners.contains("a"));
  EXPECT_EQ(texts(*start_slack_live(live_.slack, "acc", "b")), std::vector<std::string>{"one"});
  // Taken again, the key starts over with an empty queue.
  EXPECT_TRUE(start_slack_live(live_.slack, "acc", "a")->events.empty());
  // Subscribing a again starts nothing, since the account's connection was kept for b.
  EXPECT_EQ(started_, std::vector<std::string>{"Slack/acc"});
}

TEST_F(LiveTables, TheHostPicksTheTableByTheAccountsProvider) {
  testing::StoreFixture store;
  for (auto [id, provider] : {std::pair{"tg", "telegram"}, {"wa", "whatsapp"}, {"sl", "slack"}, {"dc", "discord"}}) {
    Account account;
    account.id = id;
    account.provider = provider;
    account.subject = id;
    auto access = store.access();
    ASSERT_TRUE(save_account(access.db(), account));
  }
  // The service shares ownership of its tables, so this test makes its own set instead of using
  // live_, and has to set the starters again.
  auto tables = std::make_shared<LiveEvents>(clock_);
  for (LiveEventTable* table : {&tables->slack, &tables->telegram, &tables->discord}) {
    table->starter().set([this, table](std::string account) { started_.push_back(table->label() + "/" + account); });
  }
  const LiveEventsService service = live_events_service(tables, store.shared());

  // Both refusals come before any connection is started: started_ below holds just the three
  // accounts whose provider has a table.
  EXPECT_EQ(service.subscribe("wa", "k").error(), "That account has no live events.");
  EXPECT_EQ(service.subscribe("gone", "k").error(), "That account was removed.");
  for (const char* id : {"tg", "sl", "dc"}) EXPECT_TRUE(service.subscribe(id, "k")) << id;
  EXPECT_EQ(started_, (std::vector<std::string>{"Telegram/tg", "Slack/sl", "Discord/dc"}));

  push_live_event(tables->telegram, "tg", message("1", "hi"), "message");
  // Only the key is given, without an account. The event queued for k a line earlier is dropped
  // with the subscription, so the new one starts empty.
  service.unsubscribe("k");
  EXPECT_TRUE(service.subscribe("tg", "k")->events.empty());
  // The reason the store was given, "closed", is not passed on; the caller gets a general
  // sentence.
  EXPECT_EQ(live_events_service(tables, PipelinesStore::unavailable("closed")).subscribe("tg", "k").error(),
            "Pipelines are unavailable.");
}

}  // namespace
}  // namespace vantrel
