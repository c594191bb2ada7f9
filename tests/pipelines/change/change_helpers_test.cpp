#include "pipelines/change/change_helpers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantrel {
namespace {

Node typed(std::string id, std::string type_id) {
  Node node;
  node.id = std::move(id);
  node.type_id = std::move(type_id);
  return node;
}

TEST(ChangeHelpers, KeptStepsAndEdgeEnds) {
  Workflow stored;
  stored.nodes = {typed("s1", "local.notify.desktop"), typed("s2", "local.file.read")};
  SharedPipeline read;
  read.aliases = {{"n1", "s1"}, {"n2", "s2"}};
  const std::vector<Node> proposed = {typed("g1", "local.notify.desktop"), typed("g2", "local.notify.sound"),
                                      typed("g3", "local.file.read")};
  const std::map<std::string, std::string> app_id_of = {{"g1", "n1"}, {"g2", "n2"}, {"g3", "new-step"}};
  const std::map<std::string, std::string> given_id_of = {{"n1", "g1"}, {"n2", "g2"}, {"new-step", "g3"}};
  const ChangeResolver resolver{app_id_of, stored, read, proposed};

  EXPECT_EQ(kept_stored_step(resolver, "g1")->id, "s1");
  EXPECT_FALSE(kept_stored_step(resolver, "g2"));  // n2 with another type is a new step
  EXPECT_FALSE(kept_stored_step(resolver, "g3"));
  EXPECT_FALSE(kept_stored_step(resolver, "nope"));

  struct Case {
    Json edge;
    std::optional<std::string> to;
  };
  for (const auto& c : std::vector<Case>{{{{"toNode", " n1 "}}, "s1"},
                                         {{{"toNode", "n2"}}, "g2"},
                                         {{{"toNode", "new-step"}}, "g3"},
                                         {{{"toNode", "ghost"}}, std::nullopt},
                                         {{{"toNode", 4}}, std::nullopt},
                                         {Json::object(), std::nullopt}}) {
    EXPECT_EQ(edge_end_id(c.edge, "toNode", given_id_of, resolver), c.to) << c.edge.dump();
  }
}

TEST(ChangeHelpers, PlacesNewStepsBesideTheirNeighbours) {
  const std::vector<Edge> edges = {{"e1", "up", "out", "new", "in"}, {"e2", "lone", "out", "down", "in"}};
  StepPlaces positions = {{"up", {100, 200}}};
  bool changed = false;
  EXPECT_FALSE(place_new_step(edges, positions, changed, "new"));
  EXPECT_TRUE(changed);
  EXPECT_EQ(positions.at("new"), (std::pair<double, double>{380, 200}));

  positions = {{"up", {100, 200}}, {"other", {380, 200}}};
  place_new_step(edges, positions, changed, "new");
  EXPECT_EQ(positions.at("new"), (std::pair<double, double>{380, 340}));

  positions = {{"down", {100, 200}}};
  place_new_step(edges, positions, changed, "lone");
  EXPECT_EQ(positions.at("lone"), (std::pair<double, double>{100, 60}));
  positions = {{"down", {100, 200}}, {"taken", {100, 60}}};
  place_new_step(edges, positions, changed, "lone");
  EXPECT_EQ(positions.at("lone"), (std::pair<double, double>{100, -80}));

  positions = {};
  changed = false;
  EXPECT_TRUE(place_new_step(edges, positions, changed, "new"));
  EXPECT_FALSE(changed);
}

TEST(ChangeHelpers, ConnectionsAndWalks) {
  ConnectionSet set;
  EXPECT_FALSE(connection_set_insert(set, connection_of({"e1", "a", "out", "b", "in"})));
  EXPECT_TRUE(connection_set_insert(set, connection_of({"e9", "a", "out", "b", "in"})));
  EXPECT_TRUE(same_connection(connection_of({"x", "a", "o", "b", "i"}), connection_of({"y", "a", "o", "b", "i"})));

  const std::vector<Edge> edges = {{"e1", "a", "out", "b", "in"}, {"e2", "b", "out", "c", "in"}};
  std::size_t cursor = 0;
  std::vector<std::string> outside;
  while (auto id = edges_not_in_set(edges, set, cursor)) outside.push_back(*id);
  EXPECT_EQ(outside, std::vector<std::string>{"e2"});

  std::vector<Node> nodes = {typed("a", "t"), typed("b", "t"), typed("c", "t"), typed("d", "u")};
  nodes[1].parent = "g";
  cursor = 0;
  std::vector<std::string> ids;
  while (auto id = ids_outside_sets(nodes, {"a"}, {"c"}, cursor)) ids.push_back(*id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "d"}));
  cursor = 0;
  ids.clear();
  while (auto id = ids_not_in_set({"x", "y", "z"}, {"y"}, cursor)) ids.push_back(*id);
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "z"}));

  EXPECT_EQ(nodes_with_parent(nodes, 0, 4, 0, std::nullopt), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(nodes_with_parent(nodes, 0, 4, std::nullopt, "g"), (std::vector<std::size_t>{1}));
  EXPECT_TRUE(has_node_of_type(nodes, "d", "u"));
  EXPECT_FALSE(has_node_of_type(nodes, "d", "t"));

  // A box is in use when it feeds something found, or a node neither given nor a box.
  const std::set<std::string> candidates = {"acct", "prov", "spare"};
  const std::vector<Edge> box_edges = {{"1", "prov", "a", "acct", "i"}, {"2", "acct", "a", "step", "i"},
                                       {"3", "spare", "a", "removed", "i"}};
  std::set<std::string> found;
  for (bool grew = true; grew;) {
    grew = false;
    auto walk = candidates.cbegin();
    while (auto id = boxes_in_use_step(candidates, found, box_edges, {"removed"}, walk)) {
      found.insert(*id);
      grew = true;
    }
  }
  EXPECT_EQ(found, (std::set<std::string>{"acct", "prov"}));
}

}  // namespace
}  // namespace vantrel
