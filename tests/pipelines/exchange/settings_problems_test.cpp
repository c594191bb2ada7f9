#include "pipelines/exchange/settings_problems.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantrel {
namespace {

std::vector<std::string> folder_complaint(const Json&) { return {"Choose a folder."}; }

nodes::NodeSpec kind_with(Json schema, NodeKind kind = NodeKind::action, std::string type_id = "test.kind") {
  auto spec = nodes::build_node_spec(std::move(type_id), "Test kind", kind);
  spec.config_schema = std::move(schema);
  return spec;
}

Node node_with(Json config, std::string id = "n1") {
  Node node;
  node.id = std::move(id);
  node.type_id = "test.kind";
  node.config = std::move(config);
  return node;
}

TEST(SettingsProblems, NeededSettings) {
  const auto kind = kind_with({{"properties",
                                {{"to", {{"type", "string"}, {"needed", true}, {"title", "Recipient"}}},
                                 {"count", {{"type", "number"}, {"needed", true}}},
                                 {"on", {{"type", "boolean"}, {"needed", true}}}}}});
  struct Case {
    const char* name;
    Json settings;
    std::vector<std::string> problems;
  };
  for (const auto& c : std::vector<Case>{
           {"blanks and missing", {{"to", "   "}}, {"count is needed", "on is needed", "Recipient is needed"}},
           {"zero and false are given", {{"to", "a"}, {"count", 0}, {"on", false}}, {}},
       }) {
    EXPECT_EQ(settings_problems(kind, c.settings), c.problems) << c.name;
  }
}

std::vector<std::string> says_needed_too(const Json&) { return {"Message is needed", "Own problem", "Own problem"}; }

TEST(SettingsProblems, ATextGivenTwiceIsListedOnce) {
  auto kind = kind_with({{"properties", {{"x", {{"type", "string"}, {"needed", true}, {"title", "Message"}}}}}});
  kind.validate = says_needed_too;
  EXPECT_EQ(settings_problems(kind, Json::object()), (std::vector<std::string>{"Message is needed", "Own problem"}));
}

TEST(SettingsToAsk, OptionalSettingsOnlyForTriggers) {
  Json properties = Json::object();
  for (const char* key : {"a", "b", "c", "d", "e", "f", "g"}) properties[key] = {{"type", "string"}, {"title", key}};
  properties["b"]["title"] = "B (advanced)";
  properties["flag"] = {{"type", "boolean"}};
  const Json schema = {{"properties", properties}};
  EXPECT_EQ(settings_to_ask(kind_with(schema, NodeKind::trigger), node_with(Json::object())).to_fill,
            (std::vector<std::string>{"a", "c", "d", "e"}));
  EXPECT_TRUE(settings_to_ask(kind_with(schema, NodeKind::action), node_with(Json::object())).to_fill.empty());
}

TEST(SettingsToAsk, UserPicksAreNeverToFill) {
  const auto kind = kind_with(
      {{"properties",
        {{"channel", {{"type", "string"}, {"format", "slackChannel"}, {"needed", true}, {"title", "Channel"}}},
         {"token", {{"type", "string"}, {"format", "hidden"}, {"needed", true}}},
         {"text", {{"type", "string"}, {"needed", true}, {"title", "Message"}}}}},
       {"order", {"text", "channel"}}});
  const auto ask = settings_to_ask(kind, node_with(Json::object()));
  EXPECT_EQ(ask.to_fill, (std::vector<std::string>{"text"}));
  EXPECT_EQ(ask.to_pick, (std::vector<std::string>{"channel"}));
  EXPECT_EQ(settings_with_titles(kind, ask.to_pick), (std::vector<std::string>{"channel (Channel)"}));
}

TEST(StillToFill, WalksOnlyProposedStepsThatLackSomething) {
  nodes::NodeCatalogue catalogue;
  catalogue.types.push_back(
      kind_with({{"properties", {{"text", {{"type", "string"}, {"needed", true}, {"title", "Message"}}}}}}));
  auto folder = kind_with({{"properties", {{"folder", {{"type", "string"}}}}}}, NodeKind::trigger, "local.folder.watch");
  folder.validate = folder_complaint;
  catalogue.types.push_back(folder);
  auto account = kind_with(Json::object(), NodeKind::account, "test.account");
  catalogue.types.push_back(account);

  std::vector<Node> nodes = {node_with(Json::object(), "d1"), node_with({{"text", "hi"}}, "d2"),
                             node_with(Json::object(), "box")};
  Node watch = node_with({{"folder", "/x"}}, "d3");
  watch.type_id = "local.folder.watch";
  nodes.push_back(watch);
  nodes[2].type_id = "test.account";
  const std::map<std::string, std::string> ids = {{"d1", "ask"}, {"d2", "done"}, {"d3", "watch"}};
  const auto records = collect_still_to_fill(nodes, ids, catalogue);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (StillToFill{"ask", "Test kind", {"text (Message)"}, {}, {"Message is needed"}}));
  const std::string written =
      R"j({"node":"ask","step":"Test kind","empty_settings":["text (Message)"],"problems":["Message is needed"]})j";
  EXPECT_EQ(write_json(still_to_fill_json(records[0])), written);
  EXPECT_TRUE(collect_still_to_fill(nodes, {}, catalogue).empty());
}

}  // namespace
}  // namespace vantrel
