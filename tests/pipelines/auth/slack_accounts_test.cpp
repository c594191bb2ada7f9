/*
 * Checks how three pasted Slack tokens become one stored account. Each test sends the page's
 * command through add or call; the program then asks the fake Slack who the tokens belong to, and
 * the test reads the result from the account row and the keyring. The fake looks its auth.test
 * answers up by token in tests_, so a test can move a token to another workspace with workspace
 * before it sends the command. The same token, team and user names run through the fixture and the
 * expected values, so they have to change together.
 */
#include "pipelines/auth/slack_accounts.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "support/fake_service.hpp"
#include "pasted_accounts_fixture.hpp"

namespace vantrel {
namespace {
namespace slack_accounts_test {

using testing::ReceivedRequest;
using testing::ServerReply;

// Slack's Web API as auth.test, apps.connections.open and users.info answer
// for each token; one workspace per bot token.
class SlackAccounts : public ::testing::Test, protected testing::PastedAccountsFixture {
 protected:
  SlackAccounts() {
    for (const char* token : {"xapp-1-A", "xoxb-1-B", "xoxp-1-U", "xoxb-2-B", "xoxp-2-U"}) keep_secret(token);
    // A bot token and a user token with the same number belong to the same team, as the program
    // requires of a pair.
    workspace("xoxb-1-B", "T1", "UBOT");
    workspace("xoxp-1-U", "T1", "U1");
    workspace("xoxb-2-B", "T2", "UBOT2");
    workspace("xoxp-2-U", "T2", "U2");
    // The answer is looked up at each request, so a later call to workspace takes effect at once.
    slack_.on("POST", "/api/auth.test", [this](const ReceivedRequest& r) { return test_answer(r); });
    slack_.on("POST", "/api/apps.connections.open", [](const ReceivedRequest&) {
      return ServerReply{200, {{"Content-Type", "application/json"}}, R"({"ok":true,"url":"wss://example/"})"};
    });
    slack_.on("POST", "/api/users.info", [](const ReceivedRequest& r) {
      // The body is compared as a whole: only exactly "user=U2" gives Bo, and any other request
      // gives Ann Lee.
      const bool second = r.body == "user=U2";
      const Json user = {{"ok", true},
                         {"user", {{"profile", {{"real_name", second ? "Bo" : "Ann Lee"},
                                                {"email", second ? "bo@acme.example" : "ann@acme.example"},
                                                {"image_72", "https://pictures.example/72"}}}}}};
      return ServerReply{200, {{"Content-Type", "application/json"}}, user.dump()};
    });
    // The path and host match the image_72 address above, so the program's picture download ends
    // here.
    pictures_.on("GET", "/72", ServerReply{200, {{"Content-Type", "image/png"}}, "png!"});
  }

  // Assigning by token replaces an earlier answer. The team name is made from the id: T1 becomes
  // "Acme T1".
  void workspace(std::string token, std::string team, std::string user) {
    std::lock_guard lock(mutex_);
    tests_[std::move(token)] = Json{{"ok", true}, {"team_id", team}, {"team", "Acme " + team}, {"user_id", user}};
  }
  ServerReply test_answer(const ReceivedRequest& r) {
    std::lock_guard lock(mutex_);
    // Drops the seven characters of "Bearer " to leave the token.
    const std::string token = r.header("authorization").value_or("").substr(7);
    auto it = tests_.find(token);
    // An unknown token still gets status 200; Slack's Web API reports the failure in the body with
    // ok false.
    const Json body = it == tests_.end() ? Json{{"ok", false}, {"error", "invalid_auth"}} : it->second;
    // The same scope header goes out for bot and user tokens, which is why chat:write turns up
    // once under each prefix in the saved account.
    return ServerReply{200, {{"Content-Type", "application/json"}, {"X-OAuth-Scopes", "chat:write"}}, body.dump()};
  }
  // The number picks the pair: 2 sends xoxb-2-B and xoxp-2-U. The app-level token is the same for
  // both workspaces, so only the pair decides whose account it is.
  std::string add(int workspace, Json reconnect = nullptr) {
    const std::string n = std::to_string(workspace);
    return call("pipelines_add_slack_account", {{"appToken", "xapp-1-A"},
                                                {"botToken", "xoxb-" + n + "-B"},
                                                {"userToken", "xoxp-" + n + "-U"},
                                                {"reconnect", reconnect}});
  }

  // Guards tests_, which the fake's handler reads while the test's thread may write it.
  std::mutex mutex_;
  std::map<std::string, Json> tests_;
  // Declared after tests_ and mutex_, so the fake goes before the data its handler uses.
  testing::FakeService slack_{"slack.com"};
  testing::FakeService pictures_{"pictures.example"};
};

TEST_F(SlackAccounts, ThreeTokensMakeOneAccountWithAllOfThemInTheKeyring) {
  const Json saved = Json::parse(add(1));
  EXPECT_EQ(saved["provider"], "slack");
  EXPECT_EQ(saved["displayName"], "Ann Lee · Acme T1");
  EXPECT_EQ(saved["email"], "ann@acme.example");
  // The picture is stored inside the account as a data URL; cG5nIQ== is the base64 form of the
  // "png!" that the fake sends.
  EXPECT_EQ(saved["avatarUrl"], "data:image/png;base64,cG5nIQ==");
  EXPECT_EQ(saved["scopes"], Json::array({"bot:chat:write", "user:chat:write", "app:connections:write"}));
  const std::string id = saved["id"].get<std::string>();
  // The account is identified by the team and the person, not the bot's user, UBOT.
  EXPECT_EQ(account(id).subject, "T1/U1");
  EXPECT_EQ(account(id).client_id, "slack-app-tokens");
  const auto stored = parse_slack_credential(*item(id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->core.access_token, "xoxb-1-B");
  EXPECT_EQ(stored->app_token, "xapp-1-A");
  EXPECT_EQ(stored->user_token, "xoxp-1-U");
  EXPECT_EQ(stored->team_id, "T1");
  EXPECT_EQ(stored->user_id, "U1");
  EXPECT_EQ(stored->bot_user_id, "UBOT");
  EXPECT_EQ(accounts_events_, 1);
}

TEST_F(SlackAccounts, TheSameTokensAgainUpdateTheOneAccount) {
  const Json first = Json::parse(add(1));
  const Account before = account(first["id"].get<std::string>());
  // Takes the picture away between the two calls, so the second one can't download it.
  pictures_.on("GET", "/72", ServerReply{404, {}, ""});
  const Json second = Json::parse(add(1));
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["avatarUrl"], first["avatarUrl"]);  // an unreachable picture keeps the old one
  // The second add updates the row in place and keeps its creation time.
  EXPECT_EQ(account(before.id).created_ms, before.created_ms);
  EXPECT_EQ(accounts().size(), 1u);
}

TEST_F(SlackAccounts, AnotherWorkspaceOnReconnectChangesNothing) {
  const Json first = Json::parse(add(1));
  const std::string id = first["id"].get<std::string>();
  const std::string stored = *item(id);
  // The tokens of workspace 2 are valid, but T2/U2 is not the account's T1/U1, so the reconnect is
  // refused and the keyring item stays as it was.
  EXPECT_EQ(add(2, id), "error Those tokens are for someone else (or another workspace), not Ann Lee · Acme T1.");
  EXPECT_EQ(*item(id), stored);
  EXPECT_EQ(accounts().size(), 1u);
  EXPECT_EQ(add(1, "gone"), "error That account was removed.");
}

TEST_F(SlackAccounts, TheChecksSentenceIsAnsweredAndNothingIsStored) {
  // Moves only the user token to T2 while the bot token stays in T1, so both are accepted by Slack
  // and only the comparison of teams fails.
  workspace("xoxp-1-U", "T2", "U1");
  EXPECT_EQ(add(1), "error The bot token and the user token are from different workspaces. Copy both from the same app.");
  // Here a bot token is in the app-level box, and the answer names the prefix it found there.
  EXPECT_EQ(call("pipelines_add_slack_account",
                 {{"appToken", "xoxb-1-B"}, {"botToken", "xoxb-1-B"}, {"userToken", "xoxp-1-U"}, {"reconnect", nullptr}}),
            "error The app-level token starts with xapp-; that one starts with xoxb-. Check which box it went in.");
  EXPECT_TRUE(accounts().empty());
  // A refused command leaves neither a row nor a keyring item behind.
  EXPECT_EQ(backend_->item_count(), 0u);
}

}  // namespace slack_accounts_test
}  // namespace
}  // namespace vantrel
