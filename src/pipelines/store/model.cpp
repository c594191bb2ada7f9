#include "pipelines/store/model.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_record.hpp"

namespace vantrel {
namespace {

constexpr std::array<std::string_view, 11> kNodeKindNames = {
    "empty", "provider", "account", "service", "trigger", "action", "ai", "logic", "approval", "note", "group",
};

}  // namespace

std::string_view node_kind_name(NodeKind kind) { return kNodeKindNames.at(static_cast<std::size_t>(kind)); }

std::expected<NodeKind, std::string> parse_node_kind(std::string_view name) {
  for (std::size_t i = 0; i < kNodeKindNames.size(); ++i) {
    if (kNodeKindNames[i] == name) return static_cast<NodeKind>(i);
  }
  std::string expected;
  for (std::size_t i = 0; i < kNodeKindNames.size(); ++i) {
    expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", kNodeKindNames[i]);
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", name, expected));
}

std::expected<Position, std::string> parse_position(const Json& value) {
  auto r = RecordReader::open(value, "Position", {"x", "y"}, 2, true);
  if (!r) return std::unexpected(r.error());
  auto x = r->f64(0);
  if (!x) return std::unexpected(x.error());
  auto y = r->f64(1);
  if (!y) return std::unexpected(y.error());
  return Position{*x, *y};
}

std::expected<Node, std::string> parse_node(const Json& value) {
  auto r = RecordReader::open(value, "Node", {"id", "kind", "typeId", "position", "config", "accountRef", "parent"},
                              4, true);
  if (!r) return std::unexpected(r.error());
  Node node;
  auto id = r->text(0);
  if (!id) return std::unexpected(id.error());
  node.id = std::move(*id);
  auto kind_text = r->text(1);
  if (!kind_text) return std::unexpected(kind_text.error());
  auto kind = parse_node_kind(*kind_text);
  if (!kind) return std::unexpected(kind.error());
  node.kind = *kind;
  auto type_id = r->text(2);
  if (!type_id) return std::unexpected(type_id.error());
  node.type_id = std::move(*type_id);
  auto position = parse_position(*r->find(3));
  if (!position) return std::unexpected(position.error());
  node.position = *position;
  if (const Json* config = r->find(4)) node.config = *config;
  auto account = r->optional_text(5);
  if (!account) return std::unexpected(account.error());
  node.account_ref = std::move(*account);
  auto parent = r->optional_text(6);
  if (!parent) return std::unexpected(parent.error());
  node.parent = std::move(*parent);
  return node;
}

std::expected<Edge, std::string> parse_edge(const Json& value) {
  auto r = RecordReader::open(value, "Edge", {"id", "fromNode", "fromPort", "toNode", "toPort"}, 5, true);
  if (!r) return std::unexpected(r.error());
  std::array<std::string, 5> texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto t = r->text(i);
    if (!t) return std::unexpected(t.error());
    texts[i] = std::move(*t);
  }
  return Edge{std::move(texts[0]), std::move(texts[1]), std::move(texts[2]), std::move(texts[3]), std::move(texts[4])};
}

namespace {

std::expected<Graph, std::string> read_graph_value(const Json& value) {
  auto r = RecordReader::open(value, "Graph", {"nodes", "edges"}, 2, true);
  if (!r) return std::unexpected(r.error());
  auto nodes_list = r->array(0);
  if (!nodes_list) return std::unexpected(nodes_list.error());
  auto edges_list = r->array(1);
  if (!edges_list) return std::unexpected(edges_list.error());
  auto nodes = json_records<Node>(**nodes_list, parse_node);
  if (!nodes) return std::unexpected(nodes.error());
  auto edges = json_records<Edge>(**edges_list, parse_edge);
  if (!edges) return std::unexpected(edges.error());
  return Graph{std::move(*nodes), std::move(*edges)};
}

}  // namespace

std::expected<Workflow, std::string> parse_workflow(const Json& value) {
  auto r = RecordReader::open(value, "Workflow",
                              {"id", "name", "enabled", "nodes", "edges", "createdAt", "updatedAt"}, 7, true);
  if (!r) return std::unexpected(r.error());
  Workflow w;
  auto id = r->text(0);
  if (!id) return std::unexpected(id.error());
  w.id = std::move(*id);
  auto name = r->text(1);
  if (!name) return std::unexpected(name.error());
  w.name = std::move(*name);
  auto enabled = r->boolean(2);
  if (!enabled) return std::unexpected(enabled.error());
  w.enabled = *enabled;
  auto nodes_list = r->array(3);
  if (!nodes_list) return std::unexpected(nodes_list.error());
  auto nodes = json_records<Node>(**nodes_list, parse_node);
  if (!nodes) return std::unexpected(nodes.error());
  w.nodes = std::move(*nodes);
  auto edges_list = r->array(4);
  if (!edges_list) return std::unexpected(edges_list.error());
  auto edges = json_records<Edge>(**edges_list, parse_edge);
  if (!edges) return std::unexpected(edges.error());
  w.edges = std::move(*edges);
  auto created = r->u64(5);
  if (!created) return std::unexpected(created.error());
  w.created_at = *created;
  auto updated = r->u64(6);
  if (!updated) return std::unexpected(updated.error());
  w.updated_at = *updated;
  return w;
}

std::expected<Workflow, std::string> parse_workflow(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error());
  return parse_workflow(*value);
}

Graph parse_graph(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return {};
  auto graph = read_graph_value(*value);
  if (!graph) return {};
  for (auto& node : graph->nodes) upgrade_legacy_node_type(node);
  return std::move(*graph);
}

void upgrade_legacy_node_type(Node& node) {
  if (node.type_id != "trello.trigger.card" || !node.config.is_object()) return;
  auto when = node.config.find("when");
  if (when == node.config.end() || !when->is_string() || when->get<std::string>() != "moved") return;
  node.type_id = "trello.trigger.moved";
  node.config.erase(when);
}

OrderedJson serialize_node_kind(NodeKind kind) { return OrderedJson(std::string(node_kind_name(kind))); }

OrderedJson serialize_position(const Position& position) {
  OrderedJson out = OrderedJson::object();
  out["x"] = position.x;
  out["y"] = position.y;
  return out;
}

OrderedJson serialize_node(const Node& node) {
  OrderedJson out = OrderedJson::object();
  out["id"] = node.id;
  out["kind"] = serialize_node_kind(node.kind);
  out["typeId"] = node.type_id;
  out["position"] = serialize_position(node.position);
  out["config"] = OrderedJson(node.config);
  if (node.account_ref) out["accountRef"] = *node.account_ref;
  if (node.parent) out["parent"] = *node.parent;
  return out;
}

OrderedJson serialize_edge(const Edge& edge) {
  OrderedJson out = OrderedJson::object();
  out["id"] = edge.id;
  out["fromNode"] = edge.from_node;
  out["fromPort"] = edge.from_port;
  out["toNode"] = edge.to_node;
  out["toPort"] = edge.to_port;
  return out;
}

OrderedJson serialize_nodes(const std::vector<Node>& nodes) {
  OrderedJson out = OrderedJson::array();
  for (const auto& node : nodes) out.push_back(serialize_node(node));
  return out;
}

OrderedJson serialize_edges(const std::vector<Edge>& edges) {
  OrderedJson out = OrderedJson::array();
  for (const auto& edge : edges) out.push_back(serialize_edge(edge));
  return out;
}

OrderedJson serialize_workflow(const Workflow& workflow) {
  OrderedJson out = OrderedJson::object();
  out["id"] = workflow.id;
  out["name"] = workflow.name;
  out["enabled"] = workflow.enabled;
  out["nodes"] = serialize_nodes(workflow.nodes);
  out["edges"] = serialize_edges(workflow.edges);
  out["createdAt"] = workflow.created_at;
  out["updatedAt"] = workflow.updated_at;
  return out;
}

std::string graph_text(const std::vector<Node>& nodes, const std::vector<Edge>& edges) {
  OrderedJson out = OrderedJson::object();
  out["nodes"] = serialize_nodes(nodes);
  out["edges"] = serialize_edges(edges);
  return write_json(out);
}

}  // namespace vantrel
