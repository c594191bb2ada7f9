/*
 * Checks how a pipeline's nodes are grouped into slots, each a need with the nodes that have it,
 * and how settings are ordered and shown as text. The graph tests look node types up in the
 * catalogue filled by the Slots fixture. The collect functions append to the slots they are given,
 * while count_slot_uses fills in the step count of slots already there.
 */
#include "pipelines/exchange/slots.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantrel {
namespace {

nodes::NodeSpec kind(std::string type_id, NodeKind k, std::optional<std::string> provider, Json properties = Json::object()) {
  auto spec = nodes::build_node_spec(type_id, type_id, k);
  spec.provider = std::move(provider);
  spec.config_schema = Json{{"properties", std::move(properties)}};
  return spec;
}

Node node(std::string id, NodeKind k, std::string type_id, Json config = nullptr) {
  Node n;
  n.id = std::move(id);
  n.kind = k;
  n.type_id = std::move(type_id);
  n.config = std::move(config);
  return n;
}

class Slots : public ::testing::Test {
 protected:
  Slots() {
    catalogue.types = {kind("slack.account", NodeKind::account, "slack"),
                       kind("scoped.account", NodeKind::account, std::nullopt),
                       kind("slack.post", NodeKind::action, "slack"),
                       kind("cal.step", NodeKind::trigger, std::nullopt),
                       kind("bare.step", NodeKind::action, std::nullopt),
                       kind("mail.list", NodeKind::action, std::nullopt, {{"list", {{"format", "emailList"}}}})};
    // The indexes follow the order of the list above. Of the two step types filed under slack,
    // only cal.step has a scope.
    catalogue.types[1].scopes = {"s"};
    catalogue.types[3].category = "slack";
    catalogue.types[3].scopes = {"s"};
    catalogue.types[4].category = "slack";
  }
  nodes::NodeCatalogue catalogue;
};

TEST_F(Slots, AccountBoxesShareOneNewSlotPerProvider) {
  std::vector<Node> nodes{node("a", NodeKind::account, "slack.account"), node("b", NodeKind::account, "slack.account"),
                          node("c", NodeKind::account, "scoped.account")};
  // The slot already there has the same provider but lists neither a nor b, so they get a new slot
  // instead of joining account-1. Node c has no provider and gets none.
  std::vector<Slot> slots{Slot{"account-1", Need{Need::Account{"slack"}}, {"x"}, 0}};
  collect_account_slots(nodes, catalogue, slots);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[1], (Slot{"new-slack", Need{Need::Account{"slack"}}, {"a", "b"}, 0}));
  collect_account_slots(nodes, catalogue, slots);
  EXPECT_EQ(slots.size(), 2u);
}

TEST_F(Slots, ListStepsWithNoneChosenShareNewList) {
  // An empty list and a missing one both count as none chosen. Left out are c, which chose L1, d,
  // which sends elsewhere, and e, whose type has no emailList setting.
  std::vector<Node> nodes{node("a", NodeKind::action, "mail.list", {{"sendTo", "list"}, {"list", ""}}),
                          node("b", NodeKind::action, "mail.list", {{"sendTo", "list"}}),
                          node("c", NodeKind::action, "mail.list", {{"sendTo", "list"}, {"list", "L1"}}),
                          node("d", NodeKind::action, "mail.list", {{"sendTo", "me"}, {"list", ""}}),
                          node("e", NodeKind::action, "bare.step", {{"sendTo", "list"}})};
  std::vector<Slot> slots;
  collect_email_list_slots(nodes, catalogue, slots);
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0], (Slot{"new-list", Need{Need::EmailList{}}, {"a", "b"}, 0}));
}

TEST_F(Slots, CountsStepsByProviderAndOwnNodesWhenShared) {
  std::vector<Node> nodes{node("p1", NodeKind::action, "slack.post"), node("p2", NodeKind::action, "slack.post"),
                          node("cal", NodeKind::trigger, "cal.step"), node("bare", NodeKind::action, "bare.step"),
                          node("box", NodeKind::account, "slack.account")};
  // With a single slack slot the count comes from the graph: bare has no scope and box is an
  // account, not a step. The mcp slot counts its own list, though x, y and z are not in the graph.
  std::vector<Slot> one{Slot{"account-1", Need{Need::Account{"slack"}}, {}, 0},
                        Slot{"mcp-1", Need{Need::McpServer{"s", {}}}, {"x", "y", "z"}, 0}};
  count_slot_uses(nodes, catalogue, one);
  EXPECT_EQ(one[0].steps, 3u);  // p1, p2 and the scoped calendar step
  EXPECT_EQ(one[1].steps, 3u);
  // With two slack slots each counts its own nodes. The box in account-2 is not a step, which
  // leaves 1.
  std::vector<Slot> two{Slot{"account-1", Need{Need::Account{"slack"}}, {"p1"}, 0},
                        Slot{"account-2", Need{Need::Account{"slack"}}, {"p2", "box"}, 0}};
  count_slot_uses(nodes, catalogue, two);
  EXPECT_EQ(two[0].steps, 1u);
  EXPECT_EQ(two[1].steps, 1u);
}

TEST(SettingOrder, OrderThenPropertiesThenNothingElse) {
  auto spec = nodes::build_node_spec("k", "K", NodeKind::action);
  // b has no value and 5 is not a key, so a comes first from the order. c follows from the
  // properties, and z is not declared, so it is dropped.
  spec.config_schema = Json{{"order", Json::array({"b", 5, "a"})}, {"properties", {{"a", {}}, {"b", {}}, {"c", {}}}}};
  auto pairs = ordered_setting_keys(spec, Json{{"a", 1}, {"c", 2}, {"z", 3}});
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "a");
  EXPECT_EQ(pairs[1].first, "c");
}

TEST(ValueText, ShownTextOrNone) {
  EXPECT_EQ(value_text("  "), std::nullopt);
  EXPECT_EQ(value_text("\u00a0"), std::nullopt);
  EXPECT_EQ(value_text(" x "), " x ");
  // Inside an array, numbers and objects are written as JSON, but a bare number or boolean gives
  // none.
  EXPECT_EQ(value_text(Json::parse(R"(["x", 2, {"y": true}])")), R"(x, 2, {"y":true})");
  EXPECT_EQ(value_text(Json::array()), std::nullopt);
  EXPECT_EQ(value_text(Json::object()), std::nullopt);
  EXPECT_EQ(value_text(false), std::nullopt);
  EXPECT_EQ(value_text(3), std::nullopt);
}

}  // namespace
}  // namespace vantrel
