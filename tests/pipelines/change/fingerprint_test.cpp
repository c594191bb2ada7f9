#include "pipelines/change/fingerprint.hpp"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantrel {
namespace {

Workflow sample() {
  Workflow w;
  w.id = "wf";
  w.name = "Morning report";
  Node a{"a", NodeKind::trigger, "local.schedule.every", {10, 20}, Json{{"minutes", 5}, {"label", "x"}}, {}, {}};
  Node b{"b", NodeKind::action, "gmail.action.send", {300, 20}, Json{{"to", "ana@example.com"}}, "acct-1", "g1"};
  Node g{"g1", NodeKind::group, "core.group", {0, 0}, nullptr, {}, {}};
  w.nodes = {a, b, g};
  w.edges = {{"e1", "a", "out", "b", "in"}, {"e2", "b", "out", "g1", "in"}};
  return w;
}

TEST(GraphFingerprint, IgnoresOrderPositionKindAndEdgeIds) {
  const auto base = graph_fingerprint(sample());
  auto w = sample();
  std::reverse(w.nodes.begin(), w.nodes.end());
  std::reverse(w.edges.begin(), w.edges.end());
  w.nodes[0].position = {999, -5};
  w.nodes[1].kind = NodeKind::ai;
  w.edges[0].id = "other";
  w.nodes[2].config = Json::parse(R"({"label":"x","minutes":5})");
  EXPECT_EQ(graph_fingerprint(w), base);
}

TEST(GraphFingerprint, ChangesWithWhatTheUserMadeDifferent) {
  const auto base = graph_fingerprint(sample());
  std::vector<std::pair<const char*, std::function<void(Workflow&)>>> changes = {
      {"name", [](Workflow& w) { w.name += "!"; }},
      {"setting", [](Workflow& w) { w.nodes[0].config["minutes"] = 6; }},
      {"account", [](Workflow& w) { w.nodes[1].account_ref = "acct-2"; }},
      {"parent", [](Workflow& w) { w.nodes[1].parent.reset(); }},
      {"edge end", [](Workflow& w) { w.edges[0].to_port = "other"; }},
  };
  for (auto& [name, change] : changes) {
    auto w = sample();
    change(w);
    EXPECT_NE(graph_fingerprint(w), base) << name;
  }
}

TEST(GraphFingerprint, IsSipHash13WithAZeroKey) {
  // openssl mac -macopt hexkey:<16 zero bytes> -macopt size:8 -macopt c-rounds:1
  //   -macopt d-rounds:3 SIPHASH, over "abc": F2302604A0C33BC0 (the value's bytes, little-endian).
  EXPECT_EQ(siphash13_zero_key("abc"), 0xC03BC3A0042630F2ULL);
  Workflow w;
  w.name = "n";
  // "n" 0xFF, 0 nodes, 0 edges.
  const std::string stream = std::string("n\xff", 2) + std::string(16, '\0');
  EXPECT_EQ(graph_fingerprint(w), siphash13_zero_key(stream));
  EXPECT_EQ(graph_fingerprint(w), 0xAA97D8A020CF24E7ULL);  // openssl over the same 18 bytes
}

}  // namespace
}  // namespace vantrel
