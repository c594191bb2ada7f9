// A pipeline as it is stored, edited, exchanged and run.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace vantrel
