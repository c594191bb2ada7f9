#include "pipelines/store/model.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(WorkflowJson, RoundTripsInDeclaredOrder) {
  const std::string text =
      R"({"updatedAt":2,"createdAt":1,"edges":[["e1","a","out","b","in"]],"name":"Mail digest","extra":{"x":1},)"
      R"("nodes":[{"position":{"y":-3,"x":10},"typeId":"logic.if","kind":"logic","id":"b","accountRef":null,)"
      R"("config":{"z":1,"a":[true]},"unknown":5},["a","trigger","gmail.trigger.new_email",[0.5,1e20]]],)"
      R"("enabled":true,"id":"p1"})";
  auto w = parse_workflow(std::string_view(text));
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(write_json(serialize_workflow(*w)),
            R"({"id":"p1","name":"Mail digest","enabled":true,"nodes":[)"
            R"({"id":"b","kind":"logic","typeId":"logic.if","position":{"x":10.0,"y":-3.0},"config":{"a":[true],"z":1}},)"
            R"({"id":"a","kind":"trigger","typeId":"gmail.trigger.new_email","position":{"x":0.5,"y":1e20},"config":null}],)"
            R"("edges":[{"id":"e1","fromNode":"a","fromPort":"out","toNode":"b","toPort":"in"}],"createdAt":1,"updatedAt":2})");
}

TEST(WorkflowJson, ReadingErrorsSayWhatWasExpected) {
  const std::string nodes_ok = R"("nodes":[],"edges":[])";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":"p","name":"n","enabled":true,"nodes":[],"edges":[],"createdAt":-1,"updatedAt":0})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"p","name":"n","enabled":true,"nodes":[],"edges":[],"createdAt":1.5,"updatedAt":0})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"p","name":"n","enabled":true,"nodes":[],"edges":[],"createdAt":0})", "missing field `updatedAt`"},
      {R"({"id":"p","id":"q","name":"n","enabled":true,"nodes":[],"edges":[],"createdAt":0,"updatedAt":0})",
       "invalid JSON at byte 14: duplicate member"},
      {R"(["p","n",true,[],[]])", "invalid length 5, expected struct Workflow with 7 elements"},
      {R"("p")", "invalid type: string \"p\", expected struct Workflow"},
      {R"({"id":"p","name":"n","enabled":1,"nodes":[],"edges":[],"createdAt":0,"updatedAt":0})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"id":"p","name":"n","enabled":true,"nodes":[{"id":"a","kind":"Trigger","typeId":"t","position":[0,0]}],)"
       R"("edges":[],"createdAt":0,"updatedAt":0})",
       "unknown variant `Trigger`, expected one of `empty`, `provider`, `account`, `service`, `trigger`, `action`, "
       "`ai`, `logic`, `approval`, `note`, `group`"},
      {R"({"id":"p","name":"n","enabled":true,"nodes":[["a","trigger","t"]],"edges":[],"createdAt":0,"updatedAt":0})",
       "invalid length 3, expected struct Node with 7 elements"},
      {R"({"id":"p","name":"n","enabled":true,"nodes":[],"edges":[["e","a","o","b"]],"createdAt":0,"updatedAt":0})",
       "invalid length 4, expected struct Edge with 5 elements"},
      {R"({"id":"p","name":"n","enabled":true,"nodes":[{"id":"a","kind":"ai","typeId":"t","position":{"x":1}}],)"
       R"("edges":[],"createdAt":0,"updatedAt":0})",
       "missing field `y`"},
  };
  for (const auto& [text, error] : cases) {
    auto w = parse_workflow(std::string_view(text));
    ASSERT_FALSE(w) << text;
    EXPECT_NE(w.error().find(error), std::string::npos) << text << "\n -> " << w.error();
  }
}

TEST(WorkflowJson, AbsentAndNullOptionalMembersAreLeftOut) {
  auto node = parse_node(Json::parse(R"({"id":"a","kind":"action","typeId":"t","position":[1,2],"parent":null})"));
  ASSERT_TRUE(node) << node.error();
  EXPECT_TRUE(node->config.is_null());
  EXPECT_FALSE(node->parent);
  EXPECT_EQ(write_json(serialize_node(*node)),
            R"({"id":"a","kind":"action","typeId":"t","position":{"x":1.0,"y":2.0},"config":null})");
  node->account_ref = "acc";
  node->parent = "g";
  EXPECT_EQ(write_json(serialize_node(*node)),
            R"({"id":"a","kind":"action","typeId":"t","position":{"x":1.0,"y":2.0},"config":null,)"
            R"("accountRef":"acc","parent":"g"})");
}

TEST(GraphColumn, UnreadableTextIsAnEmptyGraph) {
  for (std::string_view text : {"[[],[]]", "{", "null", "not json", R"({"nodes":[]})", R"({"nodes":[1],"edges":[]})"}) {
    Graph g = parse_graph(text);
    EXPECT_TRUE(g.nodes.empty() && g.edges.empty()) << text;
  }
}

TEST(GraphColumn, OldTrelloMovedTriggerIsUpgradedOnRead) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {R"({"when":"moved","list":"L"})", "trello.trigger.moved", R"({"list":"L"})"},
      {R"({"when":"created","list":"L"})", "trello.trigger.card", R"({"list":"L","when":"created"})"},
      {R"({"when":5})", "trello.trigger.card", R"({"when":5})"},
      {R"({"list":"L"})", "trello.trigger.card", R"({"list":"L"})"},
  };
  for (const auto& [config, type_id, after] : cases) {
    Graph g = parse_graph(R"({"nodes":[{"id":"t","kind":"trigger","typeId":"trello.trigger.card","position":[0,0],)"
                          R"("config":)" + config + "}],\"edges\":[]}");
    ASSERT_EQ(g.nodes.size(), 1u) << config;
    EXPECT_EQ(g.nodes[0].type_id, type_id);
    EXPECT_EQ(write_json(g.nodes[0].config), after);
  }
}

}  // namespace
}  // namespace vantrel
