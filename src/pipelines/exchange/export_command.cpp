/*
 * Gathers what one stored pipeline needs for its file, builds that file and writes it where the
 * user chooses. The bound command hands the caller's pairs and a dialog callback to
 * export_pipeline_to_file, which reads and builds first, then resets the chosen settings, and asks
 * for a path only once the text is ready. Failures come back as error text and a cancelled dialog
 * as an empty success, so the two stay distinct. The slot and label writers stand apart from that
 * path and append to a string the caller owns.
 */
#include "pipelines/exchange/export_command.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "base/files.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "commands/dispatcher.hpp"
#include "pipelines/auth/web_credentials.hpp"
#include "pipelines/pipelines.hpp"
#include "platform/file_dialogs.hpp"

namespace vantrel {
namespace {

// Only the plain space, alphabetic characters and the three number categories stay; tabs, dots,
// slashes and underscores don't. "½" stays because it counts as an other number.
bool keeps_in_file_name(char32_t c) {
  if (c == U' ' || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Unticked settings go back to their kind's default, or the empty text.
void clear_settings(PipelineFile& file, const nodes::NodeCatalogue& catalogue, const std::vector<SettingPair>& clear) {
  for (const auto& pair : clear) {
    auto node = std::find_if(file.nodes.begin(), file.nodes.end(), [&](const Node& n) { return n.id == pair.node; });
    // A pair whose node or key isn't in the built file is skipped, so a stale choice neither fails
    // the export nor adds a setting.
    if (node == file.nodes.end() || !node->config.is_object() || !node->config.contains(pair.key)) continue;
    Json value = "";
    if (const auto* kind = catalogue.find(node->type_id); kind && kind->default_config.is_object()) {
      if (auto d = kind->default_config.find(pair.key); d != kind->default_config.end()) value = *d;
    }
    node->config[pair.key] = std::move(value);
  }
}

// The reason alone from the file writer's "can't <do> <path>: <reason>".
std::string reason_of(const std::string& error) {
  // Searches from the end, because the path itself may contain ": ". With "can't write /a: b: disk
  // full" the result is "disk full"; text without the separator is returned whole.
  auto at = error.rfind(": ");
  return at == std::string::npos ? error : error.substr(at + 2);
}

}  // namespace

std::expected<std::vector<SettingPair>, std::string> read_setting_pairs(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<SettingPair> pairs;
  for (const auto& item : value) {
    // The size is checked before item[0] and item[1] are read. One malformed pair fails the whole
    // record, while an empty array gives an empty list.
    if (!item.is_array() || item.size() != 2) return std::unexpected(invalid_type(item, "a tuple of size 2"));
    auto node = json_text(item[0]);
    if (!node) return std::unexpected(node.error());
    auto key = json_text(item[1]);
    if (!key) return std::unexpected(key.error());
    pairs.push_back({std::move(*node), std::move(*key)});
  }
  return pairs;
}

std::expected<PipelineExport, std::string> export_pipeline_of(const Pipelines& state, std::string_view workflow_id) {
  std::optional<Workflow> workflow;
  {
    // The access lasts only for this block: list_web_credentials below is given the store itself,
    // not this open database. The workflow is moved out so that it outlives the block.
    auto access = state.store->access();
    if (!access) return std::unexpected(access.error());
    auto read = get_workflow(access->db(), workflow_id);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::unexpected(kPipelineGone);
    workflow = std::move(**read);
  }
  // Without the credentials every web slot just has no origin.
  std::vector<WebCredential> credentials;
  if (auto listed = list_web_credentials(*state.store)) credentials = std::move(*listed);
  ExportSources from{*state.engine.catalogue, nullptr, std::nullopt, kExportProgramVersion, {}, {}};
  {
    auto access = state.store->access();
    if (!access) return std::unexpected(access.error());
    auto feeds = list_feeds(access->db());
    if (!feeds) return std::unexpected(feeds.error());
    auto tags = list_feed_tags(access->db());
    if (!tags) return std::unexpected(tags.error());
    from.feeds = std::move(*feeds);
    from.tags = std::move(*tags);
  }
  // Holds the credentials by reference, so `from` must not outlive this function;
  // build_pipeline_file runs before the list goes away.
  from.credential_origin = [&credentials](std::string_view id) -> std::optional<std::string> {
    for (const auto& c : credentials) {
      if (c.id == id) return c.origin;
    }
    return std::nullopt;
  };
  // HOME that is unset or isn't valid UTF-8 leaves `home` empty instead of failing the export.
  if (const char* home = std::getenv("HOME"); home && is_valid_utf8(home)) from.home = home;
  return build_pipeline_file(*workflow, from);
}

void write_slots(std::string& out, const std::vector<Slot>& slots) {
  OrderedJson list = OrderedJson::array();
  for (const auto& slot : slots) list.push_back(slot_json(slot));
  // Appends only the member, without a comma or braces, so the caller has to place those. No slots
  // gives an empty array, not a missing member.
  out += "\"slots\":";
  out += write_json(list);
}

void write_feed_labels(std::string& out, const std::map<std::string, NodeLabels>& labels) {
  OrderedJson map = OrderedJson::object();
  // The map is walked in node id order, so the same labels give the same text each time.
  for (const auto& [node, entry] : labels) map[node] = node_labels_json(entry);
  out += "\"feedLabels\":";
  out += write_json(map);
}

std::string suggested_file_name(std::string_view pipeline_name) {
  // Works on whole scalars rather than bytes, so a multi-byte letter is kept or replaced as one
  // unit.
  std::u32string safe = utf8_scalars(pipeline_name);
  for (auto& c : safe) {
    if (!keeps_in_file_name(c)) c = U'-';
  }
  // Trimming comes after the replacement, so only an empty or all-space name falls back to
  // "pipeline": " My/Pipe " gives "My-Pipe", while "///" gives "---".
  std::string name(trim_unicode_space(scalars_utf8(safe)));
  if (name.empty()) name = "pipeline";
  return name + ".vantrel-pipeline.json";
}

std::expected<std::optional<std::string>, std::string> export_pipeline_to_file(const Pipelines& state,
                                                                               std::string_view workflow_id,
                                                                               const std::vector<SettingPair>& clear,
                                                                               const AskSavePath& ask) {
  auto exported = export_pipeline_of(state, workflow_id);
  if (!exported) return std::unexpected(exported.error());
  clear_settings(exported->file, *state.engine.catalogue, clear);
  const std::string text = pipeline_file_text(exported->file);
  auto path = ask(suggested_file_name(exported->file.name));
  // Cancelling is a success with no path; nothing has been written by then.
  if (!path) return std::optional<std::string>();
  // A temporary beside the target, renamed over it: a failed write leaves the old file whole.
  if (auto written = write_file_atomic(*path, text); !written) {
    return std::unexpected(fmt::format("Couldn't save {}: {}", path->string(), reason_of(written.error())));
  }
  return std::optional<std::string>(path->string());
}

void bind_export_commands(commands::CommandRegistry& registry) {
  registry.read_record<std::vector<SettingPair>>("setting pairs", read_setting_pairs);
  registry.bind("pipelines_export_save",
                {{commands::state_param<Pipelines>("state")}, [](commands::CommandInput& input) -> commands::Answer {
                   platform::AppHandle* app = input.app();
                   AskSavePath ask = [app](const std::string& name) -> std::optional<std::filesystem::path> {
                     platform::SaveDialogOptions options{"Export pipeline", name, "Vantrel pipeline", "json"};
                     // The options are captured by value, so the callback carries its own copy to
                     // wherever the dialog runs.
                     return platform::wait_for_dialog(app, [options](platform::FileDialogs& dialogs, platform::DialogAnswer done) {
                       dialogs.save(options, std::move(done));
                     });
                   };
                   auto saved = export_pipeline_to_file(input.state<Pipelines>(0), input.text(0),
                                                        *input.record<std::vector<SettingPair>>(1), ask);
                   if (!saved) return std::unexpected(saved.error());
                   // The caller gets the saved path as a string, or null after a cancel.
                   return *saved ? Json(**saved) : Json();
                 }});
}

}  // namespace vantrel
