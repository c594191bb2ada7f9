/*
 * Works out which named fields can reach each step of a pipeline, and finds the references in a
 * step's settings that name none of them. build_flow_view indexes the nodes and edges first;
 * handed_on then walks upstream from a node, keeping its answers in the view's cache, and
 * fields_in groups them for check_field_refs and for the JSON functions. Every answer pairs the
 * fields known by name with an optional `more` text; once that is set, other names may come too
 * and no name counts as bad. The view points into the nodes and the catalogue it was built from,
 * so both must outlive it unchanged.
 */
#include "pipelines/engine/field_flow.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/change/setting_helpers.hpp"
#include "pipelines/kinds/catalogue.hpp"

namespace vantrel {
namespace {

using nodes::FieldDoc;
using nodes::FieldKind;

std::string_view found_field_about(FieldKind kind) {
  switch (kind) {
    case FieldKind::text: return "Text in the answer";
    case FieldKind::longText: return "Longer text in the answer";
    case FieldKind::time: return "A time in the answer";
    case FieldKind::date: return "A day in the answer";
    case FieldKind::number: return "A number in the answer";
    case FieldKind::yesNo: return "true or false, in the answer";
    case FieldKind::list: return "A list in the answer";
    case FieldKind::link: return "A link in the answer";
    case FieldKind::email: return "An email address in the answer";
    case FieldKind::object: return "Several values in the answer";
  }
  return "Text in the answer";
}

// Relies on the enumerators running from zero without gaps and on `object` being the last: a kind
// added after it would not be found here.
std::optional<FieldKind> parse_field_kind(std::string_view name) {
  for (int i = 0; i <= static_cast<int>(FieldKind::object); ++i) {
    const auto kind = static_cast<FieldKind>(i);
    if (nodes::field_kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

// Dots split the name into parts, none of which may be empty: "from.name" passes, while ".a" and
// "a..b" fail at the dot and "a." fails at the final return. The length limit counts the dots as
// well.
bool is_field_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxFoundFieldName) return false;
  std::size_t part = 0;
  for (char c : name) {
    if (c == '.') {
      if (part == 0) return false;
      part = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
    ++part;
  }
  return part > 0;
}

bool has_name(const std::vector<FieldDoc>& fields, std::string_view name) {
  return std::any_of(fields.begin(), fields.end(), [&](const FieldDoc& f) { return f.name == name; });
}

// Null when the schema is no object or its "properties" is missing or no object. The pointer leads
// into the kind itself.
const Json* schema_properties(const nodes::NodeSpec& kind) {
  if (!kind.config_schema.is_object()) return nullptr;
  auto it = kind.config_schema.find("properties");
  return it != kind.config_schema.end() && it->is_object() ? &*it : nullptr;
}

bool schema_has_property(const nodes::NodeSpec& kind, std::string_view key) {
  const Json* properties = schema_properties(kind);
  return properties && properties->contains(key);
}

// The fields the user found in a sample answer and kept in the step's settings.
std::vector<FieldDoc> found_fields(const nodes::NodeSpec& kind, const Json& settings) {
  std::vector<FieldDoc> out;
  // Only a kind whose schema declares the setting has it read; on any other kind a stored list is
  // ignored.
  if (!schema_has_property(kind, "foundFields") || !settings.is_object()) return out;
  auto list = settings.find("foundFields");
  if (list == settings.end() || !list->is_array()) return out;
  // The limit counts the entries looked at, so entries skipped below use up places too.
  for (std::size_t i = 0; i < list->size() && i < kMaxFoundFields; ++i) {
    const Json& item = (*list)[i];
    // An entry comes as {"name": ..., "kind": ...} or as a pair ["name", "kind"]. Both pointers
    // are set together, so testing `name` for null covers `kind_name` as well.
    const Json *name = nullptr, *kind_name = nullptr;
    if (item.is_object() && item.contains("name") && item.contains("kind")) {
      name = &item["name"];
      kind_name = &item["kind"];
    } else if (item.is_array() && item.size() == 2) {
      name = &item[0];
      kind_name = &item[1];
    }
    if (!name || !name->is_string() || !kind_name->is_string()) continue;
    const auto field_kind = parse_field_kind(kind_name->get_ref<const std::string&>());
    const auto& text = name->get_ref<const std::string&>();
    if (!field_kind || !is_field_name(text)) continue;
    FieldDoc doc;
    doc.name = text;
    doc.about = found_field_about(*field_kind);
    doc.kind = *field_kind;
    // One sample answer can't prove that later answers carry the field too.
    doc.may_be_empty = true;
    out.push_back(std::move(doc));
  }
  return out;
}

// The fields every known source hands on, and what else may come.
struct CommonFields {
  // When `more` is set, fields beyond the listed ones may come as well.
  std::vector<FieldDoc> fields;
  std::optional<std::string> more;
};

// Keeps the fields that all known sources share. An unknown source removes none of them but makes
// the answer open: from {a, b}, {b, c} and one unknown source come the field b and `more` set to
// kWhateverBefore.
CommonFields common_fields(const std::vector<std::optional<HandedOn>>& sources) {
  CommonFields out;
  const HandedOn* first_known = nullptr;
  bool some_unknown = false;
  for (const auto& s : sources) {
    if (s && s->fields) {
      if (!first_known) first_known = &*s;
    } else {
      some_unknown = true;
    }
  }
  // An empty source list ends here too, so a step that nothing feeds counts as open, not as having
  // no fields.
  if (!first_known) {
    out.more = kWhateverBefore;
    return out;
  }
  // Order and descriptions come from the first known source, so where two sources describe the
  // same name differently, the first one's words are kept.
  for (const auto& field : *first_known->fields) {
    const bool everywhere = std::all_of(sources.begin(), sources.end(), [&](const std::optional<HandedOn>& s) {
      return !(s && s->fields) || has_name(*s->fields, field.name);
    });
    if (everywhere) out.fields.push_back(field);
  }
  // A known source's own text goes before the general one, and the first such text wins.
  for (const auto& s : sources) {
    if (s && s->fields && s->more) {
      out.more = s->more;
      break;
    }
  }
  if (!out.more && some_unknown) out.more = kWhateverBefore;
  return out;
}

// Adds the feeders' common fields after the step's own. On a shared name the step's own
// description stays, since its value is the one described last.
HandedOn pass_on(std::vector<FieldDoc> own, const std::vector<std::optional<HandedOn>>& feeders) {
  CommonFields common = common_fields(feeders);
  for (auto& field : common.fields) {
    if (!has_name(own, field.name)) own.push_back(std::move(field));
  }
  return HandedOn{std::move(own), std::move(common.more)};
}

// Nodes of these kinds hand on no data: build_flow_view drops the edges leaving them, and
// handed_on answers nothing for them.
bool is_box(NodeKind kind) {
  return kind == NodeKind::provider || kind == NodeKind::account || kind == NodeKind::service ||
         kind == NodeKind::note || kind == NodeKind::group;
}

// Null also for a node whose type the catalogue doesn't know, because build_flow_view leaves such
// nodes out.
const nodes::NodeSpec* spec_of(const FlowView& view, std::string_view id) {
  auto it = view.spec_by_node.find(id);
  return it == view.spec_by_node.end() ? nullptr : it->second;
}

// The shared empty list lets a reference be returned in both cases. It stays valid while handed_on
// recurses, which adds to the cache but not to the feeders.
const std::vector<std::string>& feeders_of(const FlowView& view, std::string_view id) {
  static const std::vector<std::string> none;
  auto it = view.feeders.find(id);
  return it == view.feeders.end() ? none : it->second;
}

// The text head of a reference: up to its first "." or "[", trimmed.
std::string_view reference_head(std::string_view reference) {
  // "items[0].name" gives "items"; without a separator the whole reference is taken.
  return trim_unicode_space(reference.substr(0, reference.find_first_of(".[")));
}

// A name that only some of the sources hand on is accepted too, so a field coming from one branch
// alone isn't reported.
bool group_knows(const FieldsIn& group, std::string_view reference) {
  if (has_field_named(group.fields, group.more, reference)) return true;
  const std::string_view head = reference_head(reference);
  return std::any_of(group.only.begin(), group.only.end(),
                     [&](const OnlyFields& o) { return has_name(o.fields, head); });
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.'; }

void placeholders_in(std::string_view text, std::vector<std::string>& out) {
  // The search goes on right behind the opening braces, not behind the name, so in "{{a {{b}}" the
  // unfinished start doesn't hide b.
  for (std::size_t at = text.find("{{"); at != std::string_view::npos; at = text.find("{{", at + 2)) {
    std::size_t i = at + 2;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i >= text.size() || !is_name_start(text[i])) continue;
    const std::size_t start = i;
    while (i < text.size() && is_name_char(text[i])) ++i;
    const std::size_t end = i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    // At the end of the text substr gives an empty view, so a placeholder cut off after its name
    // just doesn't match.
    if (text.substr(i, 2) == "}}") out.emplace_back(text.substr(start, end - start));
  }
}

// Walks nested values to any depth; for an object these are the members' values, so placeholders
// in keys are not seen.
void placeholders_anywhere(const Json& value, std::vector<std::string>& out) {
  if (value.is_string()) return placeholders_in(value.get_ref<const std::string&>(), out);
  if (value.is_array() || value.is_object()) {
    for (const auto& item : value) placeholders_anywhere(item, out);
  }
}

}  // namespace

FlowView build_flow_view(const nodes::NodeCatalogue& catalogue, const std::vector<Node>& nodes,
                         const std::vector<Edge>& edges) {
  FlowView view;
  // Must run before the edges, which look up their source's kind here. Both maps are filled
  // together: a node with a spec has settings too, and handed_on and check_field_refs count on
  // that.
  for (const auto& node : nodes) {
    if (const nodes::NodeSpec* kind = catalogue.find(node.type_id)) {
      view.spec_by_node[node.id] = kind;
      view.settings_by_node[node.id] = &node.config;
    }
  }
  for (const auto& edge : edges) {
    const nodes::NodeSpec* from = spec_of(view, edge.from_node);
    if (from && !is_box(from->kind)) view.feeders[edge.to_node].push_back(edge.from_node);
  }
  return view;
}

// The branches go from special to general and their order matters: a trigger ignores its feeders,
// a merging step is settled before the kinds that pass their input on, and the rest follow their
// `passes_on` flag.
HandedOn fields_handed_on(const nodes::NodeSpec& kind, const Json& settings,
                          const std::vector<std::optional<HandedOn>>& feeders) {
  // The catalogue's fields come first and win over a found field of the same name.
  std::vector<FieldDoc> own = kind.output_fields;
  for (auto& found : found_fields(kind, settings)) {
    if (!has_name(own, found.name)) own.push_back(std::move(found));
  }
  if (kind.kind == NodeKind::trigger) {
    if (kind.more_fields) return HandedOn{std::move(own), kind.more_fields};
    if (own.empty()) return HandedOn{std::vector<FieldDoc>{}, std::string(kWhateverBefore)};
    return HandedOn{std::move(own), std::nullopt};
  }
  if (kind.merges_inputs) {
    // The object test must come first, as value() throws on any other JSON type. A missing "mode"
    // counts as not being a list.
    const bool as_list = settings.is_object() && settings.value("mode", Json()) == Json("list");
    if (kind.type_id == "logic.merge" && !as_list) {
      CommonFields common = common_fields(feeders);
      return HandedOn{std::move(common.fields), std::move(common.more)};
    }
    return HandedOn{std::move(own), std::nullopt};
  }
  if (kind.kind == NodeKind::ai || kind.kind == NodeKind::logic || kind.kind == NodeKind::approval) {
    return pass_on(std::move(own), feeders);
  }
  // Noted now because `own` is moved away on the next line.
  const bool had_own = !own.empty();
  HandedOn out = kind.passes_on ? pass_on(std::move(own), feeders) : HandedOn{std::move(own), std::nullopt};
  // The kind's own text replaces the one pass_on took from the feeders. A kind that neither lists
  // fields nor passes any on is left open, so references to it aren't reported as bad.
  if (kind.more_fields) {
    out.more = kind.more_fields;
  } else if (!had_own && !kind.passes_on) {
    out.more = kWhateverBefore;
  }
  return out;
}

// Answers from the cache where it can, else asks the feeders recursively. In a loop a -> b -> a,
// asking for a reaches a again through b; that inner call gets the still empty slot, which ends
// the recursion and counts as an unknown source.
std::optional<HandedOn> handed_on(FlowView& view, std::string_view node_id) {
  if (auto it = view.cache.find(node_id); it != view.cache.end()) return it->second;
  // Stored first, so a loop that comes back here finds nothing known. The
  // slot stays valid while the feeders below add theirs.
  const auto slot = view.cache.try_emplace(std::string(node_id)).first;
  const nodes::NodeSpec* kind = spec_of(view, node_id);
  if (!kind || is_box(kind->kind)) return std::nullopt;
  std::vector<std::optional<HandedOn>> from_feeders;
  if (kind->kind != NodeKind::trigger) {
    for (const auto& feeder : feeders_of(view, node_id)) from_feeders.push_back(handed_on(view, feeder));
  }
  slot->second = fields_handed_on(*kind, *view.settings_by_node.find(node_id)->second, from_feeders);
  return slot->second;
}

// Splits what the sources hand on into shared fields and, per source, the remaining ones: {a, b}
// and {b, c} give b in `fields`, and a and c in two `only` entries.
FieldsIn fields_from(FlowView& view, const std::vector<std::string>& sources, std::string_view prefix) {
  std::vector<std::optional<HandedOn>> handed;
  for (const auto& source : sources) handed.push_back(handed_on(view, source));
  CommonFields common = common_fields(handed);
  FieldsIn group;
  group.from = sources;
  for (const auto& source : sources) {
    if (const nodes::NodeSpec* kind = spec_of(view, source)) group.names.push_back(kind->name);
  }
  group.prefix = std::string(prefix);
  // With a single source all its fields are common, so nothing would be left for `only`.
  if (sources.size() >= 2) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (!handed[i] || !handed[i]->fields) continue;
      OnlyFields only{sources[i], {}, {}};
      if (const nodes::NodeSpec* kind = spec_of(view, sources[i])) only.name = kind->name;
      for (const auto& field : *handed[i]->fields) {
        if (!has_name(common.fields, field.name)) only.fields.push_back(field);
      }
      if (!only.fields.empty()) group.only.push_back(std::move(only));
    }
  }
  // Moved only now, since the loop above still compares against the common fields.
  group.fields = std::move(common.fields);
  group.more = std::move(common.more);
  return group;
}

StepFieldsIn fields_in(FlowView& view, std::string_view node_id) {
  StepFieldsIn out;
  const nodes::NodeSpec* kind = spec_of(view, node_id);
  if (!kind) return out;
  if (!kind->own_fields.empty()) {
    out.own = FieldsIn{{std::string(node_id)}, {"this step"}, "", kind->own_fields, std::nullopt, {}};
  }
  if (kind->kind == NodeKind::trigger) return out;
  const auto& feeders = feeders_of(view, node_id);
  // A merging step receives its inputs as one array, so no field can be named directly; `before`
  // stays unset and check_field_refs passes over plain references there.
  if (!feeders.empty() && !kind->merges_inputs) out.before = fields_from(view, feeders, "");

  std::vector<std::string> triggers;
  // Starting with the step itself in `seen` makes the upstream walk end in a loop and keeps each
  // feeder from being queued twice. The walk doesn't go on past a trigger.
  std::set<std::string, std::less<>> seen{std::string(node_id)};
  std::deque<std::string> queue{std::string(node_id)};
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    for (const auto& feeder : feeders_of(view, id)) {
      if (!seen.insert(feeder).second) continue;
      const nodes::NodeSpec* feeder_kind = spec_of(view, feeder);
      if (feeder_kind && feeder_kind->kind == NodeKind::trigger) {
        triggers.push_back(feeder);
      } else {
        queue.push_back(feeder);
      }
    }
  }
  // The first source's descriptions win in common_fields, so sorting by id makes the result
  // independent of the order of the edges.
  std::sort(triggers.begin(), triggers.end());
  if (!triggers.empty()) out.trigger = fields_from(view, triggers, "trigger.");
  return out;
}

bool has_field_named(const std::vector<FieldDoc>& fields, const std::optional<std::string>& more,
                     std::string_view reference) {
  if (more) return true;
  const std::string_view head = reference_head(reference);
  const std::string_view whole = trim_unicode_space(reference);
  // A field named with dots ("from.name") is known by its whole path too.
  return std::any_of(fields.begin(), fields.end(), [&](const FieldDoc& f) {
    if (f.name == head || f.name == whole) return true;
    // For the field "from.name", the reference "from.name.first" is known because a separator
    // follows the field's name; "from.names" is not.
    return whole.starts_with(f.name) && whole.size() > f.name.size() &&
           (whole[f.name.size()] == '.' || whole[f.name.size()] == '[');
  });
}

// Gives each bad name once, sorted. A reference is bad only when its group exists and doesn't know
// it: with no feeders, or no trigger upstream, there is nothing to judge it by.
std::vector<BadRef> check_field_refs(FlowView& view, std::string_view node_id) {
  const nodes::NodeSpec* kind = spec_of(view, node_id);
  if (!kind) return {};
  const Json& settings = *view.settings_by_node.at(std::string(node_id));
  if (!settings.is_object()) return {};
  const Json* properties = schema_properties(*kind);

  std::vector<std::string> references;
  for (const auto& [key, value] : settings.items()) {
    // Settings in code format are not searched for placeholders at all.
    if (setting_format(*kind, key) == "code") continue;
    // This setting may hold a bare field name without braces, which is then checked as a
    // reference. Where the schema offers choices, or the text contains "{{", it is searched for
    // placeholders like any other setting.
    if (key == "field" && value.is_string()) {
      const bool choices = properties && properties->contains("field") && (*properties)["field"].is_object() &&
                           (*properties)["field"].contains("x-choices");
      const auto& text = value.get_ref<const std::string&>();
      const std::string_view trimmed = trim_unicode_space(text);
      if (!choices && !trimmed.empty() && text.find("{{") == std::string::npos) {
        references.emplace_back(trimmed);
        continue;
      }
    }
    placeholders_anywhere(value, references);
  }
  if (references.empty()) return {};

  const StepFieldsIn groups = fields_in(view, node_id);
  // For kinds with this setting, "recipient" and "recipient.…" are left out of the check, whatever
  // the setting's value.
  const bool sends_to_list = schema_has_property(*kind, "sendTo");
  std::vector<BadRef> bad;
  for (const auto& reference : references) {
    if (has_name(kind->own_fields, reference)) continue;
    const std::string_view trimmed = trim_unicode_space(reference);
    const bool of_trigger = trimmed.starts_with("trigger.");
    bool is_bad = false;
    if (of_trigger) {
      // 8 is the length of "trigger.", so "trigger.subject" is looked up as "subject" among the
      // triggers' fields.
      is_bad = groups.trigger && !group_knows(*groups.trigger, trimmed.substr(8));
    } else if (!(sends_to_list && reference.substr(0, reference.find('.')) == "recipient")) {
      is_bad = groups.before && !group_knows(*groups.before, reference);
    }
    if (is_bad && std::none_of(bad.begin(), bad.end(), [&](const BadRef& b) { return b.name == reference; })) {
      bad.push_back({reference, of_trigger});
    }
  }
  std::sort(bad.begin(), bad.end(), [](const BadRef& a, const BadRef& b) { return a.name < b.name; });
  return bad;
}

OrderedJson serialize_field_doc(const FieldDoc& field) { return nodes::field_doc_json(field); }

// A missing group becomes null, while "more" and "only" are left out of a present group when it
// has none.
OrderedJson serialize_fields_in(const std::optional<FieldsIn>& group) {
  if (!group) return nullptr;
  OrderedJson out = OrderedJson::object();
  out["from"] = group->from;
  out["names"] = group->names;
  out["prefix"] = group->prefix;
  OrderedJson fields = OrderedJson::array();
  for (const auto& f : group->fields) fields.push_back(serialize_field_doc(f));
  out["fields"] = std::move(fields);
  if (group->more) out["more"] = *group->more;
  if (!group->only.empty()) {
    OrderedJson only = OrderedJson::array();
    for (const auto& o : group->only) {
      OrderedJson entry = OrderedJson::object();
      entry["from"] = o.from;
      entry["name"] = o.name;
      OrderedJson list = OrderedJson::array();
      for (const auto& f : o.fields) list.push_back(serialize_field_doc(f));
      entry["fields"] = std::move(list);
      only.push_back(std::move(entry));
    }
    out["only"] = std::move(only);
  }
  return out;
}

OrderedJson serialize_step_fields_in(const StepFieldsIn& groups) {
  OrderedJson out = OrderedJson::object();
  out["before"] = serialize_fields_in(groups.before);
  out["trigger"] = serialize_fields_in(groups.trigger);
  out["own"] = serialize_fields_in(groups.own);
  return out;
}

// Names each pipeline at most once, in the order given. One and the same node must both send to a
// list and name this one; a missing setting reads as null, which equals neither string.
std::vector<std::string> pipelines_sending_to_list(const std::vector<Workflow>& pipelines, std::string_view list_id) {
  std::vector<std::string> out;
  for (const auto& pipeline : pipelines) {
    const bool sends = std::any_of(pipeline.nodes.begin(), pipeline.nodes.end(), [&](const Node& node) {
      return node.config.is_object() && node.config.value("sendTo", Json()) == Json("list") &&
             node.config.value("list", Json()) == Json(std::string(list_id));
    });
    if (sends) out.push_back(pipeline.name);
  }
  return out;
}

}  // namespace vantrel
