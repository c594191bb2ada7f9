#include "pipelines/change/setting_helpers.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "pipelines/engine/step_graph.hpp"

namespace vantrel {
namespace {

using nodes::NodeSpec;
using nodes::PrivateKind;

bool format_is_one_of(std::string_view format, std::initializer_list<std::string_view> formats) {
  return std::find(formats.begin(), formats.end(), format) != formats.end();
}

struct FlowWords {
  std::string_view what;
  std::string_view why;
};

FlowWords flow_words(PrivateKind mark) {
  switch (mark) {
    case PrivateKind::othersMessages:
      return {"other people's Discord, Instagram or X messages",
              "these services let apps pass a message on only when the person who wrote it asks"};
    case PrivateKind::connections:
      return {"connection data", "connection data stays on this computer"};
    case PrivateKind::clipboard:
      return {"what you copy", "copied text can hold passwords and private text"};
    case PrivateKind::tabTitles:
      return {"browser tab titles", "tab titles stay on this computer"};
    case PrivateKind::serverLogs:
      break;
  }
  return {"server logs", "server logs may hold customer data or secrets"};
}

const Node* graph_node(const Graph& graph, std::string_view id) {
  for (const auto& node : graph.nodes) {
    if (node.id == id) return &node;
  }
  return nullptr;
}

}  // namespace

const Json* setting_property(const NodeSpec& spec, std::string_view key) {
  if (!spec.config_schema.is_object()) return nullptr;
  auto properties = spec.config_schema.find("properties");
  if (properties == spec.config_schema.end() || !properties->is_object()) return nullptr;
  auto property = properties->find(std::string(key));
  return property == properties->end() ? nullptr : &*property;
}

std::string_view setting_format(const NodeSpec& spec, std::string_view key) {
  const Json* property = setting_property(spec, key);
  if (!property || !property->is_object()) return {};
  auto format = property->find("format");
  if (format == property->end() || !format->is_string()) return {};
  return format->get_ref<const std::string&>();
}

std::string setting_title(const NodeSpec& spec, std::string_view key) {
  const Json* property = setting_property(spec, key);
  if (property && property->is_object()) {
    auto title = property->find("title");
    if (title != property->end() && title->is_string()) return title->get<std::string>();
  }
  return std::string(key);
}

bool is_account_choice_setting(const NodeSpec& spec, std::string_view key) {
  if (format_is_one_of(setting_format(spec, key),
                       {"driveFiles", "asanaWorkspace", "asanaProject", "asanaSection", "slackChannel",
                        "discordChannel"})) {
    return true;
  }
  const Json* property = setting_property(spec, key);
  if (!property || !property->is_object()) return false;
  auto choices = property->find("x-choices");
  if (choices == property->end()) return false;
  // Services and regions are the same lists for everybody.
  if (choices->is_object()) {
    auto what = choices->find("what");
    if (what != choices->end() && what->is_string() &&
        (what->get_ref<const std::string&>() == "services" || what->get_ref<const std::string&>() == "regions")) {
      return false;
    }
  }
  return true;
}

bool is_personal_setting(const NodeSpec& spec, std::string_view key) {
  return is_account_choice_setting(spec, key) ||
         format_is_one_of(setting_format(spec, key),
                          {"hidden", "webCredential", "mcpServer", "emailList", "feedName", "feedTags"});
}

bool is_personal_key(const NodeSpec& spec, std::string_view key) {
  // An MCP step's server name stays visible; only its server pick is personal.
  if (spec.type_id == "mcp.tool" && key == "serverName") return false;
  if (is_personal_setting(spec, key)) return true;
  if (key.size() < 4 || !key.ends_with("Name")) return false;
  std::string_view base = key.substr(0, key.size() - 4);
  return setting_property(spec, base) && is_personal_setting(spec, base);
}

std::vector<PrivateFlow> sending_step_sources(const nodes::NodeCatalogue& catalogue, const Graph& graph) {
  std::vector<PrivateFlow> flows;
  for (const auto& sender : graph.nodes) {
    const NodeSpec* sender_kind = catalogue.find(sender.type_id);
    if (!sender_kind || !sender_kind->sends_out) continue;
    auto sources = upstream_nodes(graph.edges, sender.id);
    std::sort(sources.begin(), sources.end());
    for (const auto& source_id : sources) {
      const Node* source = graph_node(graph, source_id);
      const NodeSpec* source_kind = source ? catalogue.find(source->type_id) : nullptr;
      if (!source_kind) continue;
      for (const auto& entry : source_kind->restricted) {
        if (entry.mark == PrivateKind::serverLogs) continue;
        if (entry.unless_setting && source->config.is_object()) {
          const auto& [key, value] = *entry.unless_setting;
          auto held = source->config.find(key);
          if (held != source->config.end() && held->is_string() && *held == value) continue;
        }
        flows.push_back({sender.id, source_id, entry.mark});
      }
    }
  }
  return flows;
}

std::vector<std::string> private_flow_lines(const nodes::NodeCatalogue& catalogue, const Graph& graph) {
  auto title = [&](std::string_view id) -> std::string {
    const Node* node = graph_node(graph, id);
    const NodeSpec* kind = node ? catalogue.find(node->type_id) : nullptr;
    return kind ? kind->name : "A step";
  };
  std::vector<std::string> lines;
  for (const auto& flow : sending_step_sources(catalogue, graph)) {
    auto words = flow_words(flow.mark);
    lines.push_back(title(flow.sender) + " can't get " + std::string(words.what) + " from " + title(flow.source) +
                    ": " + std::string(words.why) + ".");
  }
  return lines;
}

std::string names_or_none(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> proposed_id_pairs(const Json& proposed_nodes,
                                                                   const std::vector<std::string>& given_ids,
                                                                   std::size_t first, std::size_t last) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = first; i < last; ++i) {
    std::string proposed;
    if (proposed_nodes.is_array() && i < proposed_nodes.size() && proposed_nodes[i].is_object()) {
      auto id = proposed_nodes[i].find("id");
      if (id != proposed_nodes[i].end() && id->is_string()) proposed = id->get<std::string>();
    }
    pairs.emplace_back(std::move(proposed), i < given_ids.size() ? given_ids[i] : std::string());
  }
  return pairs;
}

}  // namespace vantrel
