/*
 * Converts workflows and their graphs between JSON and typed records. Stored graph text first goes
 * to a strict one-pass reader that fills the records directly; whatever that reader declines is
 * read again from the start through a whole JSON value. Both paths then upgrade old node types, so
 * callers get the same form from either. Workflows take only the JSON value path, and report the
 * first error they meet, whereas an unreadable graph comes back empty. The serializers at the end
 * write the member names that these readers look for.
 */
#include "pipelines/store/model.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "base/text.hpp"
#include "pipelines/store/graph_reader.hpp"

namespace vantrel {
namespace {

// A name's index is its NodeKind value, cast in both directions below, so the order here has to
// follow the enum. A kind added to one needs the same place in the other.
constexpr std::array<std::string_view, 11> kNodeKindNames = {
    "empty", "provider", "account", "service", "trigger", "action", "ai", "logic", "approval", "note", "group",
};

}  // namespace

// A value past the end of the table throws std::out_of_range instead of reading beyond it.
std::string_view node_kind_name(NodeKind kind) { return kNodeKindNames.at(static_cast<std::size_t>(kind)); }

std::expected<NodeKind, std::string> parse_node_kind(std::string_view name) {
  for (std::size_t i = 0; i < kNodeKindNames.size(); ++i) {
    if (kNodeKindNames[i] == name) return static_cast<NodeKind>(i);
  }
  // Built only on failure. The match is exact, letter case included, so "Note" ends up here and
  // the message lists every accepted name.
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
  // Members are fetched below by their index in this list, so moving a name means changing the
  // numbers too.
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
  // Dereferenced without a test, so this relies on open having refused a node without a position.
  // The optional config below is tested first.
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
  // Filled by position: the names given to open, the texts and the fields of Edge must stay in the
  // same order, or ends and ports get swapped without a compile error.
  return Edge{std::move(texts[0]), std::move(texts[1]), std::move(texts[2]), std::move(texts[3]), std::move(texts[4])};
}

namespace {

std::expected<Graph, std::string> read_graph_value(const Json& value) {
  auto r = RecordReader::open(value, "Graph", {"nodes", "edges"}, 2, true);
  if (!r) return std::unexpected(r.error());
  // Both members must prove to be arrays before any node is parsed, so a wrong "edges" is reported
  // ahead of a bad node.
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
  // Members are checked in this order, and only the first failure is reported. Unlike in
  // read_graph_value, a bad node is reported before "edges" is even looked at.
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

namespace {

// Well below the full reader's limit: anything deeper is left to it.
constexpr std::size_t kPlainGraphDepth = 64;

// Every method answers false at the first thing it doesn't take; nothing
// read so far is used then.
class PlainGraphReader {
 public:
  // Keeps pointers into the text and no copy, so the text must outlive the reader.
  explicit PlainGraphReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool graph(Graph& out) {
    bool nodes = false;
    bool edges = false;
    const bool read = members([&](std::string_view key) {
      // The flag is set by the result of the read and tested before the next one, so a second
      // "nodes" falls through to the refusal below. An empty array still counts as read.
      if (key == "nodes" && !nodes) return nodes = list(out.nodes, &PlainGraphReader::node);
      if (key == "edges" && !edges) return edges = list(out.edges, &PlainGraphReader::edge);
      return false;
    });
    if (!read || !nodes || !edges) return false;
    space();
    // Anything but white space after the closing brace refuses the text.
    return at_ == end_;
  }

 private:
  void space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  bool take(char c) {
    // White space stays consumed even when the character doesn't match, but the character itself
    // doesn't. That lets callers try ',' and then the closing bracket at the same place.
    space();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  // An object's members, each handed to `member` with the reader at its value.
  template <class Member>
  bool members(Member&& member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    std::string key;
    do {
      // The buffer is reused and string() appends, so it has to be emptied first. The key handed
      // to `member` is a view of it, good only during that call.
      key.clear();
      space();
      if (!string(key) || !take(':')) return false;
      space();
      // After a comma the loop demands another key, so {"a":1,} is refused.
      if (!member(std::string_view(key))) return false;
    } while (take(','));
    return take('}');
  }

  template <class T>
  bool list(std::vector<T>& out, bool (PlainGraphReader::*item)(T&)) {
    space();
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      space();
      // Each item is read in place in the vector. A failure leaves a half-filled last item behind,
      // which goes away with the whole graph in read_plain_graph.
      if (!(this->*item)(out.emplace_back())) return false;
    } while (take(','));
    return take(']');
  }

  bool node(Node& out) {
    // id, kind, typeId, position, config, accountRef, parent
    unsigned seen = 0;
    // Marks a member as seen and answers false the second time, so a repeated member refuses the
    // graph.
    auto first = [&](unsigned bit) {
      if (seen & bit) return false;
      seen |= bit;
      return true;
    };
    const bool read = members([&](std::string_view key) {
      if (key == "id") return first(1) && string(out.id);
      if (key == "typeId") return first(4) && string(out.type_id);
      if (key == "kind") {
        std::string name;
        if (!first(2) || !string(name)) return false;
        auto kind = parse_node_kind(name);
        if (!kind) return false;
        out.kind = *kind;
        return true;
      }
      if (key == "position") return first(8) && position(out.position);
      // The graph object, the node list and the node are the three levels above, so the config
      // value starts at depth 4.
      if (key == "config") return first(16) && value(out.config, 4);
      if (key == "accountRef") return first(32) && optional_text(out.account_ref);
      if (key == "parent") return first(64) && optional_text(out.parent);
      return false;
    });
    // The low four bits are id 1, kind 2, typeId 4 and position 8, which must all be there; the
    // other three may be missing. A node without typeId has at most 127 - 4 = 123, and 123 & 15 is
    // 11, so it is refused.
    return read && (seen & 15) == 15;
  }

  bool edge(Edge& out) {
    unsigned seen = 0;
    auto text_once = [&](unsigned bit, std::string& into) {
      if (seen & bit) return false;
      seen |= bit;
      return string(into);
    };
    const bool read = members([&](std::string_view key) {
      if (key == "id") return text_once(1, out.id);
      if (key == "fromNode") return text_once(2, out.from_node);
      if (key == "fromPort") return text_once(4, out.from_port);
      if (key == "toNode") return text_once(8, out.to_node);
      if (key == "toPort") return text_once(16, out.to_port);
      return false;
    });
    // All five members are required: 1 + 2 + 4 + 8 + 16 = 31.
    return read && seen == 31;
  }

  bool position(Position& out) {
    unsigned seen = 0;
    const bool read = members([&](std::string_view key) {
      const unsigned bit = key == "x" ? 1 : key == "y" ? 2 : 0;
      if (!bit || (seen & bit)) return false;
      seen |= bit;
      // Read as a JSON number first, since 120 arrives as an integer and 120.5 as a double;
      // get<double> brings both to the field's type. The local hides the method of the same name,
      // hence `this->` below.
      Json number;
      if (!this->number(number)) return false;
      (bit == 1 ? out.x : out.y) = number.get<double>();
      return true;
    });
    return read && seen == 3;
  }

  bool optional_text(std::optional<std::string>& out) {
    // Null leaves `out` untouched, which in a freshly made node means no value, the same as a
    // missing member.
    if (literal("null")) return true;
    return string(out.emplace());
  }

  bool literal(std::string_view word) {
    // The length is compared first so that the view can't reach past the end. What follows the
    // word isn't checked here: in "nullx" the caller's next take() fails on the x.
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool value(Json& out, std::size_t depth) {
    // The caller has already skipped white space. The end test also covers the dereference in the
    // switch, and the depth test bounds the recursion.
    if (depth > kPlainGraphDepth || at_ == end_) return false;
    switch (*at_) {
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '{': {
        out = Json::object();
        auto& object = out.get_ref<Json::object_t&>();
        return members([&](std::string_view key) {
          Json member;
          if (!value(member, depth + 1)) return false;
          // emplace reports false for a key that is already there, so a repeated key anywhere in a
          // config refuses the whole graph.
          return object.emplace(std::string(key), std::move(member)).second;
        });
      }
      case '[': {
        out = Json::array();
        auto& array = out.get_ref<Json::array_t&>();
        // Steps over the bracket; the object case leaves its brace alone because members() takes
        // it.
        ++at_;
        if (take(']')) return true;
        do {
          space();
          // The new element is filled through a reference, which stays good because the array
          // doesn't grow again until that element is done.
          if (!value(array.emplace_back(), depth + 1)) return false;
        } while (take(','));
        return take(']');
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  // JSON's number grammar; whole numbers stay integers as the full reader
  // keeps them, and one that overflows its kind is left to that reader.
  bool number(Json& out) {
    const char* start = at_;
    const char* p = at_;
    auto digits = [&] {
      const char* from = p;
      while (p != end_ && *p >= '0' && *p <= '9') ++p;
      return p != from;
    };
    const bool negative = p != end_ && *p == '-';
    if (negative) ++p;
    // A leading zero stands alone. In "012" the number ends after the 0, and the caller then fails
    // on the 1 where it expects a comma or a bracket.
    if (p != end_ && *p == '0') {
      ++p;
    } else if (!digits()) {
      return false;
    }
    bool whole = true;
    if (p != end_ && *p == '.') {
      ++p;
      if (!digits()) return false;
      whole = false;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p != end_ && (*p == '+' || *p == '-')) ++p;
      if (!digits()) return false;
      // A fraction or an exponent makes it a double even when the value is whole, so 1e3 is kept
      // as 1000.0.
      whole = false;
    }
    at_ = p;
    // The sign picks the type: -5 becomes a signed 64-bit integer and 5 an unsigned one.
    // 18446744073709551615 still fits the unsigned kind; one more is refused here.
    if (whole && negative) {
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(start, p, n);
      if (ec != std::errc() || end != p) return false;
      out = n;
      return true;
    }
    if (whole) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(start, p, n);
      if (ec != std::errc() || end != p) return false;
      out = n;
      return true;
    }
    double d = 0;
    // Out of range counts as failure here as well, so 1e400 doesn't turn into infinity.
    auto [end, ec] = std::from_chars(start, p, d);
    if (ec != std::errc() || end != p) return false;
    out = d;
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 when they aren't.
  long code_unit() {
    if (end_ - at_ < 4) return -1;
    long unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(at_[i]);
      if (d < 0) return -1;
      // For "00e9" this gives 0, 0, 14 and then 14 * 16 + 9 = 233. The reader moves on only when
      // all four digits are good.
      unit = unit * 16 + d;
    }
    at_ += 4;
    return unit;
  }

  // Encodes as UTF-8 in one to four bytes. 233 takes the second branch: 0xC0 | 3 is 0xC3 and 0x80
  // | 41 is 0xA9. Surrogates must not get here; escape() joins or refuses them first.
  static void append_code_point(std::string& out, long cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // The reader stands after the backslash.
  bool escape(std::string& out) {
    if (at_ == end_) return false;
    switch (*at_++) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    long cp = code_unit();
    // A low surrogate can't come first, so a lone one is refused along with bad digits.
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
      at_ += 2;
      const long low = code_unit();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Each half carries ten bits. For D83D DE00 that is 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_code_point(out, cp);
    return true;
  }

  // Appends the string's text to `out`, which the caller gives empty.
  bool string(std::string& out) {
    if (at_ == end_ || *at_ != '"') return false;
    // Start of the stretch not yet copied. Plain characters are appended in one go at the next
    // escape or at the closing quote, not one by one.
    const char* run = ++at_;
    bool wide = false;
    while (at_ != end_) {
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        out.append(run, at_);
        ++at_;
        // Escapes only add whole characters, so the text is valid exactly when the bytes were.
        return !wide || is_valid_utf8(out);
      }
      if (c == '\\') {
        out.append(run, at_);
        ++at_;
        if (!escape(out)) return false;
        run = at_;
        continue;
      }
      // JSON doesn't allow raw control characters in a string; they have to be escaped.
      if (c < 0x20) return false;
      // Only text with bytes beyond ASCII pays for the UTF-8 check at the end.
      if (c >= 0x80) wide = true;
      ++at_;
    }
    // The text ended before the closing quote.
    return false;
  }

  const char* at_;
  const char* end_;
};

}  // namespace

std::optional<Graph> read_plain_graph(std::string_view text) {
  Graph graph;
  PlainGraphReader reader(text);
  // The reader may have filled part of the graph before it gave up, so that part is dropped
  // instead of returned.
  if (!reader.graph(graph)) return std::nullopt;
  return graph;
}

Graph parse_graph(std::string_view text) {
  if (auto plain = read_plain_graph(text)) {
    // The plain reader leaves old types alone, so the upgrade happens here; parse_graph_value does
    // its own.
    for (auto& node : plain->nodes) upgrade_legacy_node_type(node);
    return std::move(*plain);
  }
  return parse_graph_value(text);
}

Graph parse_graph_value(std::string_view text) {
  auto value = parse_json(text);
  // Text that isn't JSON, or isn't a graph, gives an empty graph. The caller can't tell it from
  // one stored without nodes.
  if (!value) return {};
  auto graph = read_graph_value(*value);
  if (!graph) return {};
  for (auto& node : graph->nodes) upgrade_legacy_node_type(node);
  return std::move(*graph);
}

void upgrade_legacy_node_type(Node& node) {
  // A card trigger whose "when" is "moved" becomes the moved trigger, and the setting is removed
  // because the type now says it. Other values of "when" stay as they are. Running this twice does
  // no harm, since the new type no longer matches.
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
  // An absent reference is left out, not written as null; the plain reader takes both as no value.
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
  // These names have to match the list in parse_workflow, which reads them back.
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
  // Both members are written even when empty, as {"nodes":[],"edges":[]}, because the plain reader
  // refuses a graph that lacks either.
  OrderedJson out = OrderedJson::object();
  out["nodes"] = serialize_nodes(nodes);
  out["edges"] = serialize_edges(edges);
  return write_json(out);
}

}  // namespace vantrel
