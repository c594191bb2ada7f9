/*
 * Turns node specs and categories into ordered JSON, gives enum values their text names, and
 * builds new specs from shared defaults. node_spec_json is the centre: it copies the plain members
 * itself and hands lists, optionals and nested records to the registry_ helpers above it. Those
 * helpers take their text for port types, field kinds and private kinds from the switch functions,
 * so a changed name there changes the JSON. Nothing is kept between calls, and the specs passed in
 * are only read.
 */
#include "pipelines/nodes/node_spec.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::nodes {
namespace {

// Absent text becomes JSON null, not a left-out key, so the caller's object keeps the same keys
// either way.
OrderedJson registry_optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

OrderedJson registry_texts(const std::vector<std::string>& texts) {
  OrderedJson out = OrderedJson::array();
  for (const auto& text : texts) out.push_back(text);
  return out;
}

// Pairs are written as two-element arrays and not as an object, so their order and any repeated
// first value survive: ("a","1"), ("a","2") gives [["a","1"],["a","2"]].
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
    // The name is a string_view, so it is copied into a string that the JSON can own.
    p["dataType"] = std::string(port_type_name(port.data_type));
    out.push_back(std::move(p));
  }
  return out;
}

OrderedJson registry_fields(const std::vector<FieldDoc>& fields) {
  OrderedJson out = OrderedJson::array();
  for (const auto& field : fields) {
    OrderedJson f = OrderedJson::object();
    f["name"] = field.name;
    f["about"] = field.about;
    f["example"] = field.example;
    f["kind"] = std::string(field_kind_name(field.kind));
    f["mayBeEmpty"] = field.may_be_empty;
    // Here the key itself is left out when there is no mark, unlike the optional texts of a spec,
    // which are written as null.
    if (field.mark) f["mark"] = std::string(private_kind_name(*field.mark));
    out.push_back(std::move(f));
  }
  return out;
}

// Both exceptions are optional and independent: an entry may carry neither, one or both of the
// "unless" keys, and a missing key means that there is no such exception.
OrderedJson registry_restrictions(const std::vector<Restriction>& restrictions) {
  OrderedJson out = OrderedJson::array();
  for (const auto& r : restrictions) {
    OrderedJson e = OrderedJson::object();
    e["mark"] = std::string(private_kind_name(r.mark));
    if (r.unless_setting) {
      // The setting is a two-element array, its name first and then the value, which is converted
      // to the ordered JSON type.
      e["unlessSetting"] = OrderedJson::array({r.unless_setting->first, OrderedJson(r.unless_setting->second)});
    }
    if (r.unless_output) e["unlessOutput"] = *r.unless_output;
    out.push_back(std::move(e));
  }
  return out;
}

OrderedJson registry_poll_cost(const std::optional<PollCost>& cost) {
  // Null stands for no cost, so the key that node_spec_json assigns this to is still written.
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

// The result has two shapes: a plain string for three of the modes, and an object for the mode
// "no", because only that one carries a reason, as in {"no": "reason"}. Whatever reads the JSON
// must accept both.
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
  // Reached only by a value outside the enumerators. The switch has no default case, so a compiler
  // can warn when a new mode isn't handled.
  return "live";
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run. A value that matches
// no case reads as "any".
std::string_view port_type_name(PortType type) {
  switch (type) {
    case PortType::any: return "any";
    case PortType::event: return "event";
    case PortType::text: return "text";
    case PortType::json: return "json";
    case PortType::file: return "file";
    case PortType::account: return "account";
    case PortType::email: return "email";
    case PortType::comment: return "comment";
    case PortType::calendarEvent: return "calendarEvent";
    case PortType::task: return "task";
    case PortType::message: return "message";
    case PortType::alert: return "alert";
    case PortType::logEntry: return "logEntry";
    case PortType::image: return "image";
    case PortType::deployment: return "deployment";
  }
  return "any";
}

// Works as port_type_name does, with "text" for a value that matches no case.
std::string_view field_kind_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::text: return "text";
    case FieldKind::longText: return "longText";
    case FieldKind::time: return "time";
    case FieldKind::date: return "date";
    case FieldKind::number: return "number";
    case FieldKind::yesNo: return "yesNo";
    case FieldKind::list: return "list";
    case FieldKind::link: return "link";
    case FieldKind::email: return "email";
    case FieldKind::object: return "object";
  }
  return "text";
}

// A value that matches no case reads as "othersMessages", so the caller always gets one of the
// listed names.
std::string_view private_kind_name(PrivateKind kind) {
  switch (kind) {
    case PrivateKind::othersMessages: return "othersMessages";
    case PrivateKind::connections: return "connections";
    case PrivateKind::clipboard: return "clipboard";
    case PrivateKind::tabTitles: return "tabTitles";
    case PrivateKind::serverLogs: return "serverLogs";
  }
  return "othersMessages";
}

// Sets only the members assigned below; the others keep the defaults of NodeSpec, and the caller
// fills in what its node needs. The two strings are taken by value and moved in.
NodeSpec build_node_spec(std::string type_id, std::string name, NodeKind kind) {
  NodeSpec spec;
  spec.type_id = std::move(type_id);
  spec.name = std::move(name);
  spec.kind = kind;
  // Each inner list is a pair that starts with a string, so nlohmann builds an object here and not
  // an array. The schema starts out with no properties, matching the empty default config.
  spec.config_schema = Json{{"type", "object"}, {"properties", Json::object()}};
  spec.default_config = Json::object();
  spec.category = "local";
  spec.icon = "dot";
  // Actions and approvals start as "describes" and every other kind as "live"; a node that needs
  // another mode must replace this after the call.
  spec.testable =
      (kind == NodeKind::action || kind == NodeKind::approval) ? Testable::describes() : Testable::live();
  return spec;
}

// Empty text is skipped, so callers can pass a value without checking it first. Repeated texts are
// kept, and each is copied, so the view needs to live only for the call.
void mark_private(std::vector<std::string>& hidden, std::string_view text) {
  if (!text.empty()) hidden.emplace_back(text);
}

// Each key here is written on every call, with null for an absent optional, so all specs have the
// same top-level keys. A new member of NodeSpec shows up in the JSON only once it is assigned here
// too.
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
  // The plain Json type holds its members in byte order of their names, and the conversion keeps
  // that order: the default schema comes out with "properties" before "type".
  out["configSchema"] = OrderedJson(spec.config_schema);
  out["defaultConfig"] = OrderedJson(spec.default_config);
  out["suggestNext"] = registry_texts(spec.suggest_next);
  out["summary"] = spec.summary;
  out["keywords"] = registry_texts(spec.keywords);
  out["provider"] = registry_optional_text(spec.provider);
  out["hidden"] = spec.hidden;
  out["mergesInputs"] = spec.merges_inputs;
  out["scopes"] = registry_texts(spec.scopes);
  out["maybeScopes"] = registry_texts(spec.maybe_scopes);
  out["portLabelKeys"] = registry_pairs(spec.port_label_keys);
  out["pollCost"] = registry_poll_cost(spec.poll_cost);
  out["restricted"] = registry_restrictions(spec.restricted);
  out["sendsOut"] = spec.sends_out;
  out["linksFrom"] = registry_optional_text(spec.links_from);
  out["cost"] = registry_cost(spec.cost);
  out["testable"] = registry_testable(spec.testable);
  out["privateByDefault"] = spec.private_by_default;
  out["runsAgain"] = spec.runs_again;
  out["standsAlone"] = spec.stands_alone;
  out["outputFields"] = registry_fields(spec.output_fields);
  out["ownFields"] = registry_fields(spec.own_fields);
  out["passesOn"] = spec.passes_on;
  out["needsOwnClient"] = spec.needs_own_client;
  out["emailVersion"] = registry_optional_text(spec.email_version);
  out["moreFields"] = registry_optional_text(spec.more_fields);
  return out;
}

// The two optional texts become null when absent, as in node_spec_json.
OrderedJson node_category_json(const NodeCategory& category) {
  OrderedJson out = OrderedJson::object();
  out["id"] = category.id;
  out["label"] = category.label;
  out["coming"] = registry_optional_text(category.coming);
  out["note"] = registry_optional_text(category.note);
  return out;
}

}  // namespace vantrel::nodes
