/*
 * Checks how tidy_graph cleans a graph in place: empty nodes go with their edges, links into
 * "account" become the step's account_ref, and a step keeps at most one fitting "via" link. Each
 * test builds its graph with node() and edge(), tidies it against a small catalogue and compares
 * the ids that remain, in order.
 */
#include "pipelines/engine/tidy.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/catalogue.hpp"

namespace vantrel {
namespace {

// A step that declares the input "in" and may be linked from "mail.account"
// boxes by "via"; boxes of two kinds.
const nodes::NodeCatalogue& catalogue() {
  // Built at the first call and then shared by the tests, which get it as const and so can't
  // change it for one another.
  static const nodes::NodeCatalogue c = [] {
    nodes::NodeCatalogue out;
    auto step = nodes::build_node_spec("mail.send", "Send", NodeKind::action);
    step.inputs = {nodes::Port{"in", "In", nodes::PortType::any}, nodes::Port{"via", "Via", nodes::PortType::account}};
    step.links_from = "mail.account";
    step.provider = "mail";
    out.types.push_back(step);
    auto box = nodes::build_node_spec("mail.account", "Mail account", NodeKind::account);
    box.provider = "mail";
    out.types.push_back(box);
    auto other = nodes::build_node_spec("other.account", "Other account", NodeKind::account);
    // The same provider as the mail box, so only its type id can rule out a link from it.
    other.provider = "mail";
    out.types.push_back(other);
    return out;
  }();
  return c;
}

Node node(std::string id, std::string type, NodeKind kind, std::optional<std::string> account = std::nullopt) {
  Node n;
  n.id = std::move(id);
  n.type_id = std::move(type);
  n.kind = kind;
  n.config = Json::object();
  n.account_ref = std::move(account);
  return n;
}

Edge edge(std::string from, std::string to, std::string port) {
  // The id is built before from and to are moved away, because the values in a braced list are
  // evaluated from left to right.
  return Edge{from + "-" + to + "-" + port, std::move(from), "out", std::move(to), std::move(port)};
}

std::vector<std::string> edge_ids(const Graph& g) {
  std::vector<std::string> out;
  for (const auto& e : g.edges) out.push_back(e.id);
  return out;
}

std::vector<std::string> node_ids(const Graph& g) {
  std::vector<std::string> out;
  for (const auto& n : g.nodes) out.push_back(n.id);
  return out;
}

TEST(TidyGraph, EmptyBoxesGoWithTheirEdges) {
  // Two nodes go, the one without an id and the one of the empty kind, and with them the edges
  // a-e-in and -b-in.
  Graph g{{node("a", "mail.send", NodeKind::action), node("", "x", NodeKind::action),
           node("e", "core.empty", NodeKind::empty), node("b", "mail.send", NodeKind::action)},
          {edge("a", "e", "in"), edge("a", "b", "in"), edge("", "b", "in"), edge("a", "ghost", "in")}};
  tidy_graph(catalogue(), g);
  EXPECT_EQ(node_ids(g), (std::vector<std::string>{"a", "b"}));
  // A data edge with a dangling end is left alone.
  EXPECT_EQ(edge_ids(g), (std::vector<std::string>{"a-b-in", "a-ghost-in"}));
}

TEST(TidyGraph, OlderAccountLinksBecomeTheStepsAccount) {
  Graph g{{node("acc1", "mail.account", NodeKind::account, "A"), node("acc2", "mail.account", NodeKind::account, "B"),
           node("s", "mail.send", NodeKind::action), node("kept", "mail.send", NodeKind::action, "K")},
          {edge("acc1", "s", "account"), edge("acc2", "s", "account"), edge("acc1", "kept", "account"),
           edge("acc1", "s", "in")}};
  tidy_graph(catalogue(), g);
  // The nodes keep their places, so index 2 is still "s". It had no account, took "A" from the
  // first link and then "B" from the second.
  EXPECT_EQ(g.nodes[2].account_ref, "B");  // the last link decides
  EXPECT_EQ(g.nodes[3].account_ref, "K");  // an account it had stays
  EXPECT_EQ(edge_ids(g), (std::vector<std::string>{"acc1-s-in"}));
}

TEST(TidyGraph, OneValidViaLinkPerStep) {
  Graph g{{node("acc1", "mail.account", NodeKind::account, "A"), node("acc2", "mail.account", NodeKind::account, "B"),
           node("oth", "other.account", NodeKind::account, "O"), node("s", "mail.send", NodeKind::action, "S"),
           node("t", "mail.send", NodeKind::action, "T"), node("u", "unknown.kind", NodeKind::action, "U")},
          {edge("acc1", "s", "via"), edge("acc2", "s", "via"), edge("oth", "t", "via"), edge("ghost", "t", "via"),
           edge("acc1", "u", "via"), edge("acc1", "u", "account")}};
  tidy_graph(catalogue(), g);
  // Of the two fitting links into "s" the last one stays. Both links into "t" go, one from a box
  // of another type and one from a node that doesn't exist. The unknown kind declares no "via"
  // input and loses that link, but its "account" link is left alone.
  EXPECT_EQ(edge_ids(g), (std::vector<std::string>{"acc2-s-via", "acc1-u-account"}));
  EXPECT_EQ(g.nodes[3].account_ref, std::nullopt);  // the via link decides its account
  EXPECT_EQ(g.nodes[4].account_ref, "T");
  EXPECT_EQ(g.nodes[5].account_ref, "U");

  // Tidying a tidy graph must change nothing, or a graph would differ after each pass.
  Graph again = g;
  tidy_graph(catalogue(), again);
  EXPECT_EQ(edge_ids(again), edge_ids(g));
  EXPECT_EQ(again.nodes[3].account_ref, g.nodes[3].account_ref);
}

}  // namespace
}  // namespace vantrel
