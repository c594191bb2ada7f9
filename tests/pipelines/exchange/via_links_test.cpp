/*
 * Exercises the functions that add missing account wiring to a workflow, and the grouping of MCP
 * steps into slots. wire_account_boxes places provider, account and service boxes above the steps
 * that need them, but leaves a sending step's via link to fix_via_links, so the second wiring test
 * runs one after the other. Both append to the workflow they are given, which lets the tests find
 * new boxes by index. A second run on a finished graph must change nothing.
 */
#include "pipelines/exchange/via_links.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/exchange_kinds.hpp"

namespace vantrel {
namespace {

const nodes::NodeCatalogue& via_kinds() { return *testing::exchange_kinds(); }

Node graph_node(std::string id, std::string type, NodeKind kind, double x = 0, double y = 0,
                std::optional<std::string> account = std::nullopt) {
  Node n;
  n.id = std::move(id);
  n.type_id = std::move(type);
  n.kind = kind;
  n.position = {x, y};
  n.config = Json::object();
  n.account_ref = std::move(account);
  return n;
}

Node account_box(std::string id, double x = 0, double y = 0, std::optional<std::string> account = std::nullopt) {
  return graph_node(std::move(id), "mail.account", NodeKind::account, x, y, std::move(account));
}

Node sender(std::string id, std::optional<std::string> account = std::nullopt) {
  return graph_node(std::move(id), "mail.action.send", NodeKind::action, 0, 600, std::move(account));
}

// The pointers go into w.edges, so take them after fix_via_links has run: adding an edge can move
// the list.
std::vector<const Edge*> via_edges(const Workflow& w, std::string_view step) {
  std::vector<const Edge*> out;
  for (const auto& e : w.edges) {
    if (e.to_node == step && e.to_port == "via") out.push_back(&e);
  }
  return out;
}

const Node* find_node(const Workflow& w, std::string_view id) {
  for (const auto& n : w.nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

TEST(ViaLinks, LeavesStepsWhoseAccountIsntCertain) {
  struct Case {
    std::string what;
    Workflow graph;
  };
  // In the first graph the existing link stands, although s names acc-2 and the link comes from
  // the acc-1 box. In the fourth there is just one account box, but the trigger upstream of s
  // needs the same provider, which is enough to leave s alone.
  const std::vector<Case> cases = {
      {"already linked, even with another account",
       {"w", "", false, {account_box("A", 0, 0, "acc-1"), account_box("B", 400, 0, "acc-2"), sender("s", "acc-2")},
        {{"e0", "A", "out", "s", "via"}}, 0, 0}},
      {"account matching no box", {"w", "", false, {account_box("A", 0, 0, "acc-1"), sender("s", "acc-9")}, {}, 0, 0}},
      {"two boxes, no account", {"w", "", false, {account_box("A"), account_box("B", 400), sender("s")}, {}, 0, 0}},
      {"an upstream step needs the same provider",
       {"w", "", false, {account_box("A"), graph_node("t", "mail.trigger.new", NodeKind::trigger), sender("s")},
        {{"e0", "t", "out", "s", "in"}}, 0, 0}},
      {"no sending step", {"w", "", false, {account_box("A"), graph_node("t", "test.trigger", NodeKind::trigger)}, {}, 0, 0}},
  };
  for (const auto& c : cases) {
    Workflow w = c.graph;
    EXPECT_FALSE(fix_via_links(w, via_kinds())) << c.what;
    EXPECT_EQ(w.nodes.size(), c.graph.nodes.size()) << c.what;
    EXPECT_EQ(w.edges.size(), c.graph.edges.size()) << c.what;
  }
}

TEST(ViaLinks, NewServiceBoxFindsAFreeSpotInTheColumn) {
  struct Case {
    std::vector<Node> others;
    double y;
  };
  // The first spot is 140 below the account box and each further try is 120 lower: 140, 260, 380.
  // In the second case 260 counts as free though it is only 110 below the node at 150, so the
  // vertical clearance is smaller than one step.
  const std::vector<Case> cases = {
      {{}, 140},
      {{graph_node("o", "test.trigger", NodeKind::trigger, 50, 150)}, 260},
      {{graph_node("o1", "test.trigger", NodeKind::trigger, 0, 140),
        graph_node("o2", "test.trigger", NodeKind::trigger, 0, 260)},
       380},
      {{graph_node("o", "test.trigger", NodeKind::trigger, 120, 140)}, 140},  // exactly 120 away: outside
  };
  for (const auto& c : cases) {
    Workflow w{"w", "", false, {account_box("A", 0, 0, "acc-1"), sender("s", "acc-1")}, {}, 0, 0};
    // Moves the sender out of the column, so that only the case's own nodes can be in the way.
    w.nodes[1].position = {900, 900};
    w.nodes.insert(w.nodes.end(), c.others.begin(), c.others.end());
    ASSERT_TRUE(fix_via_links(w, via_kinds()));
    const Node& box = w.nodes.back();
    EXPECT_EQ(box.type_id, "mail.sender");
    EXPECT_EQ(box.position.x, 0);
    EXPECT_EQ(box.position.y, c.y);
    auto via = via_edges(w, "s");
    ASSERT_EQ(via.size(), 1u);
    EXPECT_EQ(via[0]->from_node, box.id);
    // The account is now reached through the via link, and the step's own reference is cleared.
    EXPECT_FALSE(find_node(w, "s")->account_ref);
  }
}

TEST(ViaLinks, TwoSendersOnOneAccountShareTheServiceBox) {
  Workflow w{"w", "", false, {account_box("A"), sender("s1"), graph_node("s2", "mail.action.send", NodeKind::action)},
             {}, 0, 0};
  // Both steps and the account box name the same account, so one new service box serves both and 3
  // nodes become 4.
  w.nodes[1].account_ref = w.nodes[2].account_ref = "acc-1";
  w.nodes[0].account_ref = "acc-1";
  ASSERT_TRUE(fix_via_links(w, via_kinds()));
  ASSERT_EQ(w.nodes.size(), 4u);
  ASSERT_EQ(via_edges(w, "s1").size(), 1u);
  ASSERT_EQ(via_edges(w, "s2").size(), 1u);
  EXPECT_EQ(via_edges(w, "s1")[0]->from_node, via_edges(w, "s2")[0]->from_node);
  EXPECT_EQ(w.edges.size(), 3u);  // account → box, box → each sender
  EXPECT_FALSE(fix_via_links(w, via_kinds()));
}

TEST(AccountBoxes, TwoSlackStepsShareOneChain) {
  Workflow w{"w", "", false,
             {graph_node("p1", "slack.action.post", NodeKind::action, 10, 1000),
              graph_node("p2", "slack.action.post", NodeKind::action, 500, 1000),
              graph_node("x", "x.trigger.mention", NodeKind::trigger)},
             {}, 0, 0};
  wire_account_boxes(w, via_kinds());
  // The steps sit at y 1000. The account goes 280 above them, at 720, and the provider another 140
  // up, at 580. The chain stands at the x of p1, and x.trigger.mention gets no box of its own.
  ASSERT_EQ(w.nodes.size(), 5u);
  EXPECT_EQ(w.nodes[3].type_id, "slack.provider");
  EXPECT_EQ(w.nodes[3].position.y, 580);
  EXPECT_EQ(w.nodes[4].type_id, "slack.account");
  EXPECT_EQ(w.nodes[4].position.x, 10);
  EXPECT_EQ(w.nodes[4].position.y, 720);
  ASSERT_EQ(w.edges.size(), 3u);
  EXPECT_EQ(w.edges[0].from_node, w.nodes[3].id);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(w.edges[i].from_node, w.nodes[4].id);
    EXPECT_EQ(w.edges[i].to_port, "account");
  }
  EXPECT_EQ(w.edges[1].to_node, "p1");
  EXPECT_EQ(w.edges[2].to_node, "p2");
  // Linked already: nothing more.
  wire_account_boxes(w, via_kinds());
  EXPECT_EQ(w.nodes.size(), 5u);
  EXPECT_EQ(w.edges.size(), 3u);
}

TEST(AccountBoxes, ServiceBoxesAndSendingStepsGetTheirOwnShape) {
  Workflow w{"w", "", false,
             {graph_node("g", "gmail.action.label", NodeKind::action, 0, 1000),
              graph_node("m", "mail.action.send", NodeKind::action, 400, 1000)},
             {}, 0, 0};
  wire_account_boxes(w, via_kinds());
  std::vector<std::string> types;
  for (const auto& n : w.nodes) types.push_back(n.type_id);
  // New boxes follow the original nodes, one chain at a time. The gmail step gets a service box
  // after its account; the mail step gets none yet.
  EXPECT_EQ(types, (std::vector<std::string>{"gmail.action.label", "mail.action.send", "google.provider",
                                             "google.account", "gmail.service", "mail.provider", "mail.account"}));
  // The service box takes the row that the slack chain leaves empty: 1000 - 140 = 860, just above
  // the step.
  EXPECT_EQ(w.nodes[4].position.y, 860);
  std::vector<std::string> links;
  for (const auto& e : w.edges) links.push_back(find_node(w, e.from_node)->type_id + ">" + find_node(w, e.to_node)->type_id);
  // The mail step's via link is left to fix_via_links.
  EXPECT_EQ(links, (std::vector<std::string>{"google.provider>google.account", "google.account>gmail.service",
                                             "gmail.service>gmail.action.label", "mail.provider>mail.account"}));
  // The mail step names no account, but there is now exactly one mail account box, so the choice
  // is certain.
  EXPECT_TRUE(fix_via_links(w, via_kinds()));
  EXPECT_EQ(via_edges(w, "m").size(), 1u);
}

Node mcp_step(std::string id, Json config) {
  Node n = graph_node(std::move(id), "mcp.tool", NodeKind::action);
  n.config = std::move(config);
  return n;
}

TEST(McpSlots, OneSlotPerServerWithItsTools) {
  std::vector<Node> nodes = {mcp_step("a1", {{"serverName", "A"}, {"tool", "x"}}),
                             mcp_step("a2", {{"serverName", "A"}, {"tool", "y"}}),
                             mcp_step("b", {{"serverName", "B"}, {"tool", 5}}),
                             mcp_step("a3", {{"serverName", "A"}, {"tool", "x"}}),
                             mcp_step("listed", {{"serverName", "C"}}),
                             mcp_step("bare", nullptr)};
  // The step called listed already has a slot, so server C gets none.
  std::vector<Slot> slots = {Slot{"own", Need{Need::WebCredential{"https://c.example"}}, {"listed"}, 0}};
  add_mcp_server_slots(nodes, slots);
  ASSERT_EQ(slots.size(), 4u);
  // Slots are numbered by first appearance, without counting the own slot. The repeated x of a3 is
  // kept once, the tool 5 is not text and is left out, and the step without a config goes under an
  // empty server name.
  EXPECT_EQ(slots[1], (Slot{"mcp-1", Need{Need::McpServer{"A", {"x", "y"}}}, {"a1", "a2", "a3"}, 0}));
  EXPECT_EQ(slots[2], (Slot{"mcp-2", Need{Need::McpServer{"B", {}}}, {"b"}, 0}));
  EXPECT_EQ(slots[3], (Slot{"mcp-3", Need{Need::McpServer{"", {}}}, {"bare"}, 0}));
}

}  // namespace
}  // namespace vantrel
