/*
 * Checks how settings are sorted into personal and shareable ones, how a graph is walked
 * backwards, and how private data that would reach a sending step is reported. The settings tests
 * use small specs made by kind_with, so they don't depend on the program's catalogue. The flow
 * tests share a fixture with two sources and one sender, and build their graphs from its nodes and
 * the edge helper. Results are compared as whole lists, so their order is tested too.
 */
#include "pipelines/change/setting_helpers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/engine/step_graph.hpp"

namespace vantrel {
namespace {

using nodes::NodeCatalogue;
using nodes::NodeSpec;
using nodes::PrivateKind;

// Wraps the properties in an object schema, the place where the helpers look up formats, titles
// and choices. The rest of the spec stays as build_node_spec makes it.
NodeSpec kind_with(std::string type_id, std::string name, Json properties) {
  NodeSpec spec = nodes::build_node_spec(std::move(type_id), std::move(name), NodeKind::action);
  spec.config_schema = Json{{"type", "object"}, {"properties", std::move(properties)}};
  return spec;
}

TEST(SettingHelpers, PersonalSettingsFollowFormatsAndChoices) {
  NodeSpec spec = kind_with("x.step", "Step",
                            {{"channel", {{"format", "slackChannel"}, {"title", "Channel"}}},
                             {"region", {{"x-choices", {{"what", "regions"}}}}},
                             {"service", {{"x-choices", {{"what", "services"}}}}},
                             {"project", {{"x-choices", {{"what", "projects"}}}}},
                             {"odd", {{"x-choices", "loose"}}},
                             {"list", {{"format", "emailList"}}},
                             {"secret", {{"format", "hidden"}}},
                             {"text", {{"title", 5}}},
                             {"", {{"format", "hidden"}}}});
  // The three answers widen from left to right: an account choice is also personal, and a personal
  // setting is also a personal key. The last one adds the companion "Name" key: channelName counts
  // because "channel" is personal, while regionName doesn't because "region" isn't. A bare "Name"
  // is the companion of the empty key, which this spec declares hidden. Choices of regions or
  // services aren't personal; other choices are, even a malformed one such as "odd".
  struct Case {
    std::string key;
    bool choice, personal, personal_key;
  };
  for (const auto& c : std::vector<Case>{{"channel", true, true, true},
                                         {"channelName", false, false, true},
                                         {"region", false, false, false},
                                         {"regionName", false, false, false},
                                         {"service", false, false, false},
                                         {"project", true, true, true},
                                         {"odd", true, true, true},
                                         {"list", false, true, true},
                                         {"listName", false, false, true},
                                         {"secret", false, true, true},
                                         {"text", false, false, false},
                                         {"Name", false, false, true},
                                         {"missing", false, false, false},
                                         {"missingName", false, false, false}}) {
    EXPECT_EQ(is_account_choice_setting(spec, c.key), c.choice) << c.key;
    EXPECT_EQ(is_personal_setting(spec, c.key), c.personal) << c.key;
    EXPECT_EQ(is_personal_key(spec, c.key), c.personal_key) << c.key;
  }
  EXPECT_EQ(setting_title(spec, "channel"), "Channel");
  EXPECT_EQ(setting_title(spec, "text"), "text");  // a title that isn't text
  EXPECT_EQ(setting_title(spec, "missing"), "missing");
  EXPECT_EQ(setting_format(spec, "list"), "emailList");
  EXPECT_EQ(setting_format(spec, "missing"), "");
}

TEST(SettingHelpers, McpServerNameStaysVisible) {
  // By the general rules serverName would be personal twice over: its own format is hidden, and it
  // is the companion of a personal key. The test holds the exception that keeps it visible.
  NodeSpec spec = kind_with("mcp.tool", "Use an MCP tool",
                            {{"server", {{"format", "mcpServer"}}}, {"serverName", {{"format", "hidden"}}}});
  EXPECT_TRUE(is_personal_key(spec, "server"));
  EXPECT_FALSE(is_personal_key(spec, "serverName"));
}

// The id is made of both ends, so edges between different pairs of steps get different ids.
Edge edge(std::string from, std::string to) { return Edge{from + ">" + to, from, "out", to, "in"}; }

TEST(SettingHelpers, UpstreamWalkFollowsEveryPathOnce) {
  // The walk goes level by level: c feeds d, then b and x feed c in the order of the edges, then a
  // feeds b. The start isn't part of the result.
  std::vector<Edge> edges{edge("a", "b"), edge("b", "c"), edge("x", "c"), edge("c", "d")};
  EXPECT_EQ(upstream_nodes(edges, "d"), (std::vector<std::string>{"c", "b", "x", "a"}));
  EXPECT_TRUE(upstream_nodes(edges, "a").empty());
  std::vector<Edge> cycle{edge("p", "q"), edge("q", "p")};
  // The exception is a cycle: p is listed because it feeds q, but it isn't walked a second time,
  // so the walk ends.
  EXPECT_EQ(upstream_nodes(cycle, "p"), (std::vector<std::string>{"q", "p"}));
}

// The catalogue holds a clipboard source with three marks, a connections source with one, and a
// cloud step that sends out. Each test places them in a graph and asks what would reach the
// sender.
class PrivateFlows : public ::testing::Test {
 protected:
  PrivateFlows() {
    NodeSpec clip = nodes::build_node_spec("local.trigger.clipboard", "Clipboard changed", NodeKind::trigger);
    // Only the clipboard mark has a condition: it is lifted when the setting "only" equals "mine".
    // The serverLogs mark is there although neither test expects a flow for it, so a mark alone
    // doesn't make one.
    clip.restricted = {{PrivateKind::clipboard, std::pair<std::string, Json>{"only", "mine"}, std::nullopt},
                       {PrivateKind::tabTitles, std::nullopt, std::nullopt},
                       {PrivateKind::serverLogs, std::nullopt, std::nullopt}};
    NodeSpec cloud = nodes::build_node_spec("ai.cloud", "Ask a cloud AI", NodeKind::ai);
    cloud.sends_out = true;
    NodeSpec net = nodes::build_node_spec("local.trigger.net", "Connections", NodeKind::trigger);
    net.restricted = {{PrivateKind::connections, std::nullopt, std::nullopt}};
    catalogue.types = {clip, cloud, net};
  }

  Node node(std::string id, std::string type_id, Json config = nullptr) {
    Node n;
    n.id = std::move(id);
    n.type_id = std::move(type_id);
    n.config = std::move(config);
    return n;
  }

  NodeCatalogue catalogue;
};

TEST_F(PrivateFlows, LinesNameEachSourceEntryInOrder) {
  // m has a type the catalogue doesn't know, yet data is followed through it to s. b comes before
  // a in both nodes and edges, but the lines for a come first, so the result doesn't copy the
  // graph's order. Within a, the marks keep the order of its spec.
  Graph graph{{node("s", "ai.cloud"), node("b", "local.trigger.net"), node("a", "local.trigger.clipboard"),
               node("m", "gone.kind")},
              {edge("b", "m"), edge("a", "m"), edge("m", "s")}};
  EXPECT_EQ(private_flow_lines(catalogue, graph),
            (std::vector<std::string>{
                "Ask a cloud AI can't get what you copy from Clipboard changed: copied text can hold passwords and "
                "private text.",
                "Ask a cloud AI can't get browser tab titles from Clipboard changed: tab titles stay on this "
                "computer.",
                "Ask a cloud AI can't get connection data from Connections: connection data stays on this "
                "computer.",
            }));
}

TEST_F(PrivateFlows, UnlessSettingSilencesOnlyItsOwnValue) {
  auto flows_with = [&](Json config) {
    Graph graph{{node("a", "local.trigger.clipboard", std::move(config)), node("s", "ai.cloud")}, {edge("a", "s")}};
    std::vector<PrivateKind> marks;
    for (const auto& f : sending_step_sources(catalogue, graph)) marks.push_back(f.mark);
    return marks;
  };
  // "mine" silences the clipboard but not the tab titles. Another value, or no settings at all,
  // silences nothing.
  EXPECT_EQ(flows_with({{"only", "mine"}}), (std::vector<PrivateKind>{PrivateKind::tabTitles}));
  EXPECT_EQ(flows_with({{"only", "all"}}), (std::vector<PrivateKind>{PrivateKind::clipboard, PrivateKind::tabTitles}));
  EXPECT_EQ(flows_with(nullptr), (std::vector<PrivateKind>{PrivateKind::clipboard, PrivateKind::tabTitles}));
}

TEST(SettingHelpers, NamesAndProposedIds) {
  EXPECT_EQ(names_or_none({}), "none");
  EXPECT_EQ(names_or_none({"a", "b"}), "a, b");
  Json proposed = Json::array({Json{{"id", "n1"}}, Json{{"id", 7}}, "loose"});
  // Each proposed entry keeps its place beside its given id. An id that isn't text, or an entry
  // that isn't an object, becomes an empty name and isn't skipped, since skipping would shift the
  // later pairs.
  EXPECT_EQ(proposed_id_pairs(proposed, {"g1", "g2", "g3"}, 0, 3),
            (std::vector<std::pair<std::string, std::string>>{{"n1", "g1"}, {"", "g2"}, {"", "g3"}}));
}

}  // namespace
}  // namespace vantrel
