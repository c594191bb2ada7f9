#include "pipelines/auth/setting_choices.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/url.hpp"
#include "pipelines/nodes/asana/asana_choices.hpp"
#include "support/fake_service.hpp"
#include "support/mcp_peers.hpp"
#include "support/peer_waits.hpp"
#include "support/temp_dir.hpp"
#include "pasted_accounts_fixture.hpp"

namespace vantrel {
namespace {
namespace setting_choices_test {

using testing::ReceivedRequest;
using testing::json_reply;
using testing::ServerReply;

constexpr char kSlackBotToken[] = "xoxb-choices-bot";
constexpr char kDiscordToken[] = "discord.choices.token";
constexpr char kAsanaToken[] = "asana-choices-token";


// From the query, or from the form a POST carries (Slack's own client posts).
std::string query_value(const ReceivedRequest& r, std::string_view name) {
  const auto q = r.target.find('?');
  const std::string form = r.method == "POST" ? r.body : q == std::string::npos ? "" : r.target.substr(q + 1);
  for (const auto& [key, value] : parse_form_urlencoded(form)) {
    if (key == name) return value;
  }
  return {};
}

OAuthCredential never_expiring(std::string kind, std::string token) {
  return OAuthCredential{std::move(kind), std::move(token), std::nullopt, std::numeric_limits<std::uint64_t>::max(),
                         "default", std::nullopt, std::nullopt};
}

// One account of each service, a Slack whose channel pages the test sets,
// a Discord with servers and channels, and an Asana.
class SettingChoices : public ::testing::Test, protected testing::PastedAccountsFixture {
 protected:
  SettingChoices() {
    for (const char* token : {kSlackBotToken, kDiscordToken, kAsanaToken}) keep_secret(token);
    SlackCredential slack;
    slack.core = never_expiring(kSlackAppTokens, kSlackBotToken);
    slack.app_token = "xapp-choices";
    slack.user_token = "xoxp-choices";
    add_account(bot_row("slack1", "slack", "T1/U1", kSlackAppTokens), slack_credential_json(slack));
    BotCredential discord;
    discord.core = never_expiring(kDiscordBot, kDiscordToken);
    discord.app_id = "123";
    add_account(bot_row("discord1", "discord", "bot/1", kDiscordBot), bot_credential_json(discord));
    BotCredential hook;
    hook.core = never_expiring(kDiscordWebhook, "hook-token");
    hook.webhook_url = "https://discord.com/api/v10/webhooks/1/hook-token";
    add_account(bot_row("hook1", "discord", "webhook/1", kDiscordWebhook), bot_credential_json(hook));
    BotCredential telegram;
    telegram.core = never_expiring(kTelegramBot, "1:telegram");
    add_account(bot_row("tg1", "telegram", "bot/9", kTelegramBot), bot_credential_json(telegram));
    add_account(bot_row("asana1", "asana", "a-1", kPersonalAccessToken),
                oauth_credential_json(never_expiring(kPersonalAccessToken, kAsanaToken)));

    for (const char* method : {"GET", "POST"}) {
      slack_.on(method, "/api/conversations.list", [this](const ReceivedRequest& r) { return slack_page(r); });
    }
    discord_servers(3);
    asana_.on("GET", "/api/1.0/workspaces",
              json_reply({{"data", {{{"gid", "2"}, {"name", "Beta"}}, {{"gid", "1"}, {"name", "Alpha"}, {"x", 1}}, 7}}}));
    asana_.on("GET", "/api/1.0/projects", json_reply({{"data", {{{"gid", "11"}, {"name", "Launch"}}}}}));
    asana_.on("GET", "/api/1.0/projects/11/sections", json_reply({{"next_page", nullptr}}));
  }

  // Three pages of two channels unless `cursor_of` says otherwise.
  ServerReply slack_page(const ReceivedRequest& r) {
    const std::string cursor = query_value(r, "cursor");
    const int page = cursor.empty() ? 0 : std::stoi(cursor.substr(1));
    Json channels = Json::array();
    for (int i = 0; i < 2; ++i) {
      const std::string n = std::to_string(page * 2 + i);
      channels.push_back({{"id", "C" + n}, {"name", "general-" + n}, {"is_member", i == 0}, {"is_private", page == 1}});
    }
    return json_reply({{"ok", true}, {"channels", channels}, {"response_metadata", {{"next_cursor", cursor_of(page)}}}});
  }
  std::function<std::string(int page)> cursor_of = [](int page) { return page < 2 ? "p" + std::to_string(page + 1) : ""; };

  void discord_servers(int count) {
    Json guilds = Json::array();
    for (int g = 0; g < count; ++g) {
      const std::string id = std::to_string(100 + g);
      guilds.push_back({{"id", id}, {"name", "Server " + id}});
      discord_.on("GET", "/api/v10/guilds/" + id + "/channels",
                  json_reply(Json::array({{{"id", id + "-voice"}, {"name", "Voice"}, {"type", 2}, {"position", 0}},
                                          {{"id", id + "-news"}, {"name", "news"}, {"type", 5}, {"position", 3}},
                                          {{"id", id + "-chat"}, {"name", "chat"}, {"type", 0}, {"position", 1}},
                                          {{"id", id + "-cat"}, {"name", "Text"}, {"type", 4}, {"position", 2}}})));
    }
    discord_.on("GET", "/api/v10/users/@me/guilds", json_reply(guilds));
  }
  std::string options(std::string command, std::string account, std::string what, Json parent = nullptr) {
    Json args = {{"accountId", account}, {"what", what}};
    if (command == "pipelines_asana_options") args["parent"] = parent;
    return call(std::move(command), args);
  }
  std::size_t slack_requests() { return slack_.requests().size(); }
  // The peer's printed line, read from its own client's paging.
  Json peer(std::string service, std::string base, std::string token, const testing::FakeService& fake) {
    testing::TempDir dir;
    const auto ca = dir.path() / "ca.pem";
    std::ofstream(ca) << fake.ca_pem();
    const auto script = std::filesystem::path(VANTREL_TESTS_DIR) / "chat_js" / "read_choices.mjs";
    const auto printed = testing::run_command(fmt::format("NODE_EXTRA_CA_CERTS='{}' '{}' '{}' {} '{}' '{}' 2>&1 | tail -n 1",
                                                          ca.string(), testing::pinned_node().string(), script.string(),
                                                          service, base, token));
    EXPECT_EQ(testing::missing_install("tests/chat_js", {testing::pinned_node(), script.parent_path() / "node_modules"}),
              std::nullopt);
    EXPECT_TRUE(printed);
    auto read = parse_json(printed.value_or(""));
    EXPECT_TRUE(read) << printed.value_or("");
    return read.value_or(Json());
  }

  testing::FakeService slack_{"slack.com"};
  testing::FakeService discord_{"discord.com"};
  testing::FakeService asana_{"app.asana.com"};
};

TEST_F(SettingChoices, SlackChannelsArePagedInSlacksOrder) {
  const Json listed = json("pipelines_slack_options", {{"accountId", "slack1"}, {"what", "channels"}});
  ASSERT_EQ(listed.size(), 6u);
  EXPECT_EQ(call("pipelines_slack_options", {{"accountId", "slack1"}, {"what", "channels"}}).substr(0, 70),
            R"([{"id":"C0","name":"general-0","isMember":true,"isPrivate":false},{"id)");
  EXPECT_EQ(listed[3], (Json{{"id", "C3"}, {"name", "general-3"}, {"isMember", false}, {"isPrivate", true}}));
  const auto sent = slack_.requests();
  EXPECT_EQ(sent[0].header("authorization"), std::string("Bearer ") + kSlackBotToken);
  EXPECT_EQ(query_value(sent[0], "types"), "public_channel,private_channel");
  EXPECT_EQ(query_value(sent[0], "exclude_archived"), "true");
  EXPECT_EQ(query_value(sent[0], "limit"), "200");
  EXPECT_EQ(query_value(sent[1], "cursor"), "p1");
}

TEST_F(SettingChoices, SlackPagingEndsOnAnEndlessOrRepeatingCursor) {
  cursor_of = [](int page) { return "p" + std::to_string(page + 1); };
  EXPECT_EQ(json("pipelines_slack_options", {{"accountId", "slack1"}, {"what", "channels"}}).size(), 50u);
  EXPECT_EQ(slack_requests(), 25u);
  cursor_of = [](int page) { return page == 0 ? "p1" : "p1"; };
  const std::size_t before = slack_requests();
  EXPECT_EQ(json("pipelines_slack_options", {{"accountId", "slack1"}, {"what", "channels"}}).size(), 4u);
  EXPECT_EQ(slack_requests() - before, 2u);
}

TEST_F(SettingChoices, WrongAccountsAndListsAreRefusedBeforeAnyRequest) {
  const struct {
    std::string command;
    std::string account;
    std::string what;
    std::string answer;
  } cases[] = {
      {"pipelines_slack_options", "discord1", "channels", "That isn't a Slack account."},
      {"pipelines_slack_options", "tg1", "channels", "That isn't a Slack account."},
      {"pipelines_slack_options", "gone", "channels", "That account was removed."},
      {"pipelines_slack_options", "slack1", "users", "Unknown list."},
      {"pipelines_asana_options", "slack1", "workspaces", "That isn't an Asana account."},
      {"pipelines_asana_options", "asana1", "projects", "Choose a workspace first."},
      {"pipelines_asana_options", "asana1", "sections", "Choose a project first."},
      {"pipelines_asana_options", "asana1", "tags", "Unknown list."},
      {"pipelines_discord_options", "tg1", "channels", "That isn't a Discord account."},
      {"pipelines_discord_options", "discord1", "servers", "Unknown list."},
      {"pipelines_discord_options", "gone", "channels", "That account was removed."},
  };
  for (const auto& c : cases) EXPECT_EQ(options(c.command, c.account, c.what), "error " + c.answer) << c.command;
  EXPECT_EQ(options("pipelines_asana_options", "asana1", "projects", "12a"), "error Choose a workspace first.");
  EXPECT_EQ(options("pipelines_asana_options", "asana1", "sections", "../11"), "error Choose a project first.");
  EXPECT_EQ(slack_.requests().size() + discord_.requests().size() + asana_.requests().size(), 0u);
}

TEST_F(SettingChoices, AsanaListsKeepAsanasOrderAndOnlyGidAndName) {
  EXPECT_EQ(options("pipelines_asana_options", "asana1", "workspaces"),
            R"([{"gid":"2","name":"Beta"},{"gid":"1","name":"Alpha"},{"gid":null,"name":null}])");
  EXPECT_EQ(options("pipelines_asana_options", "asana1", "projects", "2"), R"([{"gid":"11","name":"Launch"}])");
  EXPECT_EQ(options("pipelines_asana_options", "asana1", "sections", "11"), "[]");
  const auto sent = asana_.requests();
  EXPECT_EQ(sent[0].target, "/api/1.0/workspaces?opt_fields=name&limit=100");
  EXPECT_EQ(sent[1].target, "/api/1.0/projects?workspace=2&archived=false&opt_fields=name&limit=100");
  EXPECT_EQ(sent[2].target, "/api/1.0/projects/11/sections?opt_fields=name&limit=100");
  EXPECT_EQ(sent[0].header("authorization"), std::string("Bearer ") + kAsanaToken);
  asana_.on("GET", "/api/1.0/workspaces", json_reply({{"errors", {{{"message", "Not Authorized"}}}}}, 401));
  EXPECT_TRUE(options("pipelines_asana_options", "asana1", "workspaces").starts_with("error "));
}

TEST_F(SettingChoices, DiscordChannelsOfTheFirstServersByPosition) {
  discord_servers(30);
  const Json listed = json("pipelines_discord_options", {{"accountId", "discord1"}, {"what", "channels"}});
  ASSERT_EQ(listed.size(), 50u);  // 25 servers, a text and an announcement channel each
  EXPECT_EQ(listed[0], (Json{{"guild", "Server 100"}, {"guildId", "100"}, {"id", "100-chat"}, {"name", "chat"}}));
  EXPECT_EQ(listed[1]["id"], "100-news");
  EXPECT_EQ(listed[49]["id"], "124-news");
  EXPECT_EQ(discord_.requests().size(), 26u);
  EXPECT_EQ(discord_.requests().front().header("authorization"), std::string("Bot ") + kDiscordToken);

  discord_.on("GET", "/api/v10/users/@me/guilds", json_reply(Json::array()));
  EXPECT_EQ(options("pipelines_discord_options", "discord1", "channels"), "[]");
  EXPECT_EQ(options("pipelines_discord_options", "hook1", "channels"), "error A webhook can only post messages.");
}

TEST_F(SettingChoices, TheInvitationOpensDiscordsPageForTheBotsApplication) {
  EXPECT_EQ(call("pipelines_discord_invite", {{"accountId", "discord1"}}), "null");
  ASSERT_EQ(app_.opener_.opened.size(), 1u);
  EXPECT_EQ(app_.opener_.opened[0], "https://discord.com/oauth2/authorize?client_id=123&scope=bot&permissions=117824");
  EXPECT_EQ(call("pipelines_discord_invite", {{"accountId", "hook1"}}), "error Only a bot can be added to a server.");
  EXPECT_EQ(call("pipelines_discord_invite", {{"accountId", "tg1"}}), "error Only a bot can be added to a server.");
  app_.opener_.on_open = [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected("No browser is set up.");
  };
  EXPECT_EQ(call("pipelines_discord_invite", {{"accountId", "discord1"}}), "error No browser is set up.");
  EXPECT_EQ(app_.opener_.opened.size(), 2u);
}

TEST_F(SettingChoices, SlacksAndDiscordsOwnClientsPageTheSameChannels) {
  const Json slack_listed = json("pipelines_slack_options", {{"accountId", "slack1"}, {"what", "channels"}});
  EXPECT_EQ(peer("slack", fmt::format("https://127.0.0.1:{}/api/", slack_.port()), kSlackBotToken, slack_), slack_listed);
  discord_servers(27);
  const Json discord_listed = json("pipelines_discord_options", {{"accountId", "discord1"}, {"what", "channels"}});
  EXPECT_EQ(peer("discord", fmt::format("https://127.0.0.1:{}/api", discord_.port()), kDiscordToken, discord_),
            discord_listed);
}

TEST(ChoiceJobs, AJobThatThrowsIsAFailureAndListsAreWrittenAsTheyStand) {
  auto failed = await_choice_job(start_choice_job([]() -> ChoiceJobResult { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The list stopped unexpectedly: boom");
  auto sentence = await_choice_job(start_choice_job([]() -> ChoiceJobResult { return std::unexpected("No."); }));
  ASSERT_TRUE(sentence);
  EXPECT_EQ(sentence->error(), "No.");
  OrderedJson b_first;
  b_first["b"] = 1;
  b_first["a"] = 2;
  EXPECT_EQ(choices_json_text({b_first, OrderedJson("x")}), R"([{"b":1,"a":2},"x"])");
  EXPECT_EQ(choices_json_text({}), "[]");
}

}  // namespace setting_choices_test
}  // namespace
}  // namespace vantrel
