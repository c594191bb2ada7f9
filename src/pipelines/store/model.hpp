// A pipeline as it is stored, edited, exchanged and run.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // Json members need the full type

#include "base/json.hpp"

namespace vantrel {

enum class NodeKind : std::uint8_t {
  empty = 0,
  provider = 1,
  account = 2,
  service = 3,
  trigger = 4,
  action = 5,
  ai = 6,
  logic = 7,
  approval = 8,
  note = 9,
  group = 10,
};

std::string_view node_kind_name(NodeKind kind);
// Exactly one of the eleven lower-case names; the error names the text and lists them.
std::expected<NodeKind, std::string> parse_node_kind(std::string_view name);

struct Position {
  double x = 0;
  double y = 0;
};

struct Node {
  std::string id;
  NodeKind kind = NodeKind::empty;
  std::string type_id;
  Position position;
  Json config;  // null when the step has no settings
  std::optional<std::string> account_ref;
  std::optional<std::string> parent;
};

struct Edge {
  std::string id;
  std::string from_node;
  std::string from_port;
  std::string to_node;
  std::string to_port;
};

struct Graph {
  std::vector<Node> nodes;
  std::vector<Edge> edges;
};

struct Workflow {
  std::string id;
  std::string name;
  bool enabled = false;
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
};

// Reading follows one set of rules for every record: members in any order or
// the record as an array in declared order, unknown members skipped, a
// missing required member an error naming it.
std::expected<Workflow, std::string> parse_workflow(const Json& value);
std::expected<Workflow, std::string> parse_workflow(std::string_view text);
std::expected<Node, std::string> parse_node(const Json& value);
std::expected<Edge, std::string> parse_edge(const Json& value);
std::expected<Position, std::string> parse_position(const Json& value);
// The graph column: anything that does not read as a graph is an empty graph.
// Every node passes through upgrade_legacy_node_type.
Graph parse_graph(std::string_view text);

// A Trello card trigger set to "moved" became a kind of its own.
void upgrade_legacy_node_type(Node& node);

OrderedJson serialize_node_kind(NodeKind kind);
OrderedJson serialize_position(const Position& position);
OrderedJson serialize_node(const Node& node);
OrderedJson serialize_edge(const Edge& edge);
OrderedJson serialize_nodes(const std::vector<Node>& nodes);
OrderedJson serialize_edges(const std::vector<Edge>& edges);
OrderedJson serialize_workflow(const Workflow& workflow);
// {"nodes":[...],"edges":[...]}, compact, as the graph column keeps it.
std::string graph_text(const std::vector<Node>& nodes, const std::vector<Edge>& edges);

}  // namespace vantrel
