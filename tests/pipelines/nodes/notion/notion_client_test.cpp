// Notion ids, the page a step acts on, the data source behind a database,
// status properties and their options, and the paged query, against the
// loopback Notion through the accounts road.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/nodes/notion/notion_client.hpp"
#include "pipelines/nodes/notion/notion_operations.hpp"
#include "notion_fake.hpp"

namespace vantrel::nodes {
namespace {

using namespace notion_test;

// Checks how links become ids, how a step's page and a database's data source are found, how
// status options are ranked, and when a paged query stops. The NotionIds tests call helpers that
// need no host. The others use a fixture whose fake workspace holds one database and whose host
// sends requests to it over the accounts road. They then compare both the results and the recorded
// traffic. Requests pile up in the fake during a test, so checks by index depend on the order of
// the calls above them.
constexpr char kId[] = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

// "Cafe" and "cafe" consist of hex digits, so those cases fail if dashes are dropped first and
// digits simply counted. Letter case is kept: an upper-case id stays upper-case and only gains its
// dashes. The one that starts with "a2b3" has 31 digits and gives nothing, as does an id with a
// further path segment behind it.
TEST(NotionIds, LinksAndBareIdsGiveTheDashedId) {
  const struct {
    const char* text;
    std::optional<std::string> id;
  } cases[] = {
      {"1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d", kId},
      {kId, kId},
      {"  https://www.notion.so/acme/Launch-plan-1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d?pvs=4#x ", kId},
      {"https://www.notion.so/Cafe-1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d", kId},
      {"https://www.notion.so/Menu-cafe-1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d", kId},
      {"1A2B3C4D5E6F4A7B8C9D0E1F2A3B4C5D", "1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D"},
      {"a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d", std::nullopt},
      {"abc/../users/me", std::nullopt},
      {"https://www.notion.so/1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(notion_id(c.text), c.id) << c.text;
}

TEST(NotionIds, ThePageOfAStep) {
  // Shared by three cases below: a blank id, an id with slashes in it, and an input that belongs
  // to another service.
  const std::string unknown =
      "There's no Notion page here. Paste its address in the settings, or connect this after a "
      "Notion step.";
  const struct {
    const char* name;
    Json settings, input;
    std::string answer;  // the id, or the failure
  } cases[] = {
      {"setting", {{"page", "{{link}}"}}, {{"link", "https://www.notion.so/x-1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d"}}, kId},
      {"bad setting", {{"page", "nope"}}, Json::object(), "\u201cnope\u201d isn't a Notion page address or id."},
      {"input kept as it is",
       Json::object(),
       {{"service", "notion"}, {"id", "1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d"}},
       "1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d"},
      {"input by its link", Json::object(), {{"link", "https://www.notion.so/p"}, {"id", kId}}, kId},
      {"blank id", Json::object(), {{"service", "notion"}, {"id", "  "}}, unknown},
      {"an id that would change the path", Json::object(), {{"service", "notion"}, {"id", "abc/../users/me"}}, unknown},
      {"another service", Json::object(), {{"service", "trello"}, {"id", kId}}, unknown},
  };
  for (const auto& c : cases) {
    // One string stands for both outcomes, so a case that fails when it should succeed shows its
    // error message in the mismatch.
    auto got = notion_page_from_step(c.settings, "page", c.input);
    EXPECT_EQ(got ? *got : got.error().message, c.answer) << c.name;
  }
  // The first link carries the same 32 digits but belongs to another host, so a match on digits
  // alone would pick it. The upper-case id must still find the lower-case digits in the second.
  const std::vector<std::string> candidates = {"https://trello.com/c/1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d",
                                               "https://notion.so/Plan-1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d"};
  EXPECT_EQ(notion_link_for_page("1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D", candidates), candidates[1]);
  EXPECT_EQ(notion_link_for_page(nid(5), candidates), std::nullopt);
}

TEST(NotionIds, TheApiBaseIsTheProviderCataloguesAndRichTextIsCut) {
  // The catalogue's entry ends in a slash and notion_api_base() doesn't, which is why callers
  // append paths such as "/users/me".
  EXPECT_EQ(notion_api_base() + "/", find_provider("notion")->api_bases.front());
  // 4500 characters split into 2000, 2000 and 500.
  const Json pieces = rich_text_pieces(std::string(4500, 'a'));
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[1]["text"]["content"].get<std::string>().size(), 2000u);
  EXPECT_EQ(pieces[2]["text"]["content"].get<std::string>().size(), 500u);
  // Characters, not bytes.
  EXPECT_EQ(rich_text_pieces(std::string("\u00e9") + std::string(1999, 'e') + "\u00e9").size(), 2u);
}

// Gives each test a fresh workspace with one database and its data source. fake_ must be declared
// before host_, because host_ is made by calling into it.
class NotionClientTest : public ::testing::Test {
 protected:
  NotionClientTest() {
    // The schema is awkward on purpose: groups are out of order, "Done" lists o4 before o3, o6 is
    // in no group, and a people property is named "st%3A1", which is also the id of Status.
    fake_.add_database(
        db_, ds_, "Launch tasks",
        {{"Name", schema_property("title", "Name", "title")},
         {"Status", status_schema("st%3A1", "Status",
                                  {status_group("g1", "In progress", {"o2"}), status_group("g3", "To-do", {"o1"}),
                                   status_group("g2", "Done", {"o4", "o3"}), status_group("g4", "Later", {"o5"})},
                                  {option("o1", "Not started"), option("o2", "Doing"), option("o3", "Shipped"),
                                   option("o4", "Done"), option("o5", "Someday"), option("o6", "Loose")})},
         {"st%3A1", schema_property("zz", "st%3A1", "people")},
         {"Owner", schema_property("own", "Owner", "people")}});
  }
  std::string db_ = nid(1, 'd');
  std::string ds_ = nid(2, 'c');
  NotionFake fake_;
  std::shared_ptr<testing::FakePipelineHost> host_ = fake_.host();
};

TEST_F(NotionClientTest, ADatabaseLeadsToItsFirstDataSourceAndADataSourceToItself) {
  auto from_database = notion_data_source(*host_, kAccount, "https://www.notion.so/" + db_);
  ASSERT_TRUE(from_database) << from_database.error().message;
  EXPECT_EQ(*from_database, ds_);
  auto itself = notion_data_source(*host_, kAccount, ds_);
  ASSERT_TRUE(itself) << itself.error().message;
  EXPECT_EQ(*itself, ds_);
  // An id that is neither a database nor a data source gives the client's own message, not the
  // text of the fake's 404.
  auto nowhere = notion_data_source(*host_, kAccount, nid(77));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().status, 404);
  EXPECT_EQ(nowhere.error().message, kNotionDatabaseNotFound);
  auto no_id = notion_data_source(*host_, kAccount, "Launch tasks");
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message, "Paste the database's address (Share \u2192 Copy link) or its id.");
  // The database is asked for first, and the data source only after a 404. So the calls are one
  // for the database, two for the data source and two for the unknown id. "Launch tasks" holds no
  // id and fails before a request goes out.
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"GET /v1/databases/" + db_, "GET /v1/databases/" + ds_,
                                                     "GET /v1/data_sources/" + ds_, "GET /v1/databases/" + nid(77),
                                                     "GET /v1/data_sources/" + nid(77)}));
}

TEST_F(NotionClientTest, StatusOptionsGoByGroupAndPlace) {
  auto status = notion_status_property(*host_, kAccount, {{"database", db_}, {"statusProperty", "st%3A1"}});
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->property, (NotionPropertyRef{"st%3A1", "Status", "status"}));  // by id, though a name equals it
  EXPECT_EQ(status->data_source_id, ds_);
  // The rank is 1000 per group plus the place in the group: To-do starts at 0, In progress at
  // 1000, Done at 2000 and the unfamiliar "Later" at 3000. In "Done" o4 stands first, so it gets
  // 2000 and o3 gets 2001. The list itself keeps the order of the schema's options, and o6 is
  // marked false for having no group.
  EXPECT_EQ(status->options, (std::vector<StatusEntry>{{true, 0, "o1", "Not started"},
                                                       {true, 1000, "o2", "Doing"},
                                                       {true, 2001, "o3", "Shipped"},
                                                       {true, 2000, "o4", "Done"},
                                                       {true, 3000, "o5", "Someday"},
                                                       {false, 0, "o6", "Loose"}}));
  // Owner exists but is a people property, so it is refused. The message shows the saved name
  // "Who", not the name in the schema.
  auto people = notion_status_property(*host_, kAccount,
                                       {{"database", db_}, {"statusProperty", "Owner"}, {"statusPropertyName", "Who"}});
  ASSERT_FALSE(people);
  EXPECT_EQ(people.error().status, 400);
  EXPECT_EQ(people.error().message,
            "This database has no Status or Select property \u201cWho\u201d any more. Choose it again.");
  auto blank = notion_status_property(*host_, kAccount, {{"database", db_}, {"statusProperty", " "}});
  EXPECT_EQ(blank.error().message, "Choose the status property in this step's settings.");
}

TEST_F(NotionClientTest, TheQueryPagesOnUntilItsLimitOrCap) {
  // 250 pages make three replies of 100, 100 and 50.
  for (int i = 0; i < 250; ++i) fake_.add_page(ds_, {{"Name", title_value("p")}}, kCreated + i);
  auto all =
      notion_query_data_source(ds_, *host_, kAccount, std::nullopt, std::nullopt, kNotionNoLimit, kNotionNoLimit);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->results.size(), 250u);
  EXPECT_TRUE(all->complete);
  auto limited = notion_query_data_source(ds_, *host_, kAccount, std::nullopt, std::nullopt, 150, kNotionNoLimit);
  EXPECT_EQ(limited->results.size(), 200u);  // stops only once more than 150 came
  EXPECT_FALSE(limited->complete);
  // The last argument caps the number of requests, here at one.
  auto capped = notion_query_data_source(ds_, *host_, kAccount, std::nullopt, std::nullopt, kNotionNoLimit, 1);
  EXPECT_EQ(capped->results.size(), 100u);
  EXPECT_FALSE(capped->complete);
  for (std::size_t i = 0; i < fake_.requests().size(); ++i) {
    EXPECT_EQ(fake_.body_of(i)["page_size"], 100);
    // Requests 0 to 2 are the full read, 3 and 4 the limited one, and 5 the capped one. The first
    // of each run has no cursor, which leaves 1, 2 and 4.
    EXPECT_EQ(fake_.body_of(i).contains("start_cursor"), i == 1 || i == 2 || i == 4) << i;
  }
  // A reply that claims more but gives no cursor can't be followed, so the query ends there and
  // counts as complete.
  fake_.then("POST", "/v1/data_sources/", notion_reply({{"results", Json::array({1})}, {"has_more", true}}));
  auto no_cursor = notion_query_data_source(ds_, *host_, kAccount, std::nullopt, std::nullopt, kNotionNoLimit, 5);
  EXPECT_TRUE(no_cursor->complete);
}

TEST_F(NotionClientTest, QueriesAreMarkedAsOnlyReading) {
  ASSERT_TRUE(notion_query_data_source(ds_, *host_, kAccount, Json{{"and", Json::array()}}, std::nullopt, 1, 1));
  ASSERT_EQ(host_->sent.size(), 1u);
  EXPECT_EQ(host_->sent[0].request.method, "POST");
  // The query is a POST, so the method alone would make it look like a write; this flag tells the
  // host otherwise.
  EXPECT_TRUE(host_->sent[0].request.reads_only);
  EXPECT_EQ(fake_.body_of(0)["filter"], (Json{{"and", Json::array()}}));
}

TEST_F(NotionClientTest, ARequestWithoutTheVersionIsRefused) {
  // The program's road adds the version and the token; a bare request has neither.
  auto bare = std::make_shared<testing::FakePipelineHost>();
  // This host doesn't get the account sender that fake_.host() installs. The answer is 400 and not
  // 401 because the fake checks the version before the token.
  bare->forward_requests();
  auto refused = notion_get(*bare, kAccount, notion_api_base() + "/users/me");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 400);
  // The bot itself has the id kBot; the answer expected is the person who owns it, kMe.
  auto me = notion_current_user(*host_, kAccount);
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_EQ(*me, kMe);
  // A bot owned by the workspace names no person. The fake still replies 200, so the 502 comes
  // from the client.
  fake_.me = bot_user({{"type", "workspace"}, {"workspace", true}});
  auto workspace = notion_current_user(*host_, kAccount);
  ASSERT_FALSE(workspace);
  EXPECT_EQ(workspace.error().status, 502);
  EXPECT_EQ(workspace.error().message, "Notion didn't say which user this account is.");
}

}  // namespace
}  // namespace vantrel::nodes
