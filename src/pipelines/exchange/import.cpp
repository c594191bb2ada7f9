/*
 * Turns the JSON of a pipeline file into a PendingDraft by building new records from it. Control
 * runs from import_pipeline_from_file, which asks for a path and reads the text, through
 * import_pipeline_file, which checks size and parses, to import_pipeline_document, which checks
 * format and version and builds the draft. The `ids` map made there, from file ids to new ids,
 * ties the parts together, so steps are handled before edges, slots and feed labels. Back in
 * import_pipeline_from_file the draft gets notes about new feeds and tags, is written as JSON and
 * is then kept in `pipelines`.
 */
#include "pipelines/exchange/import.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ids.hpp"
#include "base/json_size.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "commands/dispatcher.hpp"
#include "pipelines/change/setting_helpers.hpp"
#include "pipelines/exchange/slots.hpp"
#include "pipelines/exchange/via_links.hpp"
#include "pipelines/feeds/named_feeds.hpp"
#include "pipelines/kinds/file_helpers.hpp"
#include "pipelines/kinds/settings_validation.hpp"
#include "pipelines/nodes/local/notify_steps.hpp"
#include "pipelines/pipelines.hpp"
#include "pipelines/store/store.hpp"
#include "platform/file_dialogs.hpp"

namespace vantrel {
namespace {

// The limits named Chars count Unicode scalars, not bytes, and are applied with first_chars: a
// longer text is shortened, and the import goes on.
constexpr std::size_t kNameChars = 120;
constexpr std::size_t kNoteTypeChars = 80;
constexpr std::size_t kPortChars = 64;
constexpr std::size_t kSlotIdChars = 40;
constexpr std::size_t kOriginChars = 200;
constexpr std::size_t kServerNameChars = 100;
constexpr std::size_t kMaxTools = 50;
constexpr std::size_t kToolChars = 128;
constexpr std::size_t kListNameChars = 80;
constexpr std::size_t kSoundChars = 40;
// Measured on the member's JSON text. A larger object is left out, and the kind's default for that
// key, if it has one, stands in.
constexpr std::size_t kObjectSettingBytes = 100'000;
constexpr std::size_t kMaxFeedTags = 5;
constexpr char kSoundType[] = "local.notify.sound";
constexpr char kFeedType[] = "local.notify.feed";

// Formats whose values name something in the sender's accounts or store.
constexpr std::array<std::string_view, 11> kSenderFormats = {
    "feedName",  "feedTags",      "mcpServer",     "emailList",    "webCredential",  "driveFiles",
    "asanaWorkspace", "asanaProject", "asanaSection", "slackChannel", "discordChannel"};

// A text within the limit comes back as it is. A longer one is decoded, cut and encoded again, so
// the cut can't fall inside a multi-byte character: “naïve” with a limit of 3 gives “naï”, which
// is 4 bytes.
std::string first_chars(std::string_view text, std::size_t limit) {
  if (!more_scalars_than(text, limit)) return std::string(text);
  return scalars_utf8(std::u32string_view(utf8_scalars(text)).substr(0, limit));
}

// The finite check comes first because std::clamp hands a NaN straight back. So 2,500,000 becomes
// 1,000,000, while an infinity or a NaN becomes 0.
double clamp_position(double value) {
  if (!std::isfinite(value)) return 0;
  return std::clamp(value, -kMaxImportedPosition, kMaxImportedPosition);
}

// The view points into `property`, so it must not outlive the schema. A missing or non-text format
// gives the empty view, which equals no entry of kSenderFormats.
std::string_view property_format(const Json& property) {
  if (!property.is_object()) return {};
  auto it = property.find("format");
  return it != property.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                                 : std::string_view();
}

// True for a key that holds the display name of an email list pick: “listName” counts when the
// schema also has “list” with the format emailList. The name has to stay behind with the id it
// belongs to, and its own format wouldn't show that. The bare key “Name” is refused by the size
// test.
bool is_list_name_key(const Json& properties, std::string_view key) {
  constexpr std::string_view suffix = "Name";
  if (key.size() <= suffix.size() || !key.ends_with(suffix)) return false;
  auto base = properties.find(std::string(key.substr(0, key.size() - suffix.size())));
  return base != properties.end() && property_format(*base) == "emailList";
}

// The kind's defaults, with each file member that fits its property on its
// own; the members kept are moved out of `from_file`.
Json rebuild_settings(const nodes::NodeSpec& kind, Json& from_file) {
  const Json* properties = nullptr;
  if (kind.config_schema.is_object()) {
    auto it = kind.config_schema.find("properties");
    if (it != kind.config_schema.end() && it->is_object()) properties = &*it;
  }
  // Without an object from the file, object defaults and a property list there is nothing to check
  // members against, so the defaults are taken whole.
  const bool merged = from_file.is_object() && kind.default_config.is_object() && properties;
  // The members kept go in first and the defaults fill in around them, so no
  // default is copied only to be replaced.
  Json settings = merged ? Json::object() : kind.default_config;
  if (merged) {
    for (auto& [key, value] : from_file.items()) {
      // A member the schema doesn't list is dropped without a note.
      auto property = properties->find(key);
      if (property == properties->end()) continue;
      const auto format = property_format(*property);
      if (std::find(kSenderFormats.begin(), kSenderFormats.end(), format) != kSenderFormats.end()) continue;
      if (is_list_name_key(*properties, key)) continue;
      const auto type = property->is_object() ? property->find("type") : property->end();
      // An object is judged by its type and size alone, not by setting_fits, so what it holds
      // inside is passed on unchecked by this function.
      if (type != property->end() && *type == "object") {
        if (!value.is_object() || json_text_size(value) > kObjectSettingBytes) continue;
      } else {
        if (!setting_fits(*property, value)) continue;
      }
      settings[key] = std::move(value);
    }
    // emplace leaves a key that is already there alone, so the file's values win. Defaults {a: 1,
    // b: 2} with a kept a of 5 give {a: 5, b: 2}.
    for (const auto& [key, fallback] : kind.default_config.items()) settings.emplace(key, fallback);
  }
  if (kind.default_config.is_object()) {
    // A file can't switch asking off. Where the kind's default for confirm is true it is put back
    // to true, even over a false that fitted the schema. This has to come after the merge, which
    // may just have taken that false.
    auto confirm = kind.default_config.find("confirm");
    if (confirm != kind.default_config.end() && *confirm == true) settings["confirm"] = true;
  }
  return settings;
}

// A plain search keeps the notes in the order they were found, which a set would lose.
void add_note_once(std::vector<std::string>& notes, std::string note) {
  if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(std::move(note));
}

// Blank text, an empty array and an empty object count as nothing chosen, and so do numbers,
// booleans and null, since a pick is held as text, a list or an object.
bool is_chosen(const Json* value) {
  if (!value) return false;
  if (value->is_string()) return !trim_unicode_space(value->get_ref<const std::string&>()).empty();
  if (value->is_array() || value->is_object()) return !value->empty();
  return false;
}

// The pointer leads into `object` and is good until that object is changed or destroyed. Null
// means no such member, or no object at all.
const Json* member_of(const Json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Copies a slot's need with its texts cut to their limits; nullopt tells the caller to drop the
// slot. An account need survives when the catalogue has an account kind for its provider, and the
// kinds of need not named here are dropped.
std::optional<Need> import_need(const Need& need, const std::set<std::string, std::less<>>& account_providers) {
  return std::visit(
      [&]<class T>(const T& n) -> std::optional<Need> {
        if constexpr (std::is_same_v<T, Need::Account>) {
          if (!account_providers.contains(n.provider)) return std::nullopt;
          return Need{n};
        } else if constexpr (std::is_same_v<T, Need::WebCredential>) {
          return Need{Need::WebCredential{first_chars(n.origin, kOriginChars)}};
        } else if constexpr (std::is_same_v<T, Need::McpServer>) {
          Need::McpServer out{first_chars(n.server_name, kServerNameChars), {}};
          for (std::size_t i = 0; i < n.tools.size() && i < kMaxTools; ++i) {
            out.tools.push_back(first_chars(n.tools[i], kToolChars));
          }
          return Need{std::move(out)};
        } else if constexpr (std::is_same_v<T, Need::EmailList>) {
          return Need{Need::EmailList{first_chars(n.list_name, kListNameChars)}};
        } else {
          return std::nullopt;
        }
      },
      need.value);
}

// Keeps the labels that pass the name checks and drops the others one by one, so a bad tag doesn't
// cost the step its feed name. With nothing left the result is nullopt, not an empty record, and
// the caller then stores no entry for the step.
std::optional<NodeLabels> import_labels(const NodeLabels& labels) {
  NodeLabels kept;
  if (labels.feed) {
    if (auto name = check_feed_name(*labels.feed, {}, std::nullopt)) kept.feed = std::move(*name);
  }
  std::set<std::string, std::less<>> lowered;
  for (const auto& tag : labels.tags) {
    auto name = check_tag_colour(tag.name, tag.colour, {}, std::nullopt);
    if (!name || kept.tags.size() >= kMaxFeedTags) continue;
    // Tags that differ just in case are one tag: of “Urgent” and “urgent” the first is kept, with
    // its colour.
    if (!lowered.insert(unicode_lower(*name)).second) continue;
    kept.tags.push_back(TagLabel{std::move(*name), tag.colour});
  }
  if (!kept.feed && kept.tags.empty()) return std::nullopt;
  return kept;
}

// "Choose <setting> on “<step>”." for each account pick with nothing chosen.
void add_choose_notes(const std::vector<Node>& nodes, const nodes::NodeCatalogue& catalogue,
                      std::vector<std::string>& notes) {
  // The account picks of each kind, looked up once however many of its steps there are.
  std::unordered_map<const nodes::NodeSpec*, std::vector<std::string>> picks_of;
  for (const auto& node : nodes) {
    const auto* kind = catalogue.find(node.type_id);
    if (!kind || !kind->config_schema.is_object()) continue;
    auto properties = kind->config_schema.find("properties");
    if (properties == kind->config_schema.end() || !properties->is_object()) continue;
    // `made` is true for the first step of a kind, and the schema is walked then; later steps of
    // that kind reuse the list. A kind without account picks keeps an empty list, so it isn't
    // walked again either.
    auto [picks, made] = picks_of.try_emplace(kind);
    if (made) {
      for (const auto& [key, property] : properties->items()) {
        if (is_account_choice_setting(*kind, key)) picks->second.push_back(key);
      }
    }
    for (const auto& key : picks->second) {
      // A pick made by the step or by the kind's defaults needs no note. The sentence names the
      // kind, not the step, so three steps of one kind with the same open pick lead to one note.
      if (is_chosen(member_of(node.config, key)) || is_chosen(member_of(kind->default_config, key))) continue;
      add_note_once(notes, fmt::format("Choose {} on “{}”.", setting_title(*kind, key), kind->name));
    }
  }
}

}  // namespace

std::expected<PendingDraft, std::string> import_pipeline_file(std::string_view text, std::size_t node_limit,
                                                              bool from_ai_app, const nodes::NodeCatalogue& catalogue) {
  // Tested ahead of parsing, so an oversized text is refused without the cost of building its
  // document.
  if (text.size() > kMaxPipelineFileBytes) return std::unexpected(kImportTooBig);
  auto document = parse_json(text);
  if (!document) return std::unexpected(kImportNotJson);
  return import_pipeline_document(*document, node_limit, from_ai_app, catalogue);
}

std::expected<PendingDraft, std::string> import_pipeline_document(const Json& read, std::size_t node_limit,
                                                                  bool from_ai_app,
                                                                  const nodes::NodeCatalogue& catalogue) {
  const Json* document = &read;
  if (!document->is_object()) return std::unexpected(kImportNotPipeline);
  auto format = document->find("format");
  // The older format name is accepted too; both go through the same checks from here on.
  if (format == document->end() || !(*format == kPipelineFormat || *format == kOldPipelineFormat)) {
    return std::unexpected(kImportNotPipeline);
  }
  auto version = document->find("version");
  // The parser stores a non-negative integer as unsigned and a negative one as signed, so each is
  // read in its own type. 0 and -1 are refused here, and so is 1.0, which is a float. What gets
  // past is positive, so the unsigned read below can't wrap.
  if (version == document->end() || !version->is_number_integer() ||
      (version->is_number_unsigned() ? version->get<std::uint64_t>() == 0 : version->get<std::int64_t>() <= 0)) {
    return std::unexpected(kImportNoVersion);
  }
  if (version->get<std::uint64_t>() > kPipelineFileVersion) {
    return std::unexpected(fmt::format(kImportNewer, version->get<std::uint64_t>()));
  }
  // Counted before the whole document is read into records.
  if (auto listed = document->find("nodes"); listed != document->end() && listed->is_array() &&
                                             listed->size() > node_limit) {
    return std::unexpected(fmt::format(kImportTooManyNodes, node_limit));
  }
  auto file = read_pipeline_file(*document);
  if (!file) return std::unexpected(fmt::format(kImportDamaged, file.error()));
  // The earlier count looked at the raw array; this one holds for the records that were read.
  if (file->nodes.size() > node_limit) return std::unexpected(fmt::format(kImportTooManyNodes, node_limit));

  std::unordered_map<std::string, std::string> ids;
  // Ids are made for the whole file ahead of the main loop, so a step can name a parent that is
  // listed after it. Steps sharing a file id end up with one new id between them.
  for (const auto& node : file->nodes) ids[node.id] = new_id();
  std::unordered_set<std::string> note_set;
  std::vector<std::string> notes;

  std::vector<Node> nodes;
  std::unordered_set<std::string> emitted;
  // The file's records are upgraded where they stand: nothing reads them after this.
  for (auto& node : file->nodes) {
    // Has to come before the catalogue lookup, which goes by the step's type.
    upgrade_legacy_node_type(node);
    const std::string& mapped = ids.at(node.id);
    // Of several steps with the same file id the first is kept, so ids in the draft stay unique.
    if (!emitted.insert(mapped).second) continue;
    Node out;
    out.id = mapped;
    // A parent the file doesn't contain is dropped, and the step then stands on its own.
    if (node.parent) {
      if (auto parent = ids.find(*node.parent); parent != ids.end()) out.parent = parent->second;
    }
    out.position = {clamp_position(node.position.x), clamp_position(node.position.y)};
    const auto* kind = catalogue.find(node.type_id);
    // A step of an unknown or empty kind becomes a text note with its new id, position and parent,
    // so the user sees where something is missing. Its settings are not carried over. note_set
    // holds file ids, because the file's edges and slots name steps by those.
    if (!kind || kind->kind == NodeKind::empty) {
      note_set.insert(node.id);
      const std::string type = first_chars(node.type_id, kNoteTypeChars);
      notes.push_back(fmt::format(
          "A step of type “{}” isn't in this Vantrel (made by a newer version?); it's a note on the canvas now.",
          type));
      out.kind = NodeKind::note;
      out.type_id = "core.note";
      out.config = Json{{"text", "Missing step: " + type}};
      nodes.push_back(std::move(out));
      continue;
    }
    out.kind = kind->kind;
    out.type_id = kind->type_id;
    // A sound kept is moved out of the file's settings: only one left behind is noted.
    out.config = rebuild_settings(*kind, node.config);
    if (out.type_id == kSoundType) {
      const Json* sound = member_of(node.config, "sound");
      const Json* kept = member_of(out.config, "sound");
      // A sound still here as text was not taken over. No note is needed if the result holds the
      // same sound anyway, which happens when the default is equal to it.
      if (sound && sound->is_string() && !(kept && *kept == *sound)) {
        std::string_view name = sound->get_ref<const std::string&>();
        // Drops the 7 characters of the prefix for display, so “system:Ping” reads “Ping”.
        if (name.starts_with("system:")) name.remove_prefix(7);
        add_note_once(notes, fmt::format("The sound “{}” isn't in this Vantrel; “{}” plays {} instead.",
                                         first_chars(name, kSoundChars), kind->name,
                                         nodes::parse_sound_name("chime")));
      }
    }
    nodes.push_back(std::move(out));
  }

  std::vector<Edge> edges;
  for (const auto& edge : file->edges) {
    // A step that became a note takes no connections, and an edge with an end the file doesn't
    // contain is dropped as well. Neither case stops the import.
    if (note_set.contains(edge.from_node) || note_set.contains(edge.to_node)) continue;
    auto from = ids.find(edge.from_node);
    auto to = ids.find(edge.to_node);
    if (from == ids.end() || to == ids.end()) continue;
    edges.push_back(Edge{new_id(), from->second, first_chars(edge.from_port, kPortChars), to->second,
                         first_chars(edge.to_port, kPortChars)});
  }

  std::set<std::string, std::less<>> account_providers;
  for (const auto& kind : catalogue.types) {
    if (kind.kind == NodeKind::account && kind.provider) account_providers.insert(*kind.provider);
  }
  std::vector<Slot> slots;
  std::set<std::string, std::less<>> slot_ids;
  for (const auto& slot : file->slots) {
    std::vector<std::string> mapped;
    for (const auto& id : slot.nodes) {
      if (note_set.contains(id)) continue;
      if (auto found = ids.find(id); found != ids.end()) mapped.push_back(found->second);
    }
    auto need = import_need(slot.need, account_providers);
    if (!need || mapped.empty()) continue;
    // The need and the steps are checked first, so a dropped slot doesn't use up its id. The id is
    // cut before the duplicate test, so two ids that agree in their first 40 characters count as
    // one, and the first slot wins.
    std::string id = first_chars(slot.id, kSlotIdChars);
    if (!slot_ids.insert(id).second) continue;
    // The uses start at 0 and are left to count_slot_uses, which runs once the other calls have
    // been given the slot list.
    slots.push_back(Slot{std::move(id), std::move(*need), std::move(mapped), 0});
  }

  std::string name(trim_unicode_space(file->name));
  // Trimmed before it is cut, so leading spaces don't eat into the 120 characters. A name of
  // spaces alone gets the stock name.
  name = first_chars(name, kNameChars);
  if (name.empty()) name = kImportedPipelineName;

  PendingDraft draft;
  draft.workflow.id = new_id();
  draft.workflow.name = std::move(name);
  draft.workflow.nodes = std::move(nodes);
  draft.workflow.edges = std::move(edges);
  if (from_ai_app) {
    wire_account_boxes(draft.workflow, catalogue);
    add_mcp_server_slots(draft.workflow.nodes, slots);
  } else {
    for (const auto& [file_id, labels] : file->feed_labels) {
      auto mapped = ids.find(file_id);
      if (mapped == ids.end()) continue;
      auto node = std::find_if(draft.workflow.nodes.begin(), draft.workflow.nodes.end(),
                               [&](const Node& n) { return n.id == mapped->second; });
      // The step must still be a feed step in the draft. One that was turned into a note has the
      // type core.note by now, so its labels are dropped.
      if (node == draft.workflow.nodes.end() || node->type_id != kFeedType) continue;
      if (auto kept = import_labels(labels)) draft.feed_labels[mapped->second] = std::move(*kept);
    }
  }
  // The order matters from here on: the account boxes of an AI app's proposal are wired above, the
  // links are settled next, and the slots are worked out from the resulting steps. The choose
  // notes come last and so follow the notes about missing steps and sounds.
  fix_via_links(draft.workflow, catalogue);
  collect_account_slots(draft.workflow.nodes, catalogue, slots);
  collect_email_list_slots(draft.workflow.nodes, catalogue, slots);
  count_slot_uses(draft.workflow.nodes, catalogue, slots);
  add_choose_notes(draft.workflow.nodes, catalogue, notes);
  draft.slots = std::move(slots);
  draft.notes = std::move(notes);
  draft.id = new_id();
  return draft;
}

std::expected<std::string, std::string> read_pipeline_path(const std::filesystem::path& path) {
  auto read = nodes::read_checked_file(path, kMaxPipelineFileBytes, {});
  if (!read) {
    using Kind = nodes::FileReadFailure::Kind;
    switch (read.error().kind) {
      case Kind::too_large:
        return std::unexpected(kImportTooBig);
      case Kind::not_a_file:
        return std::unexpected(fmt::format("Couldn't read {}: it isn't a regular file", path.string()));
      default:
        return std::unexpected(fmt::format("Couldn't read {}: {}", path.string(), read.error().detail));
    }
  }
  // Checked before the text is handed on, so the callers can count on valid UTF-8 when they parse
  // and cut it.
  if (!is_valid_utf8(read->bytes)) return std::unexpected(kImportNotText);
  return std::move(read->bytes);
}

std::expected<std::optional<std::string>, std::string> import_pipeline_from_file(Pipelines& pipelines,
                                                                                 const AskOpenPath& ask) {
  auto path = ask();
  // A cancelled dialog is a success without a value, which keeps it apart from the error texts.
  if (!path) return std::optional<std::string>();
  auto text = read_pipeline_path(*path);
  if (!text) return std::unexpected(text.error());
  auto draft = import_pipeline_file(*text, kMaxPipelineFileNodes, false, catalogue_of(pipelines));
  if (!draft) return std::unexpected(draft.error());
  std::vector<NamedFeed> feeds;
  // Filled inside the block below so that `access` is gone before build_draft and
  // keep_recent_draft are called with the same `pipelines`.
  std::vector<FeedTag> tags;
  {
    if (!pipelines.store) return std::unexpected(std::string(kPipelinesUnavailable) + kNoDatabase);
    auto access = pipelines.store->access();
    if (!access) return std::unexpected(access.error());
    auto listed_feeds = list_feeds(access->db());
    if (!listed_feeds) return std::unexpected(listed_feeds.error());
    auto listed_tags = list_feed_tags(access->db());
    if (!listed_tags) return std::unexpected(listed_tags.error());
    feeds = std::move(*listed_feeds);
    tags = std::move(*listed_tags);
  }
  // Names are compared in lower case. Each new name is inserted as it is met, so “News” on one
  // step and “news” on another give a single note, spelled as on the first.
  std::set<std::string, std::less<>> feed_names;
  std::set<std::string, std::less<>> tag_names;
  for (const auto& feed : feeds) feed_names.insert(unicode_lower(feed.name));
  for (const auto& tag : tags) tag_names.insert(unicode_lower(tag.name));
  std::vector<std::string> new_feeds;
  // These point into draft->feed_labels, so they must be used before the draft is moved away
  // below.
  std::vector<const TagLabel*> new_tags;
  // Walks the steps, not the label map, so the notes follow the order of the steps.
  for (const auto& node : draft->workflow.nodes) {
    auto labels = draft->feed_labels.find(node.id);
    if (labels == draft->feed_labels.end()) continue;
    if (labels->second.feed && feed_names.insert(unicode_lower(*labels->second.feed)).second) {
      new_feeds.push_back(*labels->second.feed);
    }
    for (const auto& tag : labels->second.tags) {
      if (tag_names.insert(unicode_lower(tag.name)).second) new_tags.push_back(&tag);
    }
  }
  for (const auto& feed : new_feeds) draft->notes.push_back(fmt::format("Makes a feed “{}”.", feed));
  for (const auto* tag : new_tags) draft->notes.push_back(fmt::format("Makes a tag “{}” ({}).", tag->name, tag->colour));
  // Built after the last note is added, so the view can show them, and before the draft is moved
  // into `pipelines`.
  DraftView view = build_draft(pipelines, *draft);
  keep_recent_draft(pipelines, std::move(*draft));
  std::string out;
  write_draft_json(view, out);
  return std::optional<std::string>(std::move(out));
}

void bind_import_command(commands::CommandRegistry& registry) {
  registry.bind("pipelines_import_open",
                {{commands::state_param<Pipelines>("state")}, [](commands::CommandInput& input) -> commands::Answer {
                   platform::AppHandle* app = input.app();
                   AskOpenPath ask = [app]() -> std::optional<std::filesystem::path> {
                     platform::OpenDialogOptions options{"Import pipeline", "Vantrel pipeline", {"json"}};
                     return platform::wait_for_dialog(app, [options](platform::FileDialogs& dialogs,
                                                                     platform::DialogAnswer done) {
                       dialogs.open(options, std::move(done));
                     });
                   };
                   auto imported = import_pipeline_from_file(input.state<Pipelines>(0), ask);
                   if (!imported) return std::unexpected(imported.error());
                   // A cancelled dialog answers with JSON null. Otherwise the text is JSON already
                   // and goes out raw, not quoted as a string.
                   if (!*imported) return Json();
                   return RawJson{std::move(**imported)};
                 }});
}

}  // namespace vantrel
