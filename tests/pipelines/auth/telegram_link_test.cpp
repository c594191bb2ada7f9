/*
 * Checks the linking of a Telegram bot account to a person's phone, from the one-time code to the
 * stored chat. Start makes a code, wait listens for a private message with it, and confirm stores
 * the chat that sent it; all of them work on one pending link that lives outside the fixtures. The
 * first tests call the matching and label functions directly, the next run the commands without a
 * Bot API, and the last run the real hub against a local one. Time in the waits comes from the
 * fake clock, so a test has to move it for a wait to go on or run out.
 */
#include "pipelines/auth/telegram_link.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "pipelines/engine/live_events.hpp"
#include "pipelines/nodes/telegram/telegram_hub.hpp"
#include "support/child_process.hpp"
#include "support/fake_clock.hpp"
#include "support/loopback_server.hpp"
#include "support/mcp_peers.hpp"
#include "support/peer_waits.hpp"
#include "support/service_routes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"
#include "pasted_accounts_fixture.hpp"

namespace vantrel {
namespace {
namespace telegram_link_test {

using namespace std::chrono_literals;

// Has the shape of a real code: "vantrel-" and sixteen hex digits, 24 characters in all.
constexpr char kCode[] = "vantrel-0123456789abcdef";
// The 5 before the colon is the bot's id, and matches bot_id and the subject "bot/5" in the
// fixture.
constexpr char kLinkToken[] = "5:phone-link-token";

// Builds an update as the Bot API sends it. The text is a Json so that a case can pass a number
// instead of a string.
Json private_message(Json text, Json from = {{"id", 501}, {"first_name", "Mia"}, {"username", "mia"}, {"is_bot", false}},
                     Json chat = {{"id", 501}, {"type", "private"}}) {
  Json message = {{"chat", std::move(chat)}, {"text", std::move(text)}};
  // A null sender leaves the field out, while an empty object keeps it with nothing inside; the
  // cases below use both.
  if (!from.is_null()) message["from"] = std::move(from);
  return {{"update_id", 1}, {"message", std::move(message)}};
}

// The trimmed text has to be the code, alone or after /start, with nothing else beside it. A
// sender is refused only when is_bot is the boolean true, so the text "true" or a missing sender
// still matches. The chat must be private and its id a whole number: 1.5, "501" and a missing id
// are refused.
TEST(TelegramStartMatch, OnlyAPrivateMessageFromAPersonWithTheCode) {
  const std::string code = kCode;
  const struct {
    Json update;
    bool matches;
  } cases[] = {
      {private_message("/start " + code), true},
      {private_message(code), true},
      {private_message("  /start    " + code + "  "), true},
      {private_message("\t" + code + "\n"), true},
      {private_message("/start"), false},
      {private_message("/start "), false},
      {private_message("/start other"), false},
      {private_message("/start " + code + " x"), false},
      {private_message("hello " + code), false},
      {private_message(42), false},
      {private_message("/start " + code, {{"id", 7}, {"is_bot", true}}), false},
      {private_message("/start " + code, {{"id", 7}, {"is_bot", "true"}}), true},
      {private_message("/start " + code, nullptr), true},
      {private_message("/start " + code, Json::object(), {{"id", -100}, {"type", "group"}}), false},
      {private_message("/start " + code, Json::object(), {{"id", 1.5}, {"type", "private"}}), false},
      {private_message("/start " + code, Json::object(), {{"id", "501"}, {"type", "private"}}), false},
      {private_message("/start " + code, Json::object(), {{"type", "private"}}), false},
      {{{"channel_post", private_message("/start " + code)["message"]}}, false},
      {Json::array(), false},
  };
  // The update is printed on failure, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(telegram_start_match(c.update, code).has_value(), c.matches) << c.update;
  // A bare /start has nothing after it, which would equal an empty code, so an empty code must
  // match nothing.
  EXPECT_FALSE(telegram_start_match(private_message("/start"), ""));

  const auto chat = telegram_start_match(private_message("/start " + code), code);
  ASSERT_TRUE(chat);
  // The number 501 comes back as text, the form in which it is stored.
  EXPECT_EQ(chat->chat_id, "501");
  EXPECT_EQ(chat->name, "Mia");
  EXPECT_EQ(chat->username, "mia");
  EXPECT_TRUE(chat->via_code);
  // The chat id is the lowest 64-bit integer, written as a subtraction because its digits without
  // the sign don't fit a signed literal. It must come back as text with no digit lost.
  const auto nameless = telegram_start_match(
      private_message(code, {{"id", 3}, {"first_name", "Bo"}}, {{"id", -9223372036854775807 - 1}, {"type", "private"}}),
      code);
  ASSERT_TRUE(nameless);
  EXPECT_EQ(nameless->username, "");
  EXPECT_EQ(nameless->chat_id, "-9223372036854775808");
}

TEST(TelegramLinkLabel, TheLineUnderTheBotsName) {
  // An empty name is what makes the label say that no phone is linked.
  EXPECT_EQ(telegram_link_label("probe_bot", "Mia"), "@probe_bot · sends to Mia");
  EXPECT_EQ(telegram_link_label("probe_bot", ""), "@probe_bot · not linked to your phone yet");
  std::vector<std::string> scopes = {"telegram:linked", "telegram:bot", "telegram:linked", "x"};
  // Removes each copy of the scope, not just the first, and keeps the order of the rest.
  drop_linked_scope(scopes);
  EXPECT_EQ(scopes, (std::vector<std::string>{"telegram:bot", "x"}));
}

// A Telegram bot account and a Discord one; the pending link is emptied after each test.
class TelegramLinkCommands : public ::testing::Test, protected testing::PastedAccountsFixture {
 protected:
  TelegramLinkCommands() {
    keep_secret(kLinkToken);
    Account bot = bot_row("tg1", "telegram", "bot/5", kTelegramBot);
    bot.scopes = {"telegram:bot"};
    // The row starts out unlinked: this text and the single scope above are what confirm later
    // changes.
    bot.email = "@probe_bot · not linked to your phone yet";
    BotCredential credential;
    credential.core = OAuthCredential{kTelegramBot, kLinkToken, std::nullopt, UINT64_MAX, "telegram:bot", "@probe_bot",
                                      std::nullopt};
    credential.bot_id = "5";
    credential.username = "probe_bot";
    add_account(bot, bot_credential_json(credential));
    BotCredential discord;
    discord.core.client_id = kDiscordBot;
    discord.core.access_token = "discord-token";
    // A stored account of another service, for trying the commands with the wrong kind of account.
    add_account(bot_row("d1", "discord", "bot/1", kDiscordBot), bot_credential_json(discord));
    // Built on the fake clock and shared through pipelines_, so the commands and the hub of the
    // later tests see the same subscriptions.
    live_ = std::make_shared<LiveEvents>(clock_);
    pipelines_->live_events = live_;
  }
  // The pending link is not a member, so without this it would carry over into the next test.
  ~TelegramLinkCommands() override { telegram_link_cancel(); }

  Json start(std::string account = "tg1") { return json("pipelines_telegram_link_start", {{"accountId", account}}); }
  // The wait, answered on a thread of its own while the test moves the clock.
  std::future<std::string> wait(std::string account = "tg1") {
    // The destructor of a future from std::async blocks until its thread ends, so a wait has to be
    // answered, cancelled or timed out before the future goes.
    return std::async(std::launch::async, [this, account] {
      return testing::page_command_text(app_, "pipelines_telegram_link_wait", {{"accountId", account}});
    });
  }
  // Moves the clock 500 ms at a time (and real time a little) until `answer` is there.
  std::string when_answered(std::future<std::string>& answer, std::chrono::milliseconds step = 500ms) {
    // At most 400 rounds: ten seconds of real time and, with the usual step, 200 seconds on the
    // fake clock.
    for (int i = 0; i < 400; ++i) {
      if (answer.wait_for(25ms) == std::future_status::ready) return answer.get();
      clock_.advance(step);
    }
    ADD_FAILURE() << "the wait never answered";
    // Ends the link and moves the clock once more, so that the get below has an answer to return
    // instead of blocking.
    telegram_link_cancel();
    clock_.advance(step);
    return answer.get();
  }
  // Moves the clock half a second per poll, so 8 polls are four seconds of fake time. It gives
  // false as soon as an answer is there, and leaves that answer in the future for the caller.
  bool still_waiting(std::future<std::string>& answer, int polls) {
    for (int i = 0; i < polls; ++i) {
      // Makes sure something is waiting on the clock before it moves; otherwise the step could be
      // over before the wait has begun.
      clock_.wait_for_waiters(1, 2s);
      clock_.advance(500ms);
      if (answer.wait_for(50ms) == std::future_status::ready) return false;
    }
    return true;
  }
  bool subscribed(std::string_view key) {
    // The lock is held for the whole search, as the hub may change the listeners meanwhile.
    auto accounts = live_->telegram.accounts().lock();
    for (const auto& [id, entry] : *accounts) {
      if (entry.listeners.contains(key)) return true;
    }
    return false;
  }

  testing::FakeClock clock_;
  std::shared_ptr<LiveEvents> live_;
};

TEST_F(TelegramLinkCommands, StartGivesAOneTimeLinkToTheBot) {
  const Json offer = start();
  const std::string code = offer["code"].get<std::string>();
  ASSERT_EQ(code.size(), 24u);
  EXPECT_TRUE(code.starts_with("vantrel-"));
  // The search starts at 8, right after "vantrel-", and finds nothing when only hex digits follow.
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef", 8), std::string::npos);
  EXPECT_EQ(offer["link"], "https://t.me/probe_bot?start=" + code);
  EXPECT_EQ(offer["botUsername"], "probe_bot");
  // The first seven characters of the raw answer show that link is its first field.
  EXPECT_EQ(call("pipelines_telegram_link_start", {{"accountId", "tg1"}}).substr(0, 7), R"({"link")");
  // A new start never reuses the code. It also replaces the pending link, so the open below uses
  // the newest code, and only the prefix is compared.
  EXPECT_NE(start()["code"], code);

  EXPECT_EQ(call("pipelines_telegram_link_open", {{"accountId", "tg1"}}), "null");
  ASSERT_EQ(app_.opener_.opened.size(), 1u);
  EXPECT_TRUE(app_.opener_.opened[0].starts_with("https://t.me/probe_bot?start=vantrel-"));
  // The pending link belongs to tg1, so another account can't open it.
  EXPECT_EQ(call("pipelines_telegram_link_open", {{"accountId", "d1"}}), "error Click Link my phone again.");
}

TEST_F(TelegramLinkCommands, OnlyTheLinkedAccountsPendingLinkIsUsed) {
  EXPECT_EQ(call("pipelines_telegram_link_start", {{"accountId", "d1"}}), "error That isn't a Telegram account.");
  EXPECT_EQ(call("pipelines_telegram_link_start", {{"accountId", "gone"}}), "error That account was removed.");
  // The row stays but its keyring item no longer holds a token, which gives a different sentence
  // than a removed account.
  backend_->put(kKeychainService, account_item_name("tg1"), "{}");
  EXPECT_EQ(call("pipelines_telegram_link_start", {{"accountId", "tg1"}}), "error Its token is missing from the keyring.");
}

TEST_F(TelegramLinkCommands, AWaitForAnotherAccountOrAConfirmWithoutAChatEndsTheLink) {
  start();
  EXPECT_EQ(call("pipelines_telegram_link_wait", {{"accountId", "d1"}}), "error Click Link my phone again.");
  EXPECT_EQ(call("pipelines_telegram_link_confirm", {{"accountId", "d1"}}), "error Click Link my phone again.");
  // The right account, but no message has come in, so there is no chat to store.
  EXPECT_EQ(call("pipelines_telegram_link_confirm", {{"accountId", "tg1"}}), "error Click Link my phone again.");
  // The link without a chat was used up.
  EXPECT_EQ(call("pipelines_telegram_link_wait", {{"accountId", "tg1"}}), "error Click Link my phone again.");
  start();
  EXPECT_EQ(call("pipelines_telegram_link_cancel"), "null");
  // Cancelling with nothing pending is no error, so the page may do it at any time.
  EXPECT_EQ(call("pipelines_telegram_link_cancel"), "null");
  EXPECT_EQ(call("pipelines_telegram_link_open", {{"accountId", "tg1"}}), "error Click Link my phone again.");
  // None of the failed steps changed the account's row.
  EXPECT_EQ(account("tg1").email, "@probe_bot · not linked to your phone yet");
}

// npm telegram-test-api as the Bot API, behind socat's TLS, read by the hub
// that serves the live events in the program.
class TelegramPhoneLink : public TelegramLinkCommands {
 protected:
  // Starts the parts in the order they depend on each other: the API server, the TLS front before
  // it, the route to that front, and last the hub that polls through it. This is SetUp and not the
  // constructor because ASSERT needs a function that returns void.
  void SetUp() override {
    const auto dir = std::filesystem::path(VANTREL_TESTS_DIR) / "telegram_api";
    ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "telegram-test-api"))
        << "tests/telegram_api/node_modules is missing; run scripts/bootstrap";
    const std::uint16_t api_port = testing::closed_port();
    const std::uint16_t tls_port = testing::closed_port();
    auto server = testing::ChildProcess::start({testing::pinned_node().string(), (dir / "server.mjs").string(),
                                                 std::to_string(api_port)});
    ASSERT_TRUE(server);
    server_.emplace(std::move(*server));
    // Waits for the line with the port, so nothing connects before the server is up.
    const auto ready = testing::next_peer_line(*server_, "npm telegram-test-api", [](const std::string& line) {
      return line.find("\"port\"") != std::string::npos;
    });
    ASSERT_TRUE(ready) << ready.error();
    const auto certificate = testing::make_test_certificate({"api.telegram.org"});
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before socat reads it.
    std::ofstream(files_.path() / "cert.pem") << certificate.cert_pem;
    std::ofstream(files_.path() / "key.pem") << certificate.key_pem;
    // socat takes TLS on one port and passes the plain bytes to the API server on the other. With
    // verify=0 it asks the client for no certificate; the client still checks socat's, through the
    // CA given to the route.
    auto front = testing::ChildProcess::start(
        {"socat",
         fmt::format("OPENSSL-LISTEN:{},bind=127.0.0.1,reuseaddr,fork,cert={},key={},verify=0", tls_port,
                     (files_.path() / "cert.pem").string(), (files_.path() / "key.pem").string()),
         fmt::format("TCP:127.0.0.1:{}", api_port)});
    ASSERT_TRUE(front) << "socat is missing: run scripts/bootstrap";
    front_.emplace(std::move(*front));
    const auto listening = testing::wait_listening(*front_, "socat", tls_port);
    ASSERT_TRUE(listening) << listening.error();
    testing::route_host("api.telegram.org", 443, tls_port, certificate.ca_pem);
    // The hub gets the same live_ as the commands, so a subscription made by the wait is one that
    // it polls for.
    hub_ = std::make_shared<TelegramHub>(kTelegramBotApiBase, service_, live_, [] {});
    start_telegram_hub(hub_, *live_);
  }
  ~TelegramPhoneLink() override {
    telegram_link_cancel();
    // Covers a test that stopped early with its subscription still there, which would keep the hub
    // polling.
    drop_live_subscription(live_->telegram, "link/tg1");
    // The hub's loop ends at its next poll once nobody listens.
    for (int i = 0; hub_ && hub_->running->load() > 0 && i < 400; ++i) std::this_thread::sleep_for(25ms);
    testing::clear_routes();
  }

  // One line out, one line back: replies carry no id, so each has to be read before the next
  // command is sent. A missing or unreadable reply becomes null and fails the caller's comparison.
  Json tell(const Json& command) {
    EXPECT_TRUE(server_->write_line(command.dump()));
    return parse_json(server_->read_line().value_or("")).value_or(Json());
  }
  // The message argument carries fields that differ from the usual sender or chat, such as a group
  // or a bot.
  void user_says(std::string text, Json message = Json::object()) {
    EXPECT_EQ(tell({{"user", {{"token", kLinkToken}, {"text", text}, {"message", message}}}}), (Json{{"sent", true}}));
  }

  // Declared before the processes, so the certificate files are removed only after socat and the
  // server are gone.
  testing::TempDir files_;
  std::optional<testing::ChildProcess> server_;
  std::optional<testing::ChildProcess> front_;
  std::shared_ptr<TelegramHub> hub_;
};

TEST_F(TelegramPhoneLink, TheCodeFromThePersonLinksThePhone) {
  const std::string code = start()["code"].get<std::string>();
  auto answer = wait();
  // Two polls first, so the wait is running before any message is sent.
  ASSERT_TRUE(still_waiting(answer, 2));
  user_says("/start");
  user_says("/start something-else");
  user_says("/start " + code, {{"chat", {{"id", -100}, {"type", "group"}}}});
  user_says("/start " + code, {{"from", {{"is_bot", true}}}});
  // The same code sent to another bot of the server.
  EXPECT_EQ(tell({{"user", {{"token", "6:another-bot-token"}, {"text", "/start " + code}}}}), (Json{{"sent", true}}));
  // Four seconds of fake time, so the five messages above have been polled for and passed over,
  // not just left unread.
  EXPECT_TRUE(still_waiting(answer, 8));
  user_says("   /start    " + code + "  ");
  EXPECT_EQ(when_answered(answer), R"({"name":"Mia","username":"testUserName","viaCode":true})");
  // The wait drops its subscription with the answer, before any confirm.
  EXPECT_FALSE(subscribed("link/tg1"));

  const Json linked = json("pipelines_telegram_link_confirm", {{"accountId", "tg1"}});
  EXPECT_EQ(linked["email"], "@probe_bot · sends to Mia");
  EXPECT_EQ(linked["scopes"], Json::array({"telegram:bot", "telegram:linked"}));
  const Json stored = item_json("tg1");
  // The chat and name join the token in the same keyring item, and the token itself is kept.
  EXPECT_EQ(stored["meChat"], "501");
  EXPECT_EQ(stored["meName"], "Mia");
  EXPECT_EQ(stored["accessToken"], kLinkToken);
  // The bot has written once, to chat 501 alone; the group and the other senders got nothing.
  const Json history = tell({{"history", kLinkToken}});
  EXPECT_EQ(history["history"], Json::array({kTelegramLinkedMessage}));
  EXPECT_EQ(history["chats"], Json::array({"501"}));
  EXPECT_EQ(accounts_events_, 1);
  // A confirm uses the link up, so a second one needs a new start.
  EXPECT_EQ(call("pipelines_telegram_link_confirm", {{"accountId", "tg1"}}), "error Click Link my phone again.");

  // Linking again with the code alone: the scope stays once.
  const std::string again = start()["code"].get<std::string>();
  auto second = wait();
  ASSERT_TRUE(still_waiting(second, 1));
  user_says(again);
  EXPECT_EQ(when_answered(second), R"({"name":"Mia","username":"testUserName","viaCode":true})");
  // The account already has telegram:linked from the first round, and linking again must not add a
  // second copy.
  EXPECT_EQ(json("pipelines_telegram_link_confirm", {{"accountId", "tg1"}})["scopes"],
            Json::array({"telegram:bot", "telegram:linked"}));
}

TEST_F(TelegramPhoneLink, NobodyPressingStartEndsTheWaitAfterFiveMinutes) {
  start();
  auto answer = wait();
  ASSERT_TRUE(still_waiting(answer, 1));
  ASSERT_TRUE(subscribed("link/tg1"));
  clock_.wait_for_waiters(1, 2s);
  // One poll has already taken 500 ms, so this brings the total to exactly the limit.
  clock_.advance(kTelegramLinkLimit - 500ms);
  // Exactly five minutes is still within.
  EXPECT_NE(answer.wait_for(300ms), std::future_status::ready);
  // The next half-second step passes the limit and ends the wait.
  EXPECT_EQ(when_answered(answer), std::string("error ") + kNobodyPressedStart);
  EXPECT_FALSE(subscribed("link/tg1"));
}

TEST_F(TelegramPhoneLink, StartingAgainCancelsTheWaitingLink) {
  const std::string first = start()["code"].get<std::string>();
  auto answer = wait();
  ASSERT_TRUE(still_waiting(answer, 1));
  // Starting again replaces the pending link while the first wait is still running; that wait must
  // end as cancelled, not go on with the new code.
  const std::string second = start()["code"].get<std::string>();
  EXPECT_NE(first, second);
  EXPECT_EQ(when_answered(answer), "error cancelled");
  // The first code no longer links anything.
  auto next = wait();
  ASSERT_TRUE(still_waiting(next, 1));
  user_says("/start " + first);
  // Three seconds of fake time, enough for the old code to be polled and ignored before the new
  // one is sent.
  EXPECT_TRUE(still_waiting(next, 6));
  user_says("/start " + second);
  EXPECT_EQ(when_answered(next), R"({"name":"Mia","username":"testUserName","viaCode":true})");
}

}  // namespace telegram_link_test
}  // namespace
}  // namespace vantrel
