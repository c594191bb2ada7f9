// Which fields each step can insert as {{name}} placeholders, worked out
// from the graph and the catalogue's field descriptions without running
// anything: the fields handed on by the steps before, the trigger's fields,
// and the step's own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel {

namespace nodes {
struct NodeCatalogue;
}

inline constexpr char kWhateverBefore[] = "Whatever the step before hands on";
inline constexpr std::size_t kMaxFoundFields = 100;
inline constexpr std::size_t kMaxFoundFieldName = 120;

// What one node hands on; no fields when its output isn't known.
struct HandedOn {
  std::optional<std::vector<nodes::FieldDoc>> fields;
  std::optional<std::string> more;  // present when the set is open
};

struct OnlyFields {
  std::string from;
  std::string name;
  std::vector<nodes::FieldDoc> fields;
};

struct FieldsIn {
  std::vector<std::string> from;
  std::vector<std::string> names;
  std::string prefix;
  std::vector<nodes::FieldDoc> fields;
  std::optional<std::string> more;
  std::vector<OnlyFields> only;
};

struct StepFieldsIn {
  std::optional<FieldsIn> before;
  std::optional<FieldsIn> trigger;
  std::optional<FieldsIn> own;
};

// The graph as field flow reads it. Refers to the graph's configs and the
// catalogue's entries, so it lives no longer than either; one thread at a time.
struct FlowView {
  std::map<std::string, const nodes::NodeSpec*, std::less<>> spec_by_node;
  std::map<std::string, const Json*, std::less<>> settings_by_node;
  std::map<std::string, std::vector<std::string>, std::less<>> feeders;
  std::map<std::string, std::optional<HandedOn>, std::less<>> cache;
};

FlowView build_flow_view(const nodes::NodeCatalogue& catalogue, const std::vector<Node>& nodes,
                         const std::vector<Edge>& edges);

StepFieldsIn fields_in(FlowView& view, std::string_view node_id);
std::optional<HandedOn> handed_on(FlowView& view, std::string_view node_id);
HandedOn fields_handed_on(const nodes::NodeSpec& kind, const Json& settings,
                          const std::vector<std::optional<HandedOn>>& feeders);
FieldsIn fields_from(FlowView& view, const std::vector<std::string>& sources, std::string_view prefix);

struct BadRef {
  std::string name;
  bool trigger = false;
  friend bool operator==(const BadRef&, const BadRef&) = default;
};
// Placeholders in the step's settings that name fields that won't be there.
std::vector<BadRef> check_field_refs(FlowView& view, std::string_view node_id);
bool has_field_named(const std::vector<nodes::FieldDoc>& fields, const std::optional<std::string>& more,
                     std::string_view reference);

OrderedJson serialize_field_doc(const nodes::FieldDoc& field);
OrderedJson serialize_fields_in(const std::optional<FieldsIn>& group);
// The answer of pipelines_fields_in.
OrderedJson serialize_step_fields_in(const StepFieldsIn& groups);

// The names of the pipelines with a step that sends to the e-mail list.
std::vector<std::string> pipelines_sending_to_list(const std::vector<Workflow>& pipelines, std::string_view list_id);

}  // namespace vantrel
