#include "pipelines/change/change_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"

namespace vantrel {
namespace {

const Node* change_node_by_id(const std::vector<Node>& nodes, std::string_view id) {
  for (const auto& node : nodes) {
    if (node.id == id) return &node;
  }
  return nullptr;
}

bool place_taken(const StepPlaces& positions, double x, double y) {
  return std::any_of(positions.begin(), positions.end(), [&](const auto& entry) {
    const auto& [px, py] = entry.second;
    return std::fabs(px - x) < kTakenWidth && std::fabs(py - y) < kTakenHeight;
  });
}

}  // namespace

Connection connection_of(const Edge& edge) { return {edge.from_node, edge.from_port, edge.to_node, edge.to_port}; }

bool same_connection(const Connection& a, const Connection& b) { return a == b; }

std::size_t ConnectionHash::operator()(const Connection& c) const {
  std::size_t seed = 0;
  for (const std::string* part : {&c.from_node, &c.from_port, &c.to_node, &c.to_port}) {
    seed ^= std::hash<std::string>{}(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

bool connection_set_insert(ConnectionSet& set, Connection connection) {
  return !set.insert(std::move(connection)).second;
}

std::optional<Node> kept_stored_step(const ChangeResolver& resolver, std::string_view given_id) {
  auto app_id = resolver.app_id_of.find(std::string(given_id));
  if (app_id == resolver.app_id_of.end()) return std::nullopt;
  auto alias = std::find_if(resolver.read.aliases.begin(), resolver.read.aliases.end(),
                            [&](const auto& pair) { return pair.first == app_id->second; });
  if (alias == resolver.read.aliases.end()) return std::nullopt;
  const Node* stored = change_node_by_id(resolver.stored.nodes, alias->second);
  const Node* proposed = change_node_by_id(resolver.proposed, given_id);
  if (!stored || !proposed || stored->type_id != proposed->type_id) return std::nullopt;
  return *stored;
}

std::optional<std::string> edge_end_id(const Json& edge, std::string_view member,
                                       const std::map<std::string, std::string>& given_id_of,
                                       const ChangeResolver& resolver) {
  if (!edge.is_object()) return std::nullopt;
  auto value = edge.find(std::string(member));
  if (value == edge.end() || !value->is_string()) return std::nullopt;
  auto given = given_id_of.find(std::string(trim_unicode_space(value->get_ref<const std::string&>())));
  if (given == given_id_of.end()) return std::nullopt;
  if (auto kept = kept_stored_step(resolver, given->second)) return kept->id;
  return given->second;
}

bool place_new_step(const std::vector<Edge>& edges, StepPlaces& positions, bool& changed, std::string_view node_id) {
  std::optional<std::pair<double, double>> start;
  double step = kPlaceStep;
  for (const auto& edge : edges) {
    if (edge.to_node != node_id) continue;
    if (auto from = positions.find(edge.from_node); from != positions.end()) {
      start = std::pair(from->second.first + kPlaceRight, from->second.second);
      break;
    }
  }
  if (!start) {
    for (const auto& edge : edges) {
      if (edge.from_node != node_id) continue;
      if (auto to = positions.find(edge.to_node); to != positions.end()) {
        start = std::pair(to->second.first, to->second.second - kPlaceAbove);
        step = -kPlaceStep;
        break;
      }
    }
  }
  if (!start) return true;
  // A position blocks one try at most (its window is one step high), so this
  // ends; the bound also holds where huge coordinates swallow the step.
  for (std::size_t tries = 0; tries <= positions.size() && place_taken(positions, start->first, start->second); ++tries) {
    start->second += step;
  }
  positions[std::string(node_id)] = *start;
  changed = true;
  return false;
}

std::optional<std::string> boxes_in_use_step(const std::set<std::string>& candidates, const std::set<std::string>& found,
                                             const std::vector<Edge>& edges, const std::set<std::string>& node_ids,
                                             std::set<std::string>::const_iterator& cursor) {
  for (; cursor != candidates.end(); ++cursor) {
    const std::string& id = *cursor;
    if (found.contains(id)) continue;
    const bool in_use = std::any_of(edges.begin(), edges.end(), [&](const Edge& edge) {
      if (edge.from_node != id) return false;
      return found.contains(edge.to_node) || (!node_ids.contains(edge.to_node) && !candidates.contains(edge.to_node));
    });
    if (in_use) return *cursor++;
  }
  return std::nullopt;
}

std::optional<std::string> ids_outside_sets(const std::vector<Node>& nodes, const std::set<std::string>& a,
                                            const std::set<std::string>& b, std::size_t& cursor) {
  for (; cursor < nodes.size(); ++cursor) {
    const std::string& id = nodes[cursor].id;
    if (!a.contains(id) && !b.contains(id)) return nodes[cursor++].id;
  }
  return std::nullopt;
}

std::optional<std::string> ids_not_in_set(const std::vector<std::string>& texts, const std::set<std::string>& set,
                                          std::size_t& cursor) {
  for (; cursor < texts.size(); ++cursor) {
    if (!set.contains(texts[cursor])) return texts[cursor++];
  }
  return std::nullopt;
}

std::optional<std::string> edges_not_in_set(const std::vector<Edge>& edges, const ConnectionSet& set,
                                            std::size_t& cursor) {
  for (; cursor < edges.size(); ++cursor) {
    if (!set.contains(connection_of(edges[cursor]))) return edges[cursor++].id;
  }
  return std::nullopt;
}

std::vector<std::size_t> nodes_with_parent(const std::vector<Node>& nodes, std::size_t first, std::size_t last,
                                           std::optional<std::size_t> skipped,
                                           const std::optional<std::string>& parent) {
  std::vector<std::size_t> out;
  for (std::size_t i = first; i < std::min(last, nodes.size()); ++i) {
    if (skipped && *skipped == i) continue;
    if (nodes[i].parent == parent) out.push_back(i);
  }
  return out;
}

bool has_node_of_type(const std::vector<Node>& nodes, std::string_view id, std::string_view type_id) {
  return std::any_of(nodes.begin(), nodes.end(), [&](const Node& n) { return n.id == id && n.type_id == type_id; });
}

}  // namespace vantrel
