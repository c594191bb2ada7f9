/*
 * Turns a draft and the user's answers into a workflow, and links its feed steps to stored feeds
 * and tags. The readers parse JSON into bindings and positions, check_bindings compares the
 * answers with what can be chosen, and apply_bindings writes them into a copy of the draft's
 * steps. Run check_bindings first: apply_bindings doesn't look again at a server's trust, a
 * value's length or whether a web credential exists. apply_positions and apply_feed_labels edit a
 * node list in place, and only the latter uses the database.
 */
#include "pipelines/exchange/finish.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "base/unicode.hpp"
#include "pipelines/exchange/settings_problems.hpp"
#include "pipelines/feeds/feed_state.hpp"
#include "pipelines/feeds/named_feeds.hpp"
#include "pipelines/kinds/settings_validation.hpp"

namespace vantrel {
namespace {

// In the order of Binding::Kind.
constexpr std::array<std::string_view, 7> kBindingNames = {"account", "webCredential", "mcpServer", "emailList",
                                                           "value",   "desktop",       "later"};
constexpr std::size_t kMaxStepTags = 5;
constexpr std::size_t kDesktopTitleChars = 120;
constexpr double kMaxFinishedPosition = 1'000'000;

// Decides both sides of the record format: these kinds must carry an id, the other two must not.
bool binding_has_id(Binding::Kind kind) { return kind != Binding::Kind::desktop && kind != Binding::Kind::later; }

// A config that isn't an object, such as null, is replaced by an empty one, so callers can assign
// keys directly. Whatever the old value held is dropped.
Json& settings_of(Node& node) {
  if (!node.config.is_object()) node.config = Json::object();
  return node.config;
}

// The pointers lead into workflow.nodes and are good only until that vector changes. Ids in the
// slot without a matching node are passed over, which happens once use_desktop_notices has removed
// steps.
std::vector<Node*> slot_steps(Workflow& workflow, const Slot& slot) {
  std::vector<Node*> steps;
  for (auto& node : workflow.nodes) {
    if (std::find(slot.nodes.begin(), slot.nodes.end(), node.id) != slot.nodes.end()) steps.push_back(&node);
  }
  return steps;
}

// The limit counts Unicode scalars, not bytes, so a cut can't split a UTF-8 sequence.
std::string first_chars_of(std::string_view text, std::size_t limit) {
  if (!more_scalars_than(text, limit)) return std::string(text);
  return scalars_utf8(std::u32string_view(utf8_scalars(text)).substr(0, limit));
}

// Telegram's boxes go; its phone notifications become desktop notices.
void use_desktop_notices(Workflow& workflow) {
  // The removed ids are remembered because the nodes are gone by the time the edges are filtered;
  // an edge left behind would point at a missing step.
  std::set<std::string> removed;
  std::erase_if(workflow.nodes, [&](const Node& n) {
    if (n.type_id != "telegram.account" && n.type_id != "telegram.provider" && n.type_id != "telegram.messages") {
      return false;
    }
    removed.insert(n.id);
    return true;
  });
  std::erase_if(workflow.edges,
                [&](const Edge& e) { return removed.contains(e.from_node) || removed.contains(e.to_node); });
  for (auto& node : workflow.nodes) {
    // Phone notifications are converted in place, so they keep their id, position and any edges to
    // steps that remain.
    if (node.type_id != "telegram.action.notify_phone") continue;
    std::string title = "Vantrel";
    std::string body;
    if (node.config.is_object()) {
      if (auto t = node.config.find("title"); t != node.config.end() && t->is_string()) {
        // A blank or non-text title keeps "Vantrel"; a longer one is trimmed, then cut to 120
        // characters. The body is taken as it is, without trimming or a limit.
        auto trimmed = trim_unicode_space(t->get_ref<const std::string&>());
        if (!trimmed.empty()) title = first_chars_of(trimmed, kDesktopTitleChars);
      }
      if (auto b = node.config.find("text"); b != node.config.end() && b->is_string()) body = b->get<std::string>();
    }
    node.type_id = "local.notify.desktop";
    node.kind = NodeKind::action;
    // Replaces the whole config, so no other setting of the old step is carried into the new kind.
    node.config = Json{{"title", title}, {"body", body}};
  }
}

}  // namespace

std::expected<Binding, std::string> read_binding(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "adjacently tagged enum Binding"));
  auto kind = value.find("kind");
  if (kind == value.end()) return std::unexpected("missing field `kind`");
  if (!kind->is_string()) return std::unexpected(invalid_type(*kind, "variant identifier"));
  auto named = std::find(kBindingNames.begin(), kBindingNames.end(), kind->get_ref<const std::string&>());
  if (named == kBindingNames.end()) {
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `account`, `webCredential`, `mcpServer`, `emailList`, `value`, "
        "`desktop`, `later`",
        kind->get_ref<const std::string&>()));
  }
  // The place in kBindingNames is the enum value: "mcpServer" is found at index 2, which is
  // Kind::mcpServer. Reordering one without the other would silently change what answers mean.
  Binding binding{static_cast<Binding::Kind>(named - kBindingNames.begin()), {}};
  auto id = value.find("id");
  // A missing id and a null id are both fine for desktop and later, so {"kind":"later","id":null}
  // is read, while {"kind":"later","id":"x"} is an error.
  if (binding_has_id(binding.kind)) {
    if (id == value.end()) return std::unexpected("missing field `id`");
    if (!id->is_string()) return std::unexpected(invalid_type(*id, "a string"));
    binding.id = id->get<std::string>();
  } else if (id != value.end() && !id->is_null()) {
    return std::unexpected(invalid_type(*id, "unit"));
  }
  return binding;
}

// One bad entry fails the whole map. Slot ids aren't checked here; apply_bindings ignores those
// the draft doesn't have.
std::expected<BindingMap, std::string> read_binding_map(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  BindingMap map;
  for (const auto& [slot, entry] : value.items()) {
    auto binding = read_binding(entry);
    if (!binding) return std::unexpected(binding.error());
    map.emplace(slot, std::move(*binding));
  }
  return map;
}

// Checks only that each entry parses as a position; range and finiteness are left to
// apply_positions.
std::expected<PositionMap, std::string> read_position_map(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  PositionMap map;
  for (const auto& [node, entry] : value.items()) {
    auto position = parse_position(entry);
    if (!position) return std::unexpected(position.error());
    map.emplace(node, *position);
  }
  return map;
}

std::expected<void, std::string> check_bindings(const BindingMap& bindings, const FinishChoices& choices) {
  for (const auto& [slot, binding] : bindings) {
    // Stays true for desktop and later, which name no item that could have gone.
    bool there = true;
    switch (binding.kind) {
      case Binding::Kind::account:
        there = std::any_of(choices.accounts.begin(), choices.accounts.end(),
                            [&](const auto& a) { return a.id == binding.id; });
        break;
      case Binding::Kind::webCredential:
        there = std::find(choices.web_credentials.begin(), choices.web_credentials.end(), binding.id) !=
                choices.web_credentials.end();
        break;
      case Binding::Kind::mcpServer:
        // An untrusted server counts as gone, even though its id is still in the list.
        there = std::any_of(choices.servers.begin(), choices.servers.end(),
                            [&](const auto& s) { return s.id == binding.id && s.trusted; });
        break;
      case Binding::Kind::emailList:
        there = std::any_of(choices.email_lists.begin(), choices.email_lists.end(),
                            [&](const auto& l) { return l.id == binding.id; });
        break;
      case Binding::Kind::value:
        // For a value the id holds the typed text. It is measured before trimming, so surrounding
        // spaces count towards the 2000.
        there = !more_scalars_than(binding.id, kMaxBindingValueChars);
        break;
      case Binding::Kind::desktop:
      case Binding::Kind::later:
        break;
    }
    if (!there) return std::unexpected(kChoiceGone);
  }
  return {};
}

std::expected<Workflow, std::string> apply_bindings(const PendingDraft& draft, const BindingMap& bindings,
                                                    const nodes::NodeCatalogue& catalogue,
                                                    const FinishChoices& choices) {
  // Only these four members are copied from the draft; the rest keep a new Workflow's defaults.
  // The draft itself is never changed, so a refused answer leaves it whole.
  Workflow out;
  out.id = draft.workflow.id;
  out.name = draft.workflow.name;
  out.nodes = draft.workflow.nodes;
  out.edges = draft.workflow.edges;
  out.enabled = false;
  // Follows the draft's slot order, not the map's. A slot without an answer is left as drafted,
  // the same as one answered with later.
  for (const auto& slot : draft.slots) {
    auto found = bindings.find(slot.id);
    if (found == bindings.end()) continue;
    const Binding& binding = found->second;
    const auto& need = slot.need.value;
    switch (binding.kind) {
      case Binding::Kind::account: {
        const auto* wanted = std::get_if<Need::Account>(&need);
        auto account = std::find_if(choices.accounts.begin(), choices.accounts.end(),
                                    [&](const auto& a) { return a.id == binding.id; });
        // An account of another provider would sign the steps in elsewhere.
        if (!wanted || account == choices.accounts.end() || account->provider != wanted->provider) {
          return std::unexpected(kChoiceMisfit);
        }
        for (Node* step : slot_steps(out, slot)) step->account_ref = binding.id;
        break;
      }
      case Binding::Kind::webCredential: {
        if (!std::holds_alternative<Need::WebCredential>(need)) return std::unexpected(kChoiceMisfit);
        for (Node* step : slot_steps(out, slot)) {
          const auto* kind = catalogue.find(step->type_id);
          // A step whose kind is unknown or has no object schema is left alone, since there is
          // nothing to tell which keys take a credential.
          if (!kind || !kind->config_schema.is_object()) continue;
          auto properties = kind->config_schema.find("properties");
          if (properties == kind->config_schema.end() || !properties->is_object()) continue;
          for (const auto& [key, property] : properties->items()) {
            // The schema's format marks the keys to fill, so a step with two such properties gets
            // the same credential in both. The object test comes first because value() throws on
            // other JSON types, and the null default makes a missing format compare unequal.
            if (property.is_object() && property.value("format", Json()) == "webCredential") {
              settings_of(*step)[key] = binding.id;
            }
          }
        }
        break;
      }
      case Binding::Kind::mcpServer: {
        if (!std::holds_alternative<Need::McpServer>(need)) return std::unexpected(kChoiceMisfit);
        auto server = std::find_if(choices.servers.begin(), choices.servers.end(),
                                   [&](const auto& s) { return s.id == binding.id; });
        if (server == choices.servers.end()) return std::unexpected(kChoiceGone);
        for (Node* step : slot_steps(out, slot)) {
          // Id and name are written together from the same entry, so the step doesn't keep the
          // name of a different server.
          settings_of(*step)["server"] = server->id;
          settings_of(*step)["serverName"] = server->name;
        }
        break;
      }
      case Binding::Kind::emailList: {
        if (!std::holds_alternative<Need::EmailList>(need)) return std::unexpected(kChoiceMisfit);
        auto list = std::find_if(choices.email_lists.begin(), choices.email_lists.end(),
                                 [&](const auto& l) { return l.id == binding.id; });
        if (list == choices.email_lists.end()) return std::unexpected(kChoiceGone);
        for (Node* step : slot_steps(out, slot)) {
          auto& settings = settings_of(*step);
          settings["list"] = list->id;
          settings["listName"] = list->name;
          // Set along with the list, so a step drafted with another sendTo value is switched over
          // as well.
          settings["sendTo"] = "list";
        }
        break;
      }
      case Binding::Kind::value: {
        const auto* setting = std::get_if<Need::Setting>(&need);
        if (!setting) return std::unexpected(kChoiceMisfit);
        const std::string text(trim_unicode_space(binding.id));
        for (Node* step : slot_steps(out, slot)) {
          const auto* kind = catalogue.find(step->type_id);
          if (!kind) continue;
          // Problems are taken before and after the write, and only a new one refuses the answer.
          // If a step already lacked a subject, that problem is in both lists and passes; if the
          // typed text adds another, the error is the setting's title, a colon and that problem.
          auto before = settings_problems(*kind, step->config);
          settings_of(*step)[setting->key] = text;
          for (const auto& problem : settings_problems(*kind, step->config)) {
            if (std::find(before.begin(), before.end(), problem) == before.end()) {
              return std::unexpected(setting->title + ": " + problem);
            }
          }
        }
        break;
      }
      case Binding::Kind::desktop:
        // Asks about the draft's own nodes rather than `out`, whose Telegram steps may already
        // have been replaced for an earlier slot.
        if (!std::holds_alternative<Need::Account>(need) ||
            !slot_allows_desktop(draft.workflow.nodes, slot, catalogue)) {
          return std::unexpected(kChoiceMisfit);
        }
        // Changes the whole pipeline, not just this slot's steps. A second desktop answer finds no
        // Telegram steps of those types left and does nothing.
        use_desktop_notices(out);
        break;
      case Binding::Kind::later:
        break;
    }
  }
  return out;
}

void apply_positions(std::vector<Node>& nodes, const PositionMap& positions) {
  for (auto& node : nodes) {
    auto found = positions.find(node.id);
    // One NaN or infinite coordinate leaves the node where it was. The test has to come before the
    // clamp, which would let NaN through.
    if (found == positions.end() || !std::isfinite(found->second.x) || !std::isfinite(found->second.y)) continue;
    // Each axis is limited separately: x = 2,500,000 and y = 40 becomes 1,000,000 and 40.
    node.position = {std::clamp(found->second.x, -kMaxFinishedPosition, kMaxFinishedPosition),
                     std::clamp(found->second.y, -kMaxFinishedPosition, kMaxFinishedPosition)};
  }
}

std::expected<void, std::string> apply_feed_labels(std::vector<Node>& nodes,
                                                   const std::map<std::string, NodeLabels>& labels,
                                                   sql::Database& db, std::uint64_t now_ms) {
  // Both lists are read once and extended below as items are made, so two steps naming the same
  // new feed share one instead of making it twice.
  auto feeds = list_feeds(db);
  if (!feeds) return std::unexpected(feeds.error());
  auto tags = list_feed_tags(db);
  if (!tags) return std::unexpected(tags.error());
  for (auto& node : nodes) {
    if (node.type_id != "local.notify.feed") continue;
    auto entry = labels.find(node.id);
    if (entry == labels.end()) continue;
    if (entry->second.feed) {
      // Names match without regard to case, so "News" finds an existing "news", and the stored
      // spelling stays as it was.
      const std::string wanted = unicode_lower(*entry->second.feed);
      auto found = std::find_if(feeds->begin(), feeds->end(),
                                [&](const NamedFeed& f) { return unicode_lower(f.name) == wanted; });
      if (found == feeds->end()) {
        auto saved = save_named_feed(db, std::nullopt, *entry->second.feed, now_ms);
        if (!saved) return std::unexpected(saved.error());
        // insert returns the new element's position; the old `found` can't be used after the
        // vector grows.
        found = feeds->insert(feeds->end(), std::move(*saved));
      }
      settings_of(node)["feed"] = found->id;
    }
    // Without tag labels the step's present tags setting is left untouched rather than emptied.
    if (entry->second.tags.empty()) continue;
    Json ids = Json::array();
    for (const auto& label : entry->second.tags) {
      const std::string wanted = unicode_lower(label.name);
      auto found = std::find_if(tags->begin(), tags->end(),
                                [&](const FeedTag& t) { return unicode_lower(t.name) == wanted; });
      if (found == tags->end()) {
        auto saved = save_feed_tag(db, std::nullopt, label.name, label.colour, now_ms);
        if (!saved) return std::unexpected(saved.error());
        found = tags->insert(tags->end(), std::move(*saved));
      }
      // Labels such as "Work" and "work" lead to one id, so the duplicate test keeps it from
      // taking two of the five places.
      if (ids.size() < kMaxStepTags && std::find(ids.begin(), ids.end(), Json(found->id)) == ids.end()) {
        ids.push_back(found->id);
      }
    }
    // Replaces the former tags setting as a whole; ids that came with the draft aren't merged in.
    settings_of(node)["tags"] = std::move(ids);
  }
  return {};
}

}  // namespace vantrel
