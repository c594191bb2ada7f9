/*
 * Turns the description of a node type into JSON, down to its ports, fields, costs and
 * restrictions. node_spec_json writes the plain members itself and hands the nested ones to the
 * registry_ helpers, which use the name lookups and field_doc_json in turn. build_node_spec gives
 * a new spec the defaults that its caller then fills in or replaces. The only shared data are
 * constant name tables, whose order must match the enumerations declared elsewhere.
 */
#include "pipelines/kinds/node_spec.hpp"

#include <array>
#include <bit>

#include <nlohmann/json.hpp>

#include "pipelines/kinds/field_kind.hpp"

namespace vantrel::nodes {
namespace {

// Indexed by the enumerations' values.
constexpr std::array<std::string_view, 15> kPortTypeNames = {
    "any",  "event",   "text",  "json",     "file",  "account",   "email", "comment", "calendarEvent",
    "task", "message", "alert", "logEntry", "image", "deployment",
};
// A value inserted in the middle of FieldKind shifts every later name without a compile error, and
// a name missing at the end leaves an empty string in the last place.
constexpr std::array<std::string_view, 10> kFieldKindNames = {
    "text", "longText", "time", "date", "number", "yesNo", "list", "link", "email", "object",
};
// Indexed by bit position, not by value: "clipboard" at index 2 belongs to the bit with value 4.
constexpr std::array<std::string_view, 5> kPrivateKindNames = {
    "othersMessages", "connections", "clipboard", "tabTitles", "serverLogs",
};

// Each pair becomes a two-element array instead of an object key, so the order stays and a
// repeated first text isn't lost.
OrderedJson registry_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  OrderedJson out = OrderedJson::array();
  for (const auto& [first, second] : pairs) out.push_back(OrderedJson::array({first, second}));
  return out;
}

OrderedJson registry_ports(const std::vector<Port>& ports) {
  OrderedJson out = OrderedJson::array();
  for (const auto& port : ports) {
    OrderedJson p = OrderedJson::object();
    p["id"] = port.id;
    p["label"] = port.label;
    p["dataType"] = std::string(port_type_name(port.data_type));
    out.push_back(std::move(p));
  }
  return out;
}

OrderedJson registry_fields(const std::vector<FieldDoc>& fields) {
  OrderedJson out = OrderedJson::array();
  for (const auto& field : fields) out.push_back(field_doc_json(field));
  return out;
}

// The two exceptions are left out when unset, not written as null, so a reader has to test whether
// the key is there.
OrderedJson registry_restrictions(const std::vector<Restriction>& restrictions) {
  OrderedJson out = OrderedJson::array();
  for (const auto& r : restrictions) {
    OrderedJson e = OrderedJson::object();
    e["mark"] = std::string(private_kind_name(r.mark));
    if (r.unless_setting) {
      e["unlessSetting"] = OrderedJson::array({r.unless_setting->first, OrderedJson(r.unless_setting->second)});
    }
    if (r.unless_output) e["unlessOutput"] = *r.unless_output;
    out.push_back(std::move(e));
  }
  return out;
}

// Without a cost the result is JSON null, so the key in the spec stays present.
OrderedJson registry_poll_cost(const std::optional<PollCost>& cost) {
  if (!cost) return nullptr;
  OrderedJson c = OrderedJson::object();
  c["service"] = cost->service;
  c["unit"] = cost->unit;
  c["perCheck"] = cost->per_check;
  c["perItem"] = cost->per_item;
  c["item"] = cost->item;
  c["perFile"] = cost->per_file;
  c["freePerDay"] = cost->free_per_day;
  c["estimate"] = cost->estimate;
  c["perMinute"] = cost->per_minute;
  return c;
}

OrderedJson registry_cost(const std::optional<Cost>& cost) {
  if (!cost) return nullptr;
  OrderedJson c = OrderedJson::object();
  c["billedBy"] = cost->billed_by;
  c["prices"] = registry_pairs(cost->prices);
  c["note"] = cost->note;
  return c;
}

// Three modes are bare strings, but the untestable one is an object carrying its reason, such as
// {"no": "reason"}; a reader must accept both shapes.
OrderedJson registry_testable(const Testable& testable) {
  switch (testable.mode) {
    case Testable::Mode::live: return "live";
    case Testable::Mode::describes: return "describes";
    case Testable::Mode::example: return "example";
    case Testable::Mode::no: {
      OrderedJson no = OrderedJson::object();
      no["no"] = testable.reason;
      return no;
    }
  }
  // Reached only if the mode holds a value outside the four cases above.
  return "live";
}

}  // namespace

// The at() call makes a value past the table throw std::out_of_range: 15 would throw, while 14
// gives "deployment".
std::string_view port_type_name(PortType type) { return kPortTypeNames.at(static_cast<std::size_t>(type)); }

std::string_view field_kind_name(FieldKind kind) { return kFieldKindNames.at(static_cast<std::size_t>(kind)); }

void write_field_kind(OrderedJson& out, FieldKind kind) { out["kind"] = std::string(field_kind_name(kind)); }

// The kinds are single bits: the name is found by the bit's position.
std::string_view private_kind_name(PrivateKind kind) {
  // Value 8 has three trailing zero bits, which gives "tabTitles". With several bits set only the
  // lowest would be named, and zero counts the type's full width, which is past the table, so at()
  // throws.
  return kPrivateKindNames.at(static_cast<std::size_t>(std::countr_zero(private_bit(kind))));
}

NodeSpec build_node_spec(std::string type_id, std::string name, NodeKind kind) {
  NodeSpec spec;
  spec.type_id = std::move(type_id);
  spec.name = std::move(name);
  spec.kind = kind;
  // An object schema with no properties, matching the empty default config below.
  spec.config_schema = Json{{"type", "object"}, {"properties", Json::object()}};
  spec.default_config = Json::object();
  spec.category = "local";
  spec.icon = "dot";
  // Actions and approvals start out as described only; every other kind starts as live.
  spec.testable =
      (kind == NodeKind::action || kind == NodeKind::approval) ? Testable::describes() : Testable::live();
  return spec;
}

// Empty text is skipped because an empty string occurs in every text, so searching for it would
// match everywhere.
void mark_private(std::vector<std::string>& hidden, std::string_view text) {
  if (!text.empty()) hidden.emplace_back(text);
}

// No key is conditional at this level, so every spec has the same set; an absent poll cost or cost
// shows as null.
OrderedJson node_spec_json(const NodeSpec& spec) {
  OrderedJson out = OrderedJson::object();
  out["typeId"] = spec.type_id;
  out["name"] = spec.name;
  out["description"] = spec.description;
  out["kind"] = std::string(node_kind_name(spec.kind));
  out["category"] = spec.category;
  out["icon"] = spec.icon;
  out["inputs"] = registry_ports(spec.inputs);
  out["outputs"] = registry_ports(spec.outputs);
  // Json and OrderedJson are separate types, hence the explicit conversion.
  out["configSchema"] = OrderedJson(spec.config_schema);
  out["defaultConfig"] = OrderedJson(spec.default_config);
  out["suggestNext"] = OrderedJson(spec.suggest_next);
  out["summary"] = spec.summary;
  out["keywords"] = OrderedJson(spec.keywords);
  out["provider"] = or_null(spec.provider);
  out["hidden"] = spec.hidden;
  out["mergesInputs"] = spec.merges_inputs;
  out["scopes"] = OrderedJson(spec.scopes);
  out["maybeScopes"] = OrderedJson(spec.maybe_scopes);
  out["portLabelKeys"] = registry_pairs(spec.port_label_keys);
  out["pollCost"] = registry_poll_cost(spec.poll_cost);
  out["restricted"] = registry_restrictions(spec.restricted);
  out["sendsOut"] = spec.sends_out;
  out["linksFrom"] = or_null(spec.links_from);
  out["cost"] = registry_cost(spec.cost);
  out["testable"] = registry_testable(spec.testable);
  out["privateByDefault"] = spec.private_by_default;
  out["runsAgain"] = spec.runs_again;
  out["standsAlone"] = spec.stands_alone;
  out["outputFields"] = registry_fields(spec.output_fields);
  out["ownFields"] = registry_fields(spec.own_fields);
  out["passesOn"] = spec.passes_on;
  out["needsOwnClient"] = spec.needs_own_client;
  out["emailVersion"] = or_null(spec.email_version);
  out["moreFields"] = or_null(spec.more_fields);
  return out;
}

OrderedJson node_category_json(const NodeCategory& category) {
  OrderedJson out = OrderedJson::object();
  out["id"] = category.id;
  out["label"] = category.label;
  out["coming"] = or_null(category.coming);
  out["note"] = or_null(category.note);
  return out;
}

// Used for both outputFields and ownFields, so a change here alters both lists. Only "mark" is
// left out when unset.
OrderedJson field_doc_json(const FieldDoc& field) {
  OrderedJson f = OrderedJson::object();
  f["name"] = field.name;
  f["about"] = field.about;
  f["example"] = field.example;
  write_field_kind(f, field.kind);
  f["mayBeEmpty"] = field.may_be_empty;
  if (field.mark) f["mark"] = std::string(private_kind_name(*field.mark));
  return f;
}

}  // namespace vantrel::nodes
