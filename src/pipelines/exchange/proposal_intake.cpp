/*
 * Turns a pipeline proposed as JSON into a draft with notes, permissions and lists of what is left
 * to fill, or refuses it with sentences saying what is wrong. Intake holds the state of one call:
 * nodes are checked first, because frames, edges, slots and field references look up the ids
 * accepted there. These checks add to one shared problem list and carry on, so a single answer can
 * name several faults. With that list empty, finish builds a canonical file, passes it to
 * import_pipeline_document and checks the resulting draft again. proposal_check_json writes the
 * outcome as JSON.
 */
#include "pipelines/exchange/proposal_intake.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/json_size.hpp"
#include "base/unicode.hpp"
#include "pipelines/change/setting_helpers.hpp"
#include "pipelines/engine/checks.hpp"
#include "pipelines/engine/field_flow.hpp"
#include "pipelines/exchange/import.hpp"
#include "pipelines/exchange/permissions.hpp"
#include "pipelines/exchange/pipeline_file.hpp"
#include "pipelines/exchange/proposal_utils.hpp"
#include "pipelines/exchange/secret_text.hpp"
#include "pipelines/kinds/settings_validation.hpp"

namespace vantrel {
namespace {

using nodes::NodeSpec;

constexpr std::size_t kMaxNameChars = 120;
// Tied to the length at which ids are cut in problems, so an id that passes the length check is
// not longer than what a problem may show of it.
constexpr std::size_t kMaxIdChars = kMaxProblemIdChars;
// Compared with the size of the value's JSON text, so quotes, escapes and braces count too. A text
// of exactly 100,000 bytes still passes.
constexpr std::size_t kMaxObjectSettingBytes = 100'000;
// The longest stretch between backticks worth indexing: every outside text
// in a problem is cut well below this.
constexpr std::size_t kMaxIndexedSpan = 256;
// A pair of backticks may enclose up to eight others, so an id that itself holds a backtick can
// still be found whole. The cap also keeps a text full of backticks from being indexed at a
// quadratic number of pairs.
constexpr std::size_t kMaxIndexedInnerTicks = 8;

// Gives null for a missing key and for a value that is not an object. A member holding JSON null
// gives a real pointer, so callers that treat null as left out test for it themselves. The pointer
// goes into the object and lasts only while that object is unchanged.
const Json* proposal_member(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// Folds missing, non-string and blank members into one empty result, so a caller needs a single
// test. An id sent as the number 5 therefore reads as missing, and " a " reads as "a".
std::string proposal_text(const Json& object, std::string_view key) {
  const Json* value = object.is_object() ? proposal_member(object, key) : nullptr;
  return value && value->is_string() ? std::string(trim_unicode_space(value->get_ref<const std::string&>()))
                                     : std::string();
}

bool is_proposal_box(NodeKind kind) {
  return kind == NodeKind::provider || kind == NodeKind::account || kind == NodeKind::service;
}

// Whether a value counts as a real choice: false and 0 do, while null, blank text, an empty list
// and an empty object do not. This lets a personal setting pass when the proposal merely leaves it
// blank.
bool proposal_value_set(const Json& value) {
  if (value.is_boolean() || value.is_number()) return true;
  if (value.is_string()) return !trim_unicode_space(value.get_ref<const std::string&>()).empty();
  return (value.is_array() || value.is_object()) && !value.empty();
}

// Proposable steps pass first, hidden or not. Of the other hidden kinds only frames get through;
// of the other visible ones, account boxes, notes and frames do.
bool usable_in_proposal(const NodeSpec& kind) {
  if (is_proposable_step(kind)) return true;
  if (kind.hidden) return kind.kind == NodeKind::group;
  return is_proposal_box(kind.kind) || kind.kind == NodeKind::note || kind.kind == NodeKind::group;
}

// Falls back from the explicit provider to the category, and only for kinds that have scopes or
// are service boxes. No value means the kind is tied to no provider, and check_edge then skips the
// provider comparison.
std::optional<std::string> account_provider(const NodeSpec& kind) {
  if (kind.provider) return kind.provider;
  if (!kind.scopes.empty() || kind.kind == NodeKind::service) return kind.category;
  return std::nullopt;
}

const nodes::Port* proposal_port(const std::vector<nodes::Port>& ports, std::string_view id) {
  for (const auto& port : ports) {
    if (port.id == id) return &port;
  }
  return nullptr;
}

std::vector<std::string> proposal_port_names(const std::vector<nodes::Port>& ports) {
  std::vector<std::string> names;
  for (const auto& port : ports) names.push_back(port.id);
  return names;
}

// The account type is tested first because "any" must not stand for it: account to any is refused,
// while any to text-like types passes in both directions.
bool ports_fit(nodes::PortType out, nodes::PortType in) {
  using nodes::PortType;
  if (out == PortType::account || in == PortType::account) return out == in;
  return out == PortType::any || in == PortType::any || out == in;
}

struct CommentAction {
  std::string_view type_id;
  std::string_view item_setting;
};
// Pairs a comment step with the setting that says which item to comment on. check_push_comments
// looks only at the step types listed here, so a new comment step needs a row to get that check.
constexpr std::array<CommentAction, 6> kCommentActions{{
    {"asana.action.add_comment", "task"},
    {"todoist.action.comment", "task"},
    {"trello.action.comment", "card"},
    {"notion.action.append_text", "page"},
    {"jira.action.comment", "issue"},
    {"linear.action.comment", "issue"},
}};

// Matches one placeholder such as {{ task.id }}, with optional spaces inside the braces. The
// pattern is static, so it is compiled once and shared by later calls.
const RE2& field_placeholder() {
  static const RE2 pattern(R"(\{\{\s*([A-Za-z_][\w.]*)\s*\}\})");
  return pattern;
}

struct AcceptedNode {
  std::string id;
  const NodeSpec* kind = nullptr;
};

// Beside the Node of the same place, which the field flow reads.
struct ConvertedNode {
  Json written;  // for the canonical file; its "config" is the Node's, moved in last
  const NodeSpec* kind = nullptr;
  std::optional<Json> parent;  // the proposed value, when present and not null
};

// What the intake asks of one setting of one kind, worked out once per call.
struct SettingFacts {
  std::string title;
  bool personal = false;
};

// The intake's working state for one call.
class Intake {
 public:
  // Keeps references, not copies, so the proposal and the catalogue must outlive the object. The
  // kind pointers in accepted_, nodes_ and facts_ also point into that catalogue.
  Intake(const Json& proposal, const nodes::NodeCatalogue& catalogue) : proposal_(proposal), catalogue_(catalogue) {}

  ProposalCheck run(const PermissionContext& context);

 private:
  void problem(std::string text);
  bool named_in_problems(std::string_view id) const;

  void check_head();
  bool check_node_list();
  void check_nodes();
  void check_node(const Json& node, std::size_t place);
  void check_settings(const Json& config, const NodeSpec& kind, const std::string& label);
  const SettingFacts& setting_facts(const NodeSpec& kind, const std::string& key);
  void check_frames();
  void check_edges();
  bool check_edge(const Json& edge, std::size_t place);
  void check_slots();
  std::set<std::string> check_push_comments();
  void check_field_references(const std::set<std::string>& marked);

  ProposalCheck only(std::string text) const;
  ProposalCheck finish(const PermissionContext& context);

  const Json& proposal_;
  const nodes::NodeCatalogue& catalogue_;
  std::vector<std::string> problems_;
  std::vector<std::string> notes_;
  std::unordered_set<std::string> ticked_;  // every `…` stretch of the problems so far
  std::string name_;
  // Stays null when the proposal has no edge list or a malformed one, and check_edges then does
  // nothing. Otherwise it points into proposal_.
  const Json* edges_ = nullptr;
  // Holds the trimmed ids whose id and type passed. A node with a bad setting or position is still
  // in here, so edges and slots naming it don't draw a misleading "no node has the id" problem.
  std::unordered_map<std::string, const NodeSpec*> accepted_;
  // Handed back only with a refusal from run, beside the problems that name the same ids.
  std::vector<std::string> repeated_ids_;
  std::vector<ConvertedNode> nodes_;
  // Must grow in step with nodes_, since later passes use one index for both. check_node appends
  // to the two lists only after its last early return.
  std::vector<Node> flow_nodes_;  // one for each of nodes_
  // Keyed by the kind's address, then by setting key. Adding entries to either map leaves
  // references to the stored facts valid, which check_settings relies on while it holds one.
  std::unordered_map<const NodeSpec*, std::map<std::string, SettingFacts, std::less<>>> facts_;
  std::string written_;  // one setting's text, the buffer reused
  std::vector<Edge> edges_out_;
  std::vector<Json> slots_out_;
  // Turns false as soon as one accepted node leaves out its position, so true means the proposal
  // placed each of them itself.
  bool positioned_ = true;
};

// The way into problems_ for the checks: pushing to that list directly would leave ticked_ behind
// and let check_edge repeat a complaint about an id already reported.
void Intake::problem(std::string text) {
  // Index what the text puts between backticks, so "already named?" is a lookup.
  std::vector<std::size_t> ticks;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '`') ticks.push_back(i);
  }
  // Tries each backtick as a start with several later ones as the end, since an id may contain
  // backticks. Ticks at 0, 2 and 4 index three stretches: position 1, positions 1 to 3, and
  // position 3.
  for (std::size_t a = 0; a < ticks.size(); ++a) {
    for (std::size_t b = a + 1; b < ticks.size() && b - a <= kMaxIndexedInnerTicks + 1; ++b) {
      // Later ticks only make the stretch longer, so the first one over the limit ends the search
      // from this start.
      if (ticks[b] - ticks[a] - 1 > kMaxIndexedSpan) break;
      ticked_.insert(text.substr(ticks[a] + 1, ticks[b] - ticks[a] - 1));
    }
  }
  problems_.push_back(std::move(text));
}

bool Intake::named_in_problems(std::string_view id) const { return ticked_.contains(std::string(id)); }

// A refusal with a single sentence, for faults that make other findings beside the point. Problems
// and notes gathered so far are left out of it.
ProposalCheck Intake::only(std::string text) const {
  ProposalCheck check;
  check.problems.push_back(std::move(text));
  return check;
}

void Intake::check_head() {
  // A missing format is accepted, and so is the older tag. Whichever was sent, finish writes the
  // current one into the canonical file.
  if (const Json* format = proposal_member(proposal_, "format")) {
    if (!format->is_string() || (*format != kPipelineFormat && *format != kOldPipelineFormat)) {
      problem(fmt::format("\u201cformat\u201d must be \u201c{}\u201d.", kPipelineFormat));
    }
  }
  if (const Json* version = proposal_member(proposal_, "version")) {
    // Signed values are tested for being non-negative before the unsigned read below, where -1
    // would wrap to a huge number. A fraction type such as 1.0 fails here as well, since it is not
    // stored as an integer.
    if (!version->is_number_unsigned() && !(version->is_number_integer() && version->get<std::int64_t>() >= 0)) {
      problem("\u201cversion\u201d must be 1.");
    } else if (version->get<std::uint64_t>() != 1) {
      problem("\u201cversion\u201d must be 1.");
    }
  }
  // The tests on the name form one chain, so a name draws at most one problem. The secret test
  // comes last, on text already known to be of bounded length.
  name_ = proposal_text(proposal_, "name");
  if (name_.empty()) {
    problem("\u201cname\u201d is missing: give the pipeline a short name.");
  } else if (more_scalars_than(name_, kMaxNameChars)) {
    problem(fmt::format("\u201cname\u201d must be at most {} characters.", kMaxNameChars));
  } else if (looks_like_secret(name_)) {
    problem("\u201cname\u201d looks like a key or token.");
  }
}

// False when the list is too long to look at.
bool Intake::check_node_list() {
  const Json* list = proposal_member(proposal_, "nodes");
  constexpr char kEmpty[] = "\u201cnodes\u201d is empty: a pipeline needs at least one step.";
  if (!list) {
    problem(kEmpty);
  } else if (!list->is_array()) {
    problem("\u201cnodes\u201d must be a list.");
    problem(kEmpty);
  } else if (list->empty()) {
    problem(kEmpty);
  } else if (list->size() > kMaxProposalNodes) {
    // Nothing is added to the list here: run answers with the limit alone, before any node is
    // looked at.
    return false;
  }
  if (const Json* edges = proposal_member(proposal_, "edges")) {
    if (edges->is_array()) {
      edges_ = edges;
    } else {
      problem("\u201cedges\u201d must be a list.");
    }
  }
  return true;
}

void Intake::check_nodes() {
  const Json* list = proposal_member(proposal_, "nodes");
  if (!list || !list->is_array()) return;
  for (std::size_t i = 0; i < list->size(); ++i) check_node((*list)[i], i + 1);
}

// Each early return leaves the node out of accepted_, nodes_ and flow_nodes_ alike. Faults found
// after the id is accepted are added without returning, so one node can report several of them.
void Intake::check_node(const Json& node, std::size_t place) {
  if (!node.is_object()) {
    problem(fmt::format("Node {}: must be an object.", place));
    return;
  }
  const std::string id = proposal_text(node, "id");
  if (id.empty()) {
    problem(fmt::format("Node {}: \u201cid\u201d is missing.", place));
    return;
  }
  const std::string l1 = "Node `" + one_line_text(id, kMaxIdChars) + "`";
  if (more_scalars_than(id, kMaxIdChars)) {
    problem(fmt::format("{}: \u201cid\u201d must be at most {} characters.", l1, kMaxIdChars));
    return;
  }
  // The first node with an id keeps it, and later ones are refused. The id is remembered apart
  // from the sentence so the caller can get at it without reading the text.
  if (accepted_.contains(id)) {
    problem(repeated_node_id_problem(id));
    repeated_ids_.push_back(id);
    return;
  }
  const Json* type = proposal_member(node, "typeId");
  if (!type || !type->is_string() || type->get_ref<const std::string&>().empty()) {
    problem(l1 + ": \u201ctypeId\u201d is missing (list_step_types shows the types).");
    return;
  }
  const NodeSpec* kind = catalogue_.find(type->get_ref<const std::string&>());
  if (!kind || !usable_in_proposal(*kind)) {
    problem(fmt::format("{}: Vantrel has no step \u201c{}\u201d that AI apps can use (list_step_types shows them).", l1,
                        one_line_text(type->get_ref<const std::string&>(), 80)));
    return;
  }
  // Accepted before position and settings are checked, so faults there don't spread to the edges
  // and slots that name this node.
  accepted_.emplace(id, kind);
  const std::string l2 = l1 + " (" + kind->name + ")";

  // An explicit null is treated as left out; any other value, even blank text, is a problem.
  if (const Json* account = proposal_member(node, "accountRef"); account && !account->is_null()) {
    problem(l2 + ": \u201caccountRef\u201d can't be set. The user picks the account in Vantrel; leave it out.");
  }
  const Json* position = proposal_member(node, "position");
  Position at;
  // Only a missing member counts as unplaced. A null or malformed position is a problem instead,
  // and then the draft is not built.
  if (!position) {
    positioned_ = false;
  } else {
    const bool fits = position->is_object() && position->contains("x") && position->contains("y") &&
                      (*position)["x"].is_number() && (*position)["y"].is_number();
    if (fits) {
      at = {(*position)["x"].get<double>(), (*position)["y"].get<double>()};
    } else {
      problem(l2 + ": \u201cposition\u201d must be {\"x\": number, \"y\": number} (or left out).");
    }
  }
  const Json* config = proposal_member(node, "config");
  // This reference stays valid only while nothing is appended to flow_nodes_, so check_settings,
  // called below, must not add to that list.
  Node& flow = flow_nodes_.emplace_back();
  // Starts as an empty object so that a missing, null or malformed config still leaves an object
  // for the later readers.
  flow.config = Json::object();
  if (config && !config->is_null()) {
    if (!config->is_object()) {
      problem(l2 + ": \u201cconfig\u201d must be an object.");
    } else {
      check_settings(*config, *kind, l2);
      // Copied even when a setting has failed, so the field checks can still report on this node.
      // The problem already recorded keeps such a config from reaching finish.
      flow.config = *config;
    }
  }
  flow.id = id;
  flow.kind = kind->kind;
  flow.type_id = kind->type_id;
  flow.position = at;

  ConvertedNode& converted = nodes_.emplace_back();
  converted.kind = kind;
  Json& w = converted.written;
  w = Json::object();
  w["id"] = id;
  w["kind"] = serialize_node_kind(kind->kind);
  w["typeId"] = kind->type_id;
  // A missing position is written as the origin; positioned_ is what tells that apart from a node
  // really placed at 0, 0.
  w["position"] = position ? *position : Json{{"x", 0.0}, {"y", 0.0}};
  if (const Json* parent = proposal_member(node, "parent"); parent && !parent->is_null()) {
    // Kept for check_frames, because the frame may come later in the list than the node inside it
    // and so can't be looked up yet.
    converted.parent = *parent;
    w["parent"] = *parent;
    if (parent->is_string()) flow.parent = parent->get<std::string>();
  }
}

// Works out title and personal flag the first time a key of a kind is seen. Fifty nodes of one
// kind with the same setting ask the helpers once, not fifty times.
const SettingFacts& Intake::setting_facts(const NodeSpec& kind, const std::string& key) {
  auto& of_kind = facts_[&kind];
  auto found = of_kind.find(key);
  if (found != of_kind.end()) return found->second;
  return of_kind.emplace(key, SettingFacts{setting_title(kind, key), is_personal_key(kind, key)}).first->second;
}

void Intake::check_settings(const Json& config, const NodeSpec& kind, const std::string& label) {
  const Json* properties = kind.config_schema.is_object() ? proposal_member(kind.config_schema, "properties") : nullptr;
  if (!properties || !properties->is_object()) {
    if (!config.empty()) problem(label + ": this step has no settings; leave \u201cconfig\u201d out.");
    return;
  }
  // A JSON null used where the kind has no default for a key, so the comparisons below need no
  // separate case.
  const Json none;
  for (const auto& [key, value] : config.items()) {
    const Json* fallback = kind.default_config.is_object() ? proposal_member(kind.default_config, key) : nullptr;
    const Json& default_value = fallback ? *fallback : none;
    const Json* property = proposal_member(*properties, key);
    if (!property) {
      // A key outside the schema is forgiven when it merely repeats the kind's default, so a
      // config copied from the defaults passes.
      if (fallback && *fallback == value) continue;
      std::vector<std::string> names;
      for (const auto& [name, unused] : properties->items()) names.push_back(name);
      std::string listed;
      for (const auto& name : names) listed += (listed.empty() ? "" : ", ") + name;
      problem(fmt::format("{}: no setting \u201c{}\u201d (its settings: {}).", label, one_line_text(key, 60), listed));
      continue;
    }
    const SettingFacts& facts = setting_facts(kind, key);
    const std::string& title = facts.title;
    // Personal settings are decided before the secret and schema checks. Blank values and the
    // default pass without a word, and no value of such a setting is checked further here.
    if (facts.personal) {
      if (proposal_value_set(value) && value != default_value) {
        problem(fmt::format("{}: setting \u201c{}\u201d ({}) is chosen by the user in Vantrel; leave it out.", label, key,
                            title));
      }
      continue;
    }
    // One text of the value serves both the secret check and the size limit.
    written_.clear();
    append_json(written_, value);
    // Run on the whole JSON text, so a key nested deep in a list or object is looked for too. The
    // problem names the setting but does not quote the value, which keeps it out of the answer.
    if (looks_like_secret(written_)) {
      problem(fmt::format("{}: setting \u201c{}\u201d ({}) looks like it holds a key or token. Keys never go in a "
                          "pipeline; the user adds them in Vantrel.",
                          label, key, title));
      continue;
    }
    std::string reason;
    // Settings of type object are held only to shape and size here; their inner members are not
    // compared with the schema.
    if (property->is_object() && property->value("type", Json()) == Json("object")) {
      if (!value.is_object()) {
        reason = title + " must be an object";
      } else if (written_.size() > kMaxObjectSettingBytes) {
        reason = title + " is too big";
      }
    } else if (!setting_fits(*property, value)) {
      // The sentence comes from the whole check, built only for a value that fails.
      auto found = validate_settings(Json{{"properties", {{key, *property}}}}, Json{{key, value}});
      if (!found.empty()) reason = std::move(found.front());
    }
    if (!reason.empty()) {
      problem(fmt::format("{}: setting \u201c{}\u201d: {}.", label, key, reason));
      continue;
    }
    // A note rather than a problem, so turning confirm off does not by itself refuse the proposal.
    // It applies only where the kind's default is true.
    if (key == "confirm" && default_value == Json(true) && value == Json(false)) {
      notes_.push_back(label + ": \u201cconfirm\u201d stays on: steps that ask first always ask in a proposal.");
    }
  }
}

// Runs after the node pass so that a frame listed after its contents is found. A parent must be
// text naming an accepted node of kind group.
void Intake::check_frames() {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (!nodes_[i].parent) continue;
    const Json& parent = *nodes_[i].parent;
    bool fits = false;
    if (parent.is_string()) {
      auto it = accepted_.find(parent.get<std::string>());
      fits = it != accepted_.end() && it->second->kind == NodeKind::group;
    }
    if (!fits) {
      problem("Node `" + one_line_text(flow_nodes_[i].id, kMaxIdChars) +
              "`: \u201cparent\u201d must be the id of a frame (core.group) in this pipeline.");
    }
  }
}

void Intake::check_edges() {
  if (!edges_) return;
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
  for (std::size_t i = 0; i < edges_->size(); ++i) {
    const Json& edge = (*edges_)[i];
    if (!check_edge(edge, i + 1)) continue;
    // The id comes from the place in the proposal, matching the number in the problems. It may
    // leave gaps: if the second edge repeats the first, the third is still e3.
    Edge out{"e" + std::to_string(i + 1), proposal_text(edge, "fromNode"), proposal_text(edge, "fromPort"),
             proposal_text(edge, "toNode"), proposal_text(edge, "toPort")};
    // Two edges with the same four ends are one link, so the repeat is dropped without a problem.
    // Ends are compared after trimming.
    if (!seen.emplace(out.from_node, out.from_port, out.to_node, out.to_port).second) continue;
    edges_out_.push_back(std::move(out));
  }
}

// Whether the edge passes; a failing rule adds its problem.
bool Intake::check_edge(const Json& edge, std::size_t place) {
  const std::string from = proposal_text(edge, "fromNode"), from_port = proposal_text(edge, "fromPort");
  const std::string to = proposal_text(edge, "toNode"), to_port = proposal_text(edge, "toPort");
  const std::string label =
      fmt::format("Edge {} ({} \u2192 {})", place, one_line_text(from, 40), one_line_text(to, 40));
  // Tests all four texts before any lookup, so a missing member gets its own sentence instead of a
  // complaint about an empty id.
  if (from.empty() || from_port.empty() || to.empty() || to_port.empty()) {
    problem(label + ": needs fromNode, fromPort, toNode and toPort.");
    return false;
  }
  auto source = accepted_.find(from);
  auto target = accepted_.find(to);
  if (source == accepted_.end() || target == accepted_.end()) {
    // When both ends are unknown only the source is named, so an edge gives at most one problem.
    const std::string& missing = source == accepted_.end() ? from : to;
    // A node refused earlier, say for its type, is already named, so its edges fail without
    // another sentence. That is enough, because the earlier problem refuses the proposal anyway.
    if (!named_in_problems(missing)) {
      problem(fmt::format("{}: no node has the id `{}`.", label, one_line_text(missing, 40)));
    }
    return false;
  }
  if (from == to) {
    problem(label + ": a node can't feed itself.");
    return false;
  }
  const NodeSpec& a = *source->second;
  const NodeSpec& b = *target->second;
  const nodes::Port* out = proposal_port(a.outputs, from_port);
  if (!out) {
    problem(fmt::format("{}: {} has no output \u201c{}\u201d (its outputs: {}).", label, a.name,
                        one_line_text(from_port, 40), names_or_none(proposal_port_names(a.outputs))));
    return false;
  }
  const nodes::Port* in = proposal_port(b.inputs, to_port);
  if (!in) {
    problem(fmt::format("{}: {} has no input \u201c{}\u201d (its inputs: {}).", label, b.name,
                        one_line_text(to_port, 40), names_or_none(proposal_port_names(b.inputs))));
    return false;
  }
  if (!ports_fit(out->data_type, in->data_type)) {
    problem(fmt::format("{}: {}'s \u201c{}\u201d gives {} but {}'s \u201c{}\u201d takes {}.", label, a.name, out->id,
                        nodes::port_type_name(out->data_type), b.name, in->id, nodes::port_type_name(in->data_type)));
    return false;
  }
  // The via input accepts just the one type the target names in links_from, on top of the port
  // type check. Without links_from, nothing may be linked there.
  if (to_port == "via" && !(b.links_from && a.type_id == *b.links_from)) {
    const bool known = b.links_from && catalogue_.find(*b.links_from);
    problem(fmt::format("{}: {}'s \u201cSends as\u201d link must come from {}.", label, b.name,
                        known ? *b.links_from : std::string("nothing")));
    return false;
  }
  if (out->data_type == nodes::PortType::account) {
    // Compared only when both sides have a provider: a box for one provider can't serve a step of
    // another, while an end without a provider is left alone.
    const auto give = account_provider(a), take = account_provider(b);
    if (give && take && *give != *take) {
      problem(fmt::format("{}: a {} box can't give its account to {} ({}).", label, *give, b.name, *take));
      return false;
    }
  }
  return true;
}

bool catalogue_has_accounts_of(const nodes::NodeCatalogue& catalogue, std::string_view provider) {
  return std::any_of(catalogue.types.begin(), catalogue.types.end(), [&](const NodeSpec& kind) {
    return kind.kind == NodeKind::account && kind.provider && *kind.provider == provider;
  });
}

void Intake::check_slots() {
  const Json* slots = proposal_member(proposal_, "slots");
  if (!slots || slots->is_null()) return;
  if (!slots->is_array()) {
    problem("\u201cslots\u201d must be a list (or left out).");
    return;
  }
  for (std::size_t i = 0; i < slots->size(); ++i) {
    const Json& slot = (*slots)[i];
    const std::string label = "Slot " + std::to_string(i + 1);
    // The text "setting" is skipped with a note before the reader sees it, so such a slot does not
    // refuse the rest of the proposal.
    if (slot.is_object() && slot.value("kind", Json()) == Json("setting")) {
      notes_.push_back(label + ": \u201csetting\u201d slots come only from Vantrel's templates; left out.");
      continue;
    }
    // The need alone: the slot's nodes get their own sentence below.
    Json need_only = slot.is_object() ? slot : Json::object();
    // Gives the reader a valid id, an empty node list and no step count, so a failed read points
    // at the need itself and the sentence about kinds fits.
    need_only["id"] = "slot-" + std::to_string(i + 1);
    need_only["nodes"] = Json::array();
    need_only.erase("steps");
    auto read = read_slot(need_only);
    // The setting test is still needed after the skip above, because the reader also accepts a
    // numeric kind and 4 means a setting.
    if (!read || std::holds_alternative<Need::Setting>(read->need.value)) {
      problem(label +
              ": \u201ckind\u201d must be account (with provider), webCredential (with origin), mcpServer (with "
              "serverName and tools) or emailList.");
      continue;
    }
    // The provider must have an account box in the catalogue, since that is where a user's account
    // would be picked.
    if (const auto* account = std::get_if<Need::Account>(&read->need.value);
        account && !catalogue_has_accounts_of(catalogue_, account->provider)) {
      problem(fmt::format("{}: Vantrel has no accounts of \u201c{}\u201d.", label, one_line_text(account->provider, 40)));
      continue;
    }
    std::vector<std::string> ids;
    if (const Json* listed = proposal_member(slot, "nodes"); listed && listed->is_array()) {
      for (const auto& item : *listed) {
        // Items that aren't text are passed over; if none is left, the slot is reported as listing
        // no nodes.
        if (item.is_string()) ids.push_back(item.get<std::string>());
      }
    }
    if (ids.empty()) {
      problem(label + ": \u201cnodes\u201d lists no node ids.");
      continue;
    }
    auto unknown = std::find_if(ids.begin(), ids.end(), [&](const std::string& id) { return !accepted_.contains(id); });
    if (unknown != ids.end()) {
      problem(fmt::format("{}: no node has the id `{}`.", label, one_line_text(*unknown, 40)));
      continue;
    }
    Json converted = slot;
    // The proposal's own id and step count are overwritten. As with edges, the number is the
    // slot's place in the list, so a skipped slot leaves a gap.
    converted["id"] = "slot-" + std::to_string(i + 1);
    converted["steps"] = 0;
    slots_out_.push_back(std::move(converted));
  }
}

// Finds comment steps that run after a push trigger and whose item setting is nothing but
// placeholders. The ids returned are the ones already reported, so check_field_references can pass
// over them.
std::set<std::string> Intake::check_push_comments() {
  std::set<std::string> marked;
  // Maps a node to the nodes feeding it. Its views point into edges_out_, which must not change
  // while this map is in use.
  std::unordered_map<std::string_view, std::vector<std::string_view>> into;
  for (const auto& edge : edges_out_) {
    auto source = accepted_.find(edge.from_node);
    // Edges from provider, account and service boxes carry accounts rather than a run, so they are
    // not followed.
    if (source == accepted_.end() || is_proposal_box(source->second->kind)) continue;
    into[edge.to_node].push_back(edge.from_node);
  }
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const Node& node = flow_nodes_[i];
    const auto action = std::find_if(kCommentActions.begin(), kCommentActions.end(),
                                     [&](const CommentAction& a) { return a.type_id == node.type_id; });
    if (action == kCommentActions.end()) continue;
    bool after_push = false;
    std::unordered_set<std::string_view> visited;
    std::deque<std::string_view> queue{node.id};
    // Walks backwards from the comment step, level by level, until a push trigger turns up or the
    // feeders run out. With push to filter to comment, it meets the filter first and the trigger
    // next.
    while (!queue.empty() && !after_push) {
      const std::string_view id = queue.front();
      queue.pop_front();
      auto feeders = into.find(id);
      if (feeders == into.end()) continue;
      for (std::string_view before : feeders->second) {
        // Queues a node once at most, so loops in the proposed edges can't keep the walk going and
        // shared feeders aren't walked twice.
        if (!visited.insert(before).second) continue;
        auto kind = accepted_.find(std::string(before));
        if (kind != accepted_.end() && kind->second->type_id == "github.trigger.new_push") after_push = true;
        queue.push_back(before);
      }
    }
    if (!after_push) continue;
    const Json* item = node.config.is_object() ? proposal_member(node.config, action->item_setting) : nullptr;
    if (!item || !item->is_string()) continue;
    const std::string value(trim_unicode_space(item->get_ref<const std::string&>()));
    if (value.empty()) continue;
    std::string stripped = value;
    RE2::GlobalReplace(&stripped, field_placeholder(), "");
    // Text left after removing the placeholders means the user fixed at least part of the item.
    // "{{task.id}}" leaves nothing and is reported; "{{prefix}}-12" leaves "-12" and passes.
    if (!trim_unicode_space(stripped).empty()) continue;
    problem(fmt::format("Node `{}` ({}): setting `{}` can't be a field: a push run has no {}. Leave it empty so each "
                        "run updates the task its commits link to (New push's taskLinks), or put one task's link or ID.",
                        one_line_text(node.id, kMaxIdChars), nodes_[i].kind->name, action->item_setting,
                        one_line_text(value, 60)));
    marked.insert(node.id);
  }
  return marked;
}

std::string comma_joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) out += (out.empty() ? "" : ", ") + text;
  return out;
}

std::string field_source_words(const FieldsIn& source, bool trigger) {
  std::vector<std::string> ids;
  for (const auto& id : source.from) ids.push_back("`" + one_line_text(id, kMaxIdChars) + "`");
  const std::string inside = comma_joined(ids) + ", " + comma_joined(source.names);
  return (trigger ? "the trigger (" : "the step before it (") + inside + ")";
}

// Sorts and removes repeats before cutting to the list limit, so the sentence is stable and no
// place is spent on a repeat. With prefix "p." and field "id" the text reads {p.id}.
std::string field_names_words(const FieldsIn& source) {
  std::vector<std::string> names;
  for (const auto& field : source.fields) names.push_back(field.name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty()) return "nothing";
  if (names.size() > kMaxListedProblems) names.resize(kMaxListedProblems);
  for (auto& name : names) name = "{" + source.prefix + name + "}";
  return comma_joined(names);
}

// Needs the finished edges_out_, because what a step can use depends on what feeds it. Nodes in
// marked already have a more exact sentence about their placeholder.
void Intake::check_field_references(const std::set<std::string>& marked) {
  FlowView view = build_flow_view(catalogue_, flow_nodes_, edges_out_);
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const std::string& id = flow_nodes_[i].id;
    if (marked.contains(id)) continue;
    const auto bad = check_field_refs(view, id);
    if (bad.empty()) continue;
    const StepFieldsIn sources = fields_in(view, id);
    const std::string l2 = "Node `" + one_line_text(id, kMaxIdChars) + "` (" + nodes_[i].kind->name + ")";
    // Splits the bad references by origin, the step before first and then the trigger, because
    // each group is answered with its own source's fields. A group without a known source gives no
    // sentence.
    for (const bool trigger : {false, true}) {
      std::vector<std::string> refs;
      for (const auto& ref : bad) {
        if (ref.trigger == trigger) refs.push_back("{" + ref.name + "}");
      }
      const auto& source = trigger ? sources.trigger : sources.before;
      if (refs.empty() || !source) continue;
      problem(fmt::format("{}: uses {}, which {} doesn't hand on. It has: {}.", l2, comma_joined(refs),
                          field_source_words(*source, trigger), field_names_words(*source)));
    }
  }
}

// Called by run only when problems_ is empty. It moves the working lists into the file, so it can
// run once per Intake. It can still refuse, on size, import, private data or node count.
ProposalCheck Intake::finish(const PermissionContext& context) {
  Json file = Json::object();
  file["format"] = kPipelineFormat;
  file["version"] = kPipelineFileVersion;
  file["vantrel"] = "";
  file["name"] = name_;
  Json& file_nodes = file["nodes"] = Json::array();
  // The settings move into the file: nothing reads the field flow's copy after this.
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    // Relies on both lists having the same order. Only the config leaves the flow node; its id
    // stays and is read again further down for the id pairs.
    nodes_[i].written["config"] = std::move(flow_nodes_[i].config);
    file_nodes.push_back(std::move(nodes_[i].written));
  }
  Json& file_edges = file["edges"] = Json::array();
  for (auto& edge : edges_out_) {
    // Member by member: an initializer list builds and copies a pair for each.
    Json& out = file_edges.emplace_back(Json::object());
    out["id"] = std::move(edge.id);
    out["fromNode"] = std::move(edge.from_node);
    out["fromPort"] = std::move(edge.from_port);
    out["toNode"] = std::move(edge.to_node);
    out["toPort"] = std::move(edge.to_port);
  }
  file["slots"] = std::move(slots_out_);
  // Held to the file's size limit as the file it stands for would be.
  if (json_text_size(file) > kMaxPipelineFileBytes) return only(kImportTooBig);
  auto imported = import_pipeline_document(file, kMaxProposalNodes, true, catalogue_);
  if (!imported) return only(imported.error());
  PendingDraft& draft = *imported;
  const std::vector<Node>& draft_nodes = draft.workflow.nodes;

  for (const auto& note : draft.notes) {
    // An import note with this wording ends as a refusal instead of a note. The match is on the
    // sentence itself, so the phrase here and the importer's wording have to change together.
    if (note.find("isn't in this Vantrel") != std::string::npos) return only(note);
  }
  ProposalCheck check;
  check.notes = std::move(notes_);
  // The draft may hold more nodes than were proposed, and the difference is what the note counts:
  // 3 proposed and 5 in the draft gives "2 account boxes".
  if (draft_nodes.size() > nodes_.size()) {
    const std::size_t boxes = draft_nodes.size() - nodes_.size();
    check.notes.push_back(fmt::format(
        "Vantrel added {} account box{} (provider, account, service) the steps need; the user picks the accounts.",
        boxes, boxes == 1 ? "" : "es"));
  }
  check.notes.insert(check.notes.end(), draft.notes.begin(), draft.notes.end());
  // Asked of the draft, after boxes have been added, with the draft's own edges. Any line refuses
  // the proposal, and the notes gathered so far are dropped.
  if (auto lines = private_data_lines(catalogue_, draft_nodes, draft.workflow.edges); !lines.empty()) {
    ProposalCheck refused;
    refused.problems = std::move(lines);
    return refused;
  }
  // The limit was met by the proposed nodes before, but added boxes count as well, so a pipeline
  // right at the limit can go over it here.
  if (draft_nodes.size() > kMaxProposalNodes) {
    return only(fmt::format("A pipeline can have at most {} nodes (with the account boxes Vantrel adds).",
                            kMaxProposalNodes));
  }
  // A pipeline without a trigger is still a valid draft; the user is only told about it.
  if (std::none_of(draft_nodes.begin(), draft_nodes.end(), [](const Node& n) { return n.kind == NodeKind::trigger; })) {
    check.notes.push_back(kProposalNoTrigger);
  }
  Json converted_ids = Json::array();
  // Wraps each id in an object with an "id" member, the shape in which the id helpers take the
  // proposed nodes.
  for (const auto& node : flow_nodes_) converted_ids.emplace_back(Json::object())["id"] = node.id;
  // Limits the pairing to a count both lists can supply, so added boxes at the end are not matched
  // with a proposed id.
  const std::size_t paired = std::min(nodes_.size(), draft_nodes.size());
  check.still_to_fill = collect_still_to_fill(
      draft_nodes, proposed_id_map(converted_ids.get_ref<const Json::array_t&>(), draft_nodes, paired), catalogue_);
  check.user_binds = slot_summaries(draft.slots);
  check.permissions = pipeline_permissions(catalogue_, draft.workflow, context, {});
  std::vector<std::string> given;
  for (const auto& node : draft_nodes) given.push_back(node.id);
  check.id_pairs = proposed_id_pairs(converted_ids, given, 0, paired);
  check.positioned = positioned_;
  // Comes last because draft_nodes and draft refer to the same object; the summaries, permissions
  // and id pairs above must be read before it is moved away.
  check.draft = std::move(draft);
  return check;
}

ProposalCheck Intake::run(const PermissionContext& context) {
  // Size is settled before anything else, so an oversized proposal costs one measuring pass and no
  // checks.
  if (json_text_size(proposal_) > kMaxProposalBytes) return only(kProposalTooBig);
  if (!proposal_.is_object()) return only(kProposalNotObject);
  check_head();
  if (!check_node_list()) return only(fmt::format("A pipeline can have at most {} nodes.", kMaxProposalNodes));
  // The order matters from here: nodes fill accepted_, which frames, edges and slots look up, and
  // edges fill edges_out_, which both field checks read.
  check_nodes();
  check_frames();
  check_edges();
  check_slots();
  // The push check runs first, as the argument, and its marked ids keep the general check from
  // reporting the same placeholder twice.
  check_field_references(check_push_comments());
  if (!problems_.empty()) {
    ProposalCheck refused;
    // The full list is gathered first and shortened only for the answer, so the "already named"
    // lookups work on every problem found.
    refused.problems = cap_problem_list(problems_);
    refused.repeated_ids = std::move(repeated_ids_);
    return refused;
  }
  return finish(context);
}

}  // namespace

// Builds the Intake and runs it in one expression, so the references it holds can't outlast the
// arguments and no state passes from one proposal to the next.
ProposalCheck intake_proposed_pipeline(const Json& proposal, const PermissionContext& context,
                                       const nodes::NodeCatalogue& catalogue) {
  return Intake(proposal, catalogue).run(context);
}

ProposalCheck intake_proposed_pipeline(const Json& proposal, const PermissionContext& context) {
  return intake_proposed_pipeline(proposal, context, *nodes::node_catalogue());
}

// Uses ordered JSON, so members come out in the order written here. A refused check has the same
// lists as an accepted one, though they may be empty.
OrderedJson proposal_check_json(const ProposalCheck& check) {
  OrderedJson out = OrderedJson::object();
  out["problems"] = check.problems;
  out["notes"] = check.notes;
  out["stillToFill"] = OrderedJson::array();
  for (const auto& record : check.still_to_fill) out["stillToFill"].push_back(still_to_fill_json(record));
  out["userBinds"] = check.user_binds;
  out["permissions"] = OrderedJson::array();
  for (const auto& line : check.permissions) out["permissions"].push_back(permission_line_json(line));
  out["idPairs"] = OrderedJson::array();
  // Each pair is a two-item list, the proposed id first and the draft's id second.
  for (const auto& [proposed, given] : check.id_pairs) out["idPairs"].push_back(OrderedJson::array({proposed, given}));
  // Present only when the proposal was accepted, so a reader can tell the two outcomes apart by
  // this member.
  if (check.draft) {
    OrderedJson draft = OrderedJson::object();
    draft["name"] = check.draft->workflow.name;
    draft["nodes"] = OrderedJson::array();
    for (const auto& node : check.draft->workflow.nodes) draft["nodes"].push_back(serialize_node(node));
    draft["edges"] = OrderedJson::array();
    for (const auto& edge : check.draft->workflow.edges) draft["edges"].push_back(serialize_edge(edge));
    draft["slots"] = OrderedJson::array();
    for (const auto& slot : check.draft->slots) draft["slots"].push_back(slot_json(slot));
    out["draft"] = std::move(draft);
  }
  out["positioned"] = check.positioned;
  return out;
}

}  // namespace vantrel
