#include "pipelines/exchange/pipeline_file.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_record.hpp"

namespace vantrel {
namespace {

constexpr std::array<std::string_view, 5> kNeedKinds = {"account", "webCredential", "mcpServer", "emailList",
                                                        "setting"};

// A kind may also come as an object whose one member names it and holds null.
std::expected<Json, std::string> kind_as_name(const Json& kind) {
  if (!kind.is_object()) return kind;
  if (kind.size() != 1) {
    return std::unexpected(fmt::format("invalid length {}, expected map with a single key", kind.size()));
  }
  if (!kind.begin().value().is_null()) return std::unexpected(invalid_type(kind.begin().value(), "unit variant"));
  return Json(kind.begin().key());
}

std::expected<std::size_t, std::string> need_index(const Json& kind) {
  if (kind.is_string()) {
    for (std::size_t i = 0; i < kNeedKinds.size(); ++i) {
      if (kNeedKinds[i] == kind.get_ref<const std::string&>()) return i;
    }
    return std::unexpected(fmt::format(
        "unknown variant {}, expected one of `account`, `webCredential`, `mcpServer`, `emailList`, `setting`",
        write_json(kind)));
  }
  if (auto index = json_u64(kind)) {
    if (*index < kNeedKinds.size()) return static_cast<std::size_t>(*index);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 5", *index));
  }
  return std::unexpected(invalid_type(kind, "variant identifier"));
}

std::expected<Need, std::string> read_need(std::size_t index, const Json& slot) {
  switch (index) {
    case 0: {
      auto r = RecordReader::open(slot, "Account", {"provider"}, 1, false);
      if (!r) return std::unexpected(r.error());
      auto provider = r->text(0);
      if (!provider) return std::unexpected(provider.error());
      return Need{Need::Account{std::move(*provider)}};
    }
    case 1: {
      auto r = RecordReader::open(slot, "WebCredential", {"origin"}, 1, false);
      if (!r) return std::unexpected(r.error());
      auto origin = r->text(0);
      if (!origin) return std::unexpected(origin.error());
      return Need{Need::WebCredential{std::move(*origin)}};
    }
    case 2: {
      auto r = RecordReader::open(slot, "McpServer", {"serverName", "tools"}, 2, false);
      if (!r) return std::unexpected(r.error());
      auto name = r->text(0);
      if (!name) return std::unexpected(name.error());
      auto tools = json_texts(*r->find(1));
      if (!tools) return std::unexpected(tools.error());
      return Need{Need::McpServer{std::move(*name), std::move(*tools)}};
    }
    case 3: {
      auto r = RecordReader::open(slot, "EmailList", {"listName"}, 1, false);
      if (!r) return std::unexpected(r.error());
      auto name = r->text(0);
      if (!name) return std::unexpected(name.error());
      return Need{Need::EmailList{std::move(*name)}};
    }
    default: {
      auto r = RecordReader::open(slot, "Setting", {"key", "title", "hint", "placeholder", "optional"}, 5, false);
      if (!r) return std::unexpected(r.error());
      Need::Setting setting;
      std::array<std::string*, 4> texts{&setting.key, &setting.title, &setting.hint, &setting.placeholder};
      for (std::size_t i = 0; i < texts.size(); ++i) {
        auto t = r->text(i);
        if (!t) return std::unexpected(t.error());
        *texts[i] = std::move(*t);
      }
      auto optional = r->boolean(4);
      if (!optional) return std::unexpected(optional.error());
      setting.optional = *optional;
      return Need{std::move(setting)};
    }
  }
}

}  // namespace

std::string_view need_kind_name(const Need& need) { return kNeedKinds.at(need.value.index()); }

std::expected<Node, std::string> read_file_node(const Json& value) {
  std::size_t kind_at = 1;
  const Json* kind = nullptr;
  if (value.is_object()) {
    auto it = value.find("kind");
    if (it != value.end()) kind = &*it;
  } else if (value.is_array() && value.size() > kind_at) {
    kind = &value[kind_at];
  }
  if (!kind || !kind->is_object()) return parse_node(value);
  auto name = kind_as_name(*kind);
  if (!name) return std::unexpected(name.error());
  Json copy = value;
  if (copy.is_object()) {
    copy["kind"] = std::move(*name);
  } else {
    copy[kind_at] = std::move(*name);
  }
  return parse_node(copy);
}

std::expected<Slot, std::string> read_slot(const Json& value) {
  auto r = RecordReader::open(value, "Slot", {"id", "kind", "nodes", "steps"}, 3, false);
  if (!r) return std::unexpected(r.error());
  Slot slot;
  auto id = r->text(0);
  if (!id) return std::unexpected(id.error());
  slot.id = std::move(*id);
  auto index = need_index(*r->find(1));
  if (!index) return std::unexpected(index.error());
  auto need = read_need(*index, value);
  if (!need) return std::unexpected(need.error());
  slot.need = std::move(*need);
  auto nodes = json_texts(*r->find(2));
  if (!nodes) return std::unexpected(nodes.error());
  slot.nodes = std::move(*nodes);
  if (!r->absent(3)) {
    auto steps = r->u64(3);
    if (!steps) return std::unexpected(steps.error());
    slot.steps = *steps;
  }
  return slot;
}

std::expected<TagLabel, std::string> read_tag_label(const Json& value) {
  auto r = RecordReader::open(value, "TagLabel", {"name", "colour"}, 2, true);
  if (!r) return std::unexpected(r.error());
  auto name = r->text(0);
  if (!name) return std::unexpected(name.error());
  auto colour = r->text(1);
  if (!colour) return std::unexpected(colour.error());
  return TagLabel{std::move(*name), std::move(*colour)};
}

std::expected<NodeLabels, std::string> read_node_labels(const Json& value) {
  auto r = RecordReader::open(value, "NodeLabels", {"feed", "tags"}, 0, true);
  if (!r) return std::unexpected(r.error());
  NodeLabels labels;
  auto feed = r->optional_text(0);
  if (!feed) return std::unexpected(feed.error());
  labels.feed = std::move(*feed);
  if (const Json* tags = r->find(1)) {
    if (!tags->is_array()) return std::unexpected(invalid_type(*tags, "a sequence"));
    auto read = json_records<TagLabel>(*tags, read_tag_label);
    if (!read) return std::unexpected(read.error());
    labels.tags = std::move(*read);
  }
  return labels;
}

std::expected<PipelineFile, std::string> read_pipeline_file(const Json& value) {
  enum Field : std::size_t { format, version, program, name, nodes, edges, slots, feed_labels, old_program };
  auto r = RecordReader::open(value, "PipelineFile",
                              {"format", "version", "vantrel", "name", "nodes", "edges", "slots", "feedLabels", "tessik"},
                              0, true);
  if (!r) return std::unexpected(r.error());
  for (Field required : {format, version, name, nodes, edges}) {
    if (!r->find(required)) return std::unexpected(r->missing(required));
  }
  // "tessik" is the older name of "vantrel": both at once name the member twice.
  if (r->find(program) && r->find(old_program)) return std::unexpected("duplicate field `vantrel`");
  PipelineFile file;
  auto format_text = r->text(format);
  if (!format_text) return std::unexpected(format_text.error());
  file.format = std::move(*format_text);
  auto version_number = r->u32(version);
  if (!version_number) return std::unexpected(version_number.error());
  file.version = *version_number;
  if (Field which = r->find(program) ? program : old_program; r->find(which)) {
    auto text = r->text(which);
    if (!text) return std::unexpected(text.error());
    file.program_version = std::move(*text);
  }
  auto name_text = r->text(name);
  if (!name_text) return std::unexpected(name_text.error());
  file.name = std::move(*name_text);
  auto node_list = r->array(nodes);
  if (!node_list) return std::unexpected(node_list.error());
  auto read_nodes = json_records<Node>(**node_list, read_file_node);
  if (!read_nodes) return std::unexpected(read_nodes.error());
  file.nodes = std::move(*read_nodes);
  auto edge_list = r->array(edges);
  if (!edge_list) return std::unexpected(edge_list.error());
  auto read_edges = json_records<Edge>(**edge_list, parse_edge);
  if (!read_edges) return std::unexpected(read_edges.error());
  file.edges = std::move(*read_edges);
  if (r->find(slots)) {
    auto slot_list = r->array(slots);
    if (!slot_list) return std::unexpected(slot_list.error());
    auto read_slots = json_records<Slot>(**slot_list, read_slot);
    if (!read_slots) return std::unexpected(read_slots.error());
    file.slots = std::move(*read_slots);
  }
  if (const Json* labels = r->find(feed_labels)) {
    if (!labels->is_object()) return std::unexpected(invalid_type(*labels, "a map"));
    for (auto it = labels->begin(); it != labels->end(); ++it) {
      auto entry = read_node_labels(it.value());
      if (!entry) return std::unexpected(entry.error());
      file.feed_labels.insert_or_assign(it.key(), std::move(*entry));
    }
  }
  return file;
}

OrderedJson slot_json(const Slot& slot) {
  OrderedJson out = OrderedJson::object();
  out["id"] = slot.id;
  out["kind"] = std::string(need_kind_name(slot.need));
  std::visit(
      [&out]<class T>(const T& need) {
        if constexpr (std::is_same_v<T, Need::Account>) {
          out["provider"] = need.provider;
        } else if constexpr (std::is_same_v<T, Need::WebCredential>) {
          out["origin"] = need.origin;
        } else if constexpr (std::is_same_v<T, Need::McpServer>) {
          out["serverName"] = need.server_name;
          out["tools"] = need.tools;
        } else if constexpr (std::is_same_v<T, Need::EmailList>) {
          out["listName"] = need.list_name;
        } else {
          out["key"] = need.key;
          out["title"] = need.title;
          out["hint"] = need.hint;
          out["placeholder"] = need.placeholder;
          out["optional"] = need.optional;
        }
      },
      slot.need.value);
  out["nodes"] = slot.nodes;
  out["steps"] = slot.steps;
  return out;
}

OrderedJson node_labels_json(const NodeLabels& labels) {
  OrderedJson out = OrderedJson::object();
  if (labels.feed) out["feed"] = *labels.feed;
  OrderedJson tags = OrderedJson::array();
  for (const auto& tag : labels.tags) tags.push_back(OrderedJson{{"name", tag.name}, {"colour", tag.colour}});
  out["tags"] = std::move(tags);
  return out;
}

OrderedJson pipeline_file_json(const PipelineFile& file) {
  OrderedJson out = OrderedJson::object();
  out["format"] = file.format;
  out["version"] = file.version;
  out["vantrel"] = file.program_version;
  out["name"] = file.name;
  out["nodes"] = serialize_nodes(file.nodes);
  out["edges"] = serialize_edges(file.edges);
  OrderedJson slots = OrderedJson::array();
  for (const auto& slot : file.slots) slots.push_back(slot_json(slot));
  out["slots"] = std::move(slots);
  if (!file.feed_labels.empty()) {
    OrderedJson labels = OrderedJson::object();
    for (const auto& [node, entry] : file.feed_labels) labels[node] = node_labels_json(entry);
    out["feedLabels"] = std::move(labels);
  }
  return out;
}

std::string pipeline_file_text(const PipelineFile& file) { return write_json_pretty(pipeline_file_json(file)); }

}  // namespace vantrel
