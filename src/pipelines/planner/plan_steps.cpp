/*
 * Shapes one planned step at a time: it filters suggested settings against the step's schema and
 * the user's request, repairs placeholders, and puts account boxes above the step. Most functions
 * edit the step's config in place and report a count or a warning, while PlanBuild carries what
 * earlier steps left behind. Steps must come in plan order, because the push chain, the known
 * fields and the reused account boxes all depend on what went before. A value that names something
 * the request never said, such as an address or repository, is dropped or cleared rather than
 * kept.
 */
#include "pipelines/planner/plan_steps.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/engine/checks.hpp"
#include "pipelines/kinds/settings_validation.hpp"
#include "pipelines/nodes/github/github_client.hpp"
#include "pipelines/planner/planner_schema.hpp"
#include "pipelines/planner/planner_text.hpp"

namespace vantrel::planner {
namespace {

// Compared with the whole trimmed, lower-cased value, so entries must be lower case: "Text" is
// refused, while "text me" passes.
constexpr std::string_view kPlaceholderWords[] = {"n/a", "url", "...", "text", "none", "null", "string", "example"};
// Matched against the head of a placeholder name, so "commits" also covers "commits[0].title". The
// comparison is case-sensitive.
constexpr std::string_view kPushFields[] = {
    "repo",    "link",     "more",       "text",      "task",       "files",       "title",
    "branch",  "pushes",   "forced",     "pushers",   "commits",    "leftOut",     "service",
    "unlinked", "pushCount", "firstCheck", "compareUrl", "commitWords", "commitCount", "compareError"};
// Replaces a comment's text only after a summarize step has run in the chain, since {{summary}}
// has no source before that.
constexpr char kSummaryText[] = "{{summary}}\n\nSummarized locally by Vantrel from {{commitWords}} · {{compareUrl}}";

// Returns a reference into the kind's own schema, valid as long as the kind is. A missing or
// malformed "properties" gives a shared empty object, so callers can search and loop without
// checking first.
const Json& planned_properties(const nodes::NodeSpec& kind) {
  static const Json kEmpty = Json::object();
  if (!kind.config_schema.is_object()) return kEmpty;
  auto found = kind.config_schema.find("properties");
  return found != kind.config_schema.end() && found->is_object() ? *found : kEmpty;
}

std::string text_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A pattern match can take in the punctuation that closes a sentence. The loop removes a run of
// it, so "abc.)," becomes "abc".
std::string strip_trailing(std::string_view text) {
  while (!text.empty() && std::string_view(",.)").find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return std::string(text);
}

// Serializes the candidate first, so addresses inside arrays and nested values are found too. Both
// sides must be lower case: the candidate is lowered here, the request by the caller. An address
// counts as the user's own if it appears anywhere in the request, even as part of a longer one.
bool invented_address(const Json& candidate, std::string_view lower_request) {
  const std::string written = ascii_lower(write_json(candidate));
  for (auto pattern : {PlannerPattern::email_address, PlannerPattern::web_address}) {
    for (const auto& match : pattern_matches(pattern, written)) {
      const std::string found = strip_trailing(std::string_view(written).substr(match.start, match.end - match.start));
      if (!found.empty() && !contains(lower_request, found)) return true;
    }
  }
  return false;
}

// The candidate a suggested value gives: none when it is rejected.
enum class Verdict { take, reject, ignore };
// Null means no suggestion and gives ignore, which the caller doesn't count. Arrays keep only
// their non-blank strings, so ["a", " ", 3] becomes ["a"], and an array left empty is rejected.
// Numbers, booleans and objects pass through unchanged, because the schema check in
// accept_suggested_settings judges them.
Verdict candidate_of(const Json& value, Json& candidate) {
  if (value.is_null()) return Verdict::ignore;
  if (value.is_array()) {
    candidate = Json::array();
    for (const auto& element : value) {
      if (element.is_string() && !trim_unicode_space(element.get_ref<const std::string&>()).empty()) {
        candidate.push_back(element);
      }
    }
    return candidate.empty() ? Verdict::reject : Verdict::take;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const std::string_view trimmed = trim_unicode_space(text);
    // The limit is measured on the untrimmed text, so surrounding spaces count towards the 500.
    if (trimmed.empty() || more_scalars_than(text, 500)) return Verdict::reject;
    const std::string lower = ascii_lower(trimmed);
    for (std::string_view word : kPlaceholderWords) {
      if (lower == word) return Verdict::reject;
    }
    candidate = std::string(trimmed);
    return Verdict::take;
  }
  candidate = value;
  return Verdict::take;
}

// Catches a suggestion that only repeats the setting's own help text: with the description "Such
// as Weekly report", the value "weekly report" is a copy unless the request says it too. Enum
// values are exempt because help text normally names them, values of one or two characters because
// they match by chance, and templates because their placeholders are meant to be reused.
bool copies_example(const Json& property, const std::string& candidate, std::string_view lower_request) {
  if (property.contains("enum") || scalar_count(candidate) <= 2 || contains(candidate, "{{")) return false;
  const std::string joined = ascii_lower(text_of(property, "description") + " " + text_of(property, "placeholder"));
  const std::string lower = ascii_lower(candidate);
  return contains(joined, lower) && !contains(lower_request, lower);
}

// The pointer refers into the vector, so it holds only while that vector is unchanged.
const nodes::FieldDoc* field_named(const std::vector<nodes::FieldDoc>& fields, std::string_view name) {
  for (const auto& field : fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

// The readable form of a raw time field, else a readable span starting at it.
const nodes::FieldDoc* readable_of(const std::vector<nodes::FieldDoc>& fields, std::string_view raw) {
  for (const auto& field : fields) {
    if (field.derived_from && field.derived_from->kind == nodes::DerivedTimeKind::easy &&
        field.derived_from->from == raw) {
      return &field;
    }
  }
  // A separate second pass, so that an easy form wins even when a span is listed before it.
  for (const auto& field : fields) {
    if (field.derived_from && field.derived_from->kind == nodes::DerivedTimeKind::span &&
        field.derived_from->from == raw) {
      return &field;
    }
  }
  return nullptr;
}

// A setting with "time" among its x-fields takes raw times, so readable_time_fields leaves it
// alone.
bool lists_time_field(const Json& property) {
  if (!property.is_object()) return false;
  auto fields = property.find("x-fields");
  return fields != property.end() && fields->is_array() &&
         std::find(fields->begin(), fields->end(), Json("time")) != fields->end();
}

// Swaps each raw time placeholder for its readable field. Names starting with "trigger." are
// looked up in the trigger's fields, the others in those of the step before. A placeholder with no
// known source, of another kind or without a readable form stays as written.
std::string replace_raw_times(std::string_view text, const std::optional<HandedOn>& before,
                              const std::optional<HandedOn>& trigger) {
  std::string out;
  std::size_t copied = 0;
  for (const auto& match : pattern_matches(PlannerPattern::field, text)) {
    // Copies the text up to and including the placeholder, so every continue below keeps it. When
    // a readable field exists, the placeholder is cut off again: for "Due {{start}}" the output
    // shrinks from 13 characters to 4 before the new name is added.
    out.append(text.substr(copied, match.end - copied));
    copied = match.end;
    const bool from_trigger = match.group.starts_with("trigger.");
    const std::optional<HandedOn>& source = from_trigger ? trigger : before;
    if (!source || !source->fields) continue;
    // 8 is the length of "trigger.", which the field lists don't carry in their names.
    const std::string_view name = from_trigger ? std::string_view(match.group).substr(8) : match.group;
    const nodes::FieldDoc* raw = field_named(*source->fields, name);
    if (!raw || raw->kind != nodes::FieldKind::time) continue;
    const nodes::FieldDoc* readable = readable_of(*source->fields, name);
    if (!readable) continue;
    out.resize(out.size() - (match.end - match.start));
    out += "{{" + std::string(from_trigger ? "trigger." : "") + readable->name + "}}";
  }
  out.append(text.substr(copied));
  return out;
}

bool is_trigger_name(std::string_view name) { return trim_unicode_space(name).starts_with("trigger."); }

// Cuts at the first dot or bracket: in "commits[0].title" the bracket at 7 comes before the dot at
// 10, giving "commits". With neither, both searches return npos and the whole name comes back.
std::string_view head_of(std::string_view name) {
  return name.substr(0, std::min(name.find('.'), name.find('[')));
}

}  // namespace

// The catalogue and the existing nodes are held by reference and must outlive the build. The
// request is copied and lowered once, for the checks that compare against it.
PlanBuild::PlanBuild(const nodes::NodeCatalogue& catalogue_in, const std::vector<Node>& existing_in,
                     std::string_view request_in)
    : catalogue(catalogue_in), existing(existing_in), request(request_in), lower_request(ascii_lower(request_in)) {}

// The service lookup answers for comment actions as well as status moves, so the comment actions
// have to be excluded here.
bool is_status_move(std::string_view type_id) {
  return comment_action_for_service(type_id) && !is_comment_action(type_id);
}

// The "emailList" format counts as user chosen and is never offered to the planner.
// choose_email_list uses this test to fill such a setting by list name instead.
bool has_email_list_setting(const nodes::NodeSpec& kind) {
  for (const auto& [key, property] : planned_properties(kind).items()) {
    if (text_of(property, "format") == "emailList") return true;
  }
  return false;
}

// Takes each suggested value through the same gates: it must be offered, be a usable value, not
// copy the help text, pass the schema and hold no address the request lacks. The result counts the
// values that failed; keys that weren't offered and null values are skipped uncounted. Settings
// already in config stay unless a value for the same key passes.
std::size_t accept_suggested_settings(const nodes::NodeSpec& kind, const Json& answer, Json& config,
                                      std::string_view lower_request) {
  if (!answer.is_object()) return 0;
  if (!config.is_object()) config = Json::object();
  const auto offered = planner_settings_schema(kind);
  const Json& properties = planned_properties(kind);
  std::size_t count = 0;
  for (const auto& [key, value] : answer.items()) {
    if (std::none_of(offered.begin(), offered.end(), [&](const auto& entry) { return entry.first == key; })) continue;
    Json candidate;
    const Verdict verdict = candidate_of(value, candidate);
    if (verdict == Verdict::ignore) continue;
    bool fits = verdict == Verdict::take;
    auto property = properties.find(key);
    if (fits && property == properties.end()) fits = false;
    if (fits && candidate.is_string() && copies_example(*property, candidate.get_ref<const std::string&>(), lower_request)) {
      fits = false;
    }
    if (fits) {
      // Builds a schema with just this property, so the result speaks for this value alone and not
      // for required settings that are still missing.
      const Json schema{{"type", "object"}, {"properties", {{key, *property}}}};
      fits = validate_settings(schema, Json{{key, candidate}}).empty();
    }
    if (fits && invented_address(candidate, lower_request)) fits = false;
    if (fits) {
      config[key] = std::move(candidate);
    } else if (value != Json("")) {
      // An empty string means the setting was left blank, so it isn't counted as a misfit. A
      // string of spaces or an empty array is.
      ++count;
    }
  }
  return count;
}

// Points an email step at a saved list. The name comes from "sendToList", or from "to" when that
// exactly matches a list name apart from letter case. The request must also mention the name;
// otherwise config stays untouched.
void choose_email_list(const nodes::NodeSpec& kind, const Json& answer, Json& config, std::string_view lower_request,
                       const std::vector<PlannerEmailList>& lists) {
  if (!answer.is_object() || answer.empty() || !has_email_list_setting(kind)) return;
  const auto named_list = [&](std::string_view name) -> const PlannerEmailList* {
    const std::string lower = ascii_lower(name);
    for (const auto& list : lists) {
      if (ascii_lower(list.name) == lower) return &list;
    }
    return nullptr;
  };
  std::string wanted(trim_unicode_space(text_of(answer, "sendToList")));
  if (wanted.empty()) {
    const std::string to(trim_unicode_space(text_of(answer, "to")));
    if (to.empty() || !named_list(to)) return;
    wanted = to;
  }
  if (!contains(lower_request, ascii_lower(wanted))) return;
  const PlannerEmailList* list = named_list(wanted);
  // A name from "sendToList" hasn't been checked against the saved lists yet, so it can still be
  // unknown here.
  if (!list) return;
  if (!config.is_object()) config = Json::object();
  config["sendTo"] = "list";
  config["list"] = list->id;
  config["listName"] = list->name;
  const std::string to(trim_unicode_space(text_of(config, "to")));
  // "to" may hold the list's name from an earlier suggestion. That is no address, so it is emptied
  // once the list itself is set.
  if (config.contains("to") && config["to"].is_string() && ascii_lower(to) == ascii_lower(list->name)) config["to"] = "";
}

// When the request gives neither a clock time nor a time word, any suggested time was made up, so
// the kind's default replaces it. "at" becomes null if the kind has no default.
void keep_daily_time(const nodes::NodeSpec& kind, Json& config, std::string_view lower_request) {
  if (kind.type_id != "local.schedule.daily") return;
  if (pattern_finds(PlannerPattern::time_of_day, lower_request) || contains_whole_word(lower_request, kTimeWords)) {
    return;
  }
  if (!config.is_object()) config = Json::object();
  config["at"] = kind.default_config.is_object() ? kind.default_config.value("at", Json()) : Json();
}

// Overwrites whatever config held, so a planned status move starts out asking for confirmation and
// moving only forward.
void status_move_defaults(const nodes::NodeSpec& kind, Json& config) {
  if (!is_status_move(kind.type_id)) return;
  if (!config.is_object()) config = Json::object();
  config["confirm"] = true;
  config["onlyForward"] = true;
}

std::string did_not_fit_warning(std::string_view title, std::size_t count) {
  return fmt::format("{}: {} suggested setting{} didn't fit and {} left for you.", title, count,
                     count == 1 ? "" : "s", count == 1 ? "is" : "are");
}

// Follows the steps after a GitHub push trigger. The trigger opens the chain; AI, logic and
// approval steps keep it open, and the first step of another kind is still adjusted and then
// closes it. Cleared settings are added to count and task-link sentences to notes, both owned by
// the caller.
void push_chain_step(const nodes::NodeSpec& kind, Json& config, PlanBuild& build, std::size_t& count,
                     std::vector<std::string>& notes) {
  if (kind.type_id != "github.trigger.new_push" && !build.chain.active) return;
  if (!config.is_object()) config = Json::object();
  if (kind.type_id == "github.trigger.new_push") {
    const std::string repo(trim_unicode_space(text_of(config, "repo")));
    // The repository stays only if it has a valid name and the request mentions it, ignoring case.
    // Otherwise the user has to fill it in.
    if (!repo.empty() &&
        (!nodes::github_repo_name(repo) || !contains(build.lower_request, ascii_lower(repo)))) {
      config["repo"] = "";
      ++count;
    }
    if (!text_of(config, "taskLinks").empty() && !contains_whole_word(build.lower_request, kLinkWords)) {
      config["taskLinks"] = "";
      ++count;
    }
    // Set after the clearing above, so routing holds only task links that were kept. It replaces
    // any earlier chain and resets summarized. The return skips the test at the end, which would
    // close the chain at once.
    build.chain = PushChain{true, text_of(config, "taskLinks"), false};
    return;
  }
  if (!build.chain.active) return;
  if (kind.type_id == "ai.summarize") {
    const Json defaults = kind.default_config.is_object() ? kind.default_config.value("length", Json()) : Json();
    // Changes the length only when it equals the kind's default, or when both are absent; a
    // different length was chosen on purpose and stays.
    if (config.value("length", Json()) == defaults) config["length"] = "progress";
  } else if (auto link = comment_action_for_service(kind.type_id)) {
    config["confirm"] = true;
    const std::string setting(link->setting);
    const std::string task(trim_unicode_space(text_of(config, setting)));
    if (!task.empty()) {
      std::string rest;
      std::size_t copied = 0;
      // Collects the text outside the placeholders. If that is blank, the setting names no
      // particular task and is cleared: "{{gid}} {{id}}" goes, while "ABC-{{number}}" stays. A
      // lone "{{gid}}" is cleared without being counted.
      for (const auto& match : pattern_matches(PlannerPattern::field, task)) {
        rest.append(task.substr(copied, match.start - copied));
        copied = match.end;
      }
      rest.append(task.substr(copied));
      if (trim_unicode_space(rest).empty()) {
        config[setting] = "";
        if (task != "{{gid}}") ++count;
      }
    }
    if (is_comment_action(kind.type_id)) {
      // One placeholder that neither the push nor an earlier step provides clears the whole
      // comment text. The break keeps that to a single count however many there are.
      for (const auto& name : placeholder_fields(text_of(config, "text"))) {
        const std::string head(head_of(name));
        const bool push_field = std::find(std::begin(kPushFields), std::end(kPushFields), head) != std::end(kPushFields);
        if (!push_field && !build.fields_so_far.contains(head)) {
          config["text"] = "";
          ++count;
          break;
        }
      }
      const std::string typed = text_of(config, "text");
      const std::string_view text = trim_unicode_space(typed);
      // Runs after the clearing above, so a text just emptied there is filled again when a summary
      // exists. Wording of the planner's own is kept.
      if (build.chain.summarized && (text == "{{summary}}" || text.empty())) config["text"] = kSummaryText;
    }
    // Comes last in this branch so that the task setting has already been cleared where needed.
    if (auto sentence = task_link_actions(kind.type_id, config, build.chain.routing)) {
      notes.push_back(capitalize_first(*sentence));
    }
  }
  // Set after the step's own handling, so only later steps see that a summary exists.
  if (kind.type_id == "ai.summarize") build.chain.summarized = true;
  if (kind.kind != NodeKind::ai && kind.kind != NodeKind::logic && kind.kind != NodeKind::approval) {
    build.chain.active = false;
  }
}

// Rewrites raw time placeholders in an action's text settings into readable ones. Scripts, web
// requests and MCP tools are left out and keep the raw values, as do settings that list "time" in
// their x-fields.
void readable_time_fields(const nodes::NodeSpec& kind, Json& config, const std::optional<HandedOn>& before,
                          const std::optional<HandedOn>& trigger) {
  if (kind.kind != NodeKind::action || kind.type_id == "custom.script" || kind.type_id == "web.http.request" ||
      kind.type_id == "mcp.tool" || !config.is_object()) {
    return;
  }
  const Json& properties = planned_properties(kind);
  // Pairs each field list with the prefix its placeholders carry. The pointers refer into before
  // and trigger, which stay unchanged during the loop.
  std::vector<std::pair<const std::vector<nodes::FieldDoc>*, std::string_view>> sources;
  if (before && before->fields) sources.emplace_back(&*before->fields, "");
  if (trigger && trigger->fields) sources.emplace_back(&*trigger->fields, "trigger.");
  for (auto& [key, value] : config.items()) {
    if (!value.is_string()) continue;
    if (auto property = properties.find(key); property != properties.end() && lists_time_field(*property)) continue;
    std::string text = value.get<std::string>();
    // Spans go first: a start and end pair becomes one field. If replace_raw_times ran earlier, it
    // could rewrite the start and the pair would no longer be recognized.
    for (const auto& [fields, prefix] : sources) {
      for (const auto& field : *fields) {
        if (!field.derived_from || field.derived_from->kind != nodes::DerivedTimeKind::span) continue;
        text = replace_time_span(text, prefix, field.derived_from->from, field.derived_from->to,
                                 "{{" + std::string(prefix) + field.name + "}}");
      }
    }
    text = replace_raw_times(text, before, trigger);
    if (text != value.get_ref<const std::string&>()) value = std::move(text);
  }
}

// Wires a step to the one directly before it, and does nothing for a first step. After
// ai.extract_task, only blank title and due settings are filled, so existing values win.
void task_and_reply_defaults(const nodes::NodeSpec& kind, const nodes::NodeSpec* previous, Json& config) {
  if (!previous) return;
  if (!config.is_object()) config = Json::object();
  const auto filled = [&](std::string_view key) { return !trim_unicode_space(text_of(config, key)).empty(); };
  if (previous->type_id == "ai.extract_task") {
    std::string_view title;
    if (kind.type_id == "todo.action.create_task" || kind.type_id == "trello.action.create_card" ||
        kind.type_id == "todoist.action.create_task") {
      title = "title";
    } else if (kind.type_id == "asana.action.create_task") {
      // Asana calls a task's title "name"; the other three services here use "title".
      title = "name";
    }
    if (!title.empty()) {
      if (!filled(title)) config[std::string(title)] = "{{title}}";
      if (!filled("due")) config["due"] = "{{dueDate}}";
    }
  }
  if (kind.type_id.ends_with(".action.reply") && previous->type_id == "ai.draft_reply") {
    const std::string key = config.contains("body") ? "body" : "text";
    // A reply text without the drafted reply is replaced as a whole, while one that wraps it, such
    // as "Hello, {{reply}}", is kept.
    if (!contains(text_of(config, key), "{{reply}}")) config[key] = "{{reply}}";
  }
}

// Shortens a text that dumps all the fields: with 8 or more placeholders it is cut after the
// third, while 7 pass unchanged. Gives a single warning however many settings were cut.
std::optional<std::string> cut_long_field_lists(const nodes::NodeSpec& kind, Json& config) {
  if (!config.is_object()) return std::nullopt;
  bool cut = false;
  for (auto& [key, value] : config.items()) {
    if (!value.is_string()) continue;
    const std::string& text = value.get_ref<const std::string&>();
    const auto matches = pattern_matches(PlannerPattern::field, text);
    if (matches.size() < 8) continue;
    // Index 2 is the third placeholder and has to agree with the 3 in the warning below.
    std::string kept = text.substr(0, matches[2].end);
    const std::string_view trimmed = trim_unicode_space(kept);
    // Drops trailing space but keeps leading space: the offset of the trimmed view plus its length
    // is where the text should end.
    kept.resize(static_cast<std::size_t>(trimmed.data() - kept.data()) + trimmed.size());
    value = std::move(kept);
    cut = true;
  }
  if (!cut) return std::nullopt;
  return fmt::format("{}: a text listed every field; it keeps the first {}.", kind.name, 3);
}

// Empties settings whose placeholders nothing earlier provides and names those fields in one
// warning. A name counts as known unless a rule below shows otherwise. The rules run in order and
// the first that applies decides.
std::optional<std::string> clear_unknown_fields(const nodes::NodeSpec& kind, Json& config, const PlanBuild& build) {
  std::vector<std::string> used;
  for (auto& name : placeholder_fields(write_json(config))) {
    // Fields the step provides itself need no earlier source.
    if (field_named(kind.own_fields, name)) continue;
    if (std::find(used.begin(), used.end(), name) == used.end()) used.push_back(std::move(name));
  }
  const Json& properties = planned_properties(kind);
  const auto& step_only = step_only_fields(build.catalogue);
  std::vector<std::string> unknown;
  for (const auto& name : used) {
    bool known = true;
    if (is_trigger_name(name)) {
      const std::string_view rest = trim_unicode_space(name).substr(8);
      // Without any trigger the name is unknown. A trigger that doesn't list its fields gets the
      // benefit of the doubt.
      known = build.trigger &&
              (!build.trigger->fields || has_field_named(*build.trigger->fields, build.trigger->more, rest));
    } else if (properties.contains("sendTo") && (name == "recipient" || name.starts_with("recipient."))) {
      // A step with a "sendTo" setting supplies the recipient itself.
      known = true;
    } else if (step_only.contains(name) && !build.fields_so_far.contains(name)) {
      known = false;
    } else if (build.previous_kind && build.previous_kind->kind == NodeKind::trigger && kind.kind != NodeKind::trigger &&
               build.before && build.before->fields) {
      // Right after a trigger with a known field list, that list is the whole supply, so names can
      // be checked strictly.
      known = has_field_named(*build.before->fields, build.before->more, name);
    }
    if (!known) unknown.push_back(name);
  }
  if (unknown.empty()) return std::nullopt;
  std::sort(unknown.begin(), unknown.end());
  std::string written;
  for (const auto& name : unknown) {
    if (!written.empty()) written += ", ";
    written += "{{" + name + "}}";
  }
  // Clears the whole text rather than just the placeholder, since the words around it would make
  // no sense alone.
  for (auto& [key, value] : config.items()) {
    if (!value.is_string()) continue;
    const auto names = placeholder_fields(value.get_ref<const std::string&>());
    if (std::any_of(names.begin(), names.end(), [&](const std::string& n) {
          return std::find(unknown.begin(), unknown.end(), n) != unknown.end();
        })) {
      value = "";
    }
  }
  return fmt::format("{} used {}, which no step before it provides; that setting is left for you.", kind.name, written);
}

// Finds the field names that only a step, not a trigger, can provide. The result is cached by the
// catalogue's address, so a catalogue must not change after its first use here. Entries are never
// erased and map nodes don't move, so the returned reference stays valid after the lock is
// released.
const std::set<std::string, std::less<>>& step_only_fields(const nodes::NodeCatalogue& catalogue) {
  static std::mutex mutex;
  static std::map<const nodes::NodeCatalogue*, std::set<std::string, std::less<>>> built;
  std::lock_guard lock(mutex);
  auto found = built.find(&catalogue);
  if (found != built.end()) return found->second;
  std::set<std::string, std::less<>> in_descriptions, trigger_outputs, out;
  for (const auto& kind : catalogue.types) {
    if (kind.kind != NodeKind::trigger) continue;
    for (auto& name : placeholder_fields(kind.description)) in_descriptions.insert(std::move(name));
    for (const auto& field : kind.output_fields) trigger_outputs.insert(field.name);
  }
  for (const auto& kind : catalogue.types) {
    const bool thinking = kind.kind == NodeKind::ai || kind.kind == NodeKind::logic || kind.kind == NodeKind::approval;
    if (!thinking && kind.kind != NodeKind::action) continue;
    // AI, logic and approval outputs are dropped if a trigger's description mentions them as
    // placeholders; action outputs are dropped if a trigger outputs the same name.
    const auto& skip = thinking ? in_descriptions : trigger_outputs;
    for (const auto& field : kind.output_fields) {
      if (!skip.contains(field.name)) out.insert(field.name);
    }
  }
  return built.emplace(&catalogue, std::move(out)).first->second;
}

// Returns the first fitting pair, trying every input for one output before moving to the next.
// Account ports join only each other: for a data link from a text output to inputs [account, any],
// the second is picked. The edge isn't stored; the caller adds it, and no fit gives nullopt.
std::optional<Edge> connect_ports(std::string_view from, const std::vector<nodes::Port>& outputs, std::string_view to,
                                  const std::vector<nodes::Port>& inputs, LinkSort sort) {
  using nodes::PortType;
  for (const auto& out : outputs) {
    for (const auto& in : inputs) {
      const bool fits =
          sort == LinkSort::account
              ? out.data_type == PortType::account && in.data_type == PortType::account
              : out.data_type != PortType::account && in.data_type != PortType::account &&
                    (out.data_type == in.data_type || out.data_type == PortType::any || in.data_type == PortType::any);
      if (fits) return Edge{new_id(), std::string(from), out.id, std::string(to), in.id};
    }
  }
  return std::nullopt;
}

// Makes sure the account a step depends on is on the canvas and links it down to the step, through
// a service or link box where the catalogue has one. Boxes are shared by key, so two steps with
// the same provider use one account. A step with neither provider nor scopes needs none.
void place_account_boxes(const nodes::NodeSpec& kind, std::string_view node_id, std::size_t column, PlanBuild& build) {
  std::string key;
  if (kind.provider) {
    key = *kind.provider;
  } else if (!kind.scopes.empty()) {
    key = kind.category;
  } else {
    return;
  }
  const auto& catalogue = build.catalogue;
  // New boxes share the step's column, so column 2 gives x = 600, and they stack downwards at y 0,
  // 140 and 280.
  const double x = 300.0 * static_cast<double>(column);
  const auto new_box = [&](const nodes::NodeSpec& box_kind, double y) {
    Node node;
    node.id = new_id();
    node.type_id = box_kind.type_id;
    node.kind = box_kind.kind;
    node.config = box_kind.default_config;
    node.position = {x, y};
    return node;
  };
  // An account box already on the canvas is preferred, so the user isn't asked to choose an
  // account again.
  if (!build.account_boxes.contains(key)) {
    for (const auto& node : build.existing) {
      if (node.kind != NodeKind::account) continue;
      const nodes::NodeSpec* spec = catalogue.find(node.type_id);
      if (spec && spec->provider == key) {
        build.account_boxes.emplace(key, node.id);
        break;
      }
    }
  }
  if (!build.account_boxes.contains(key)) {
    const nodes::NodeSpec* provider_kind = nullptr;
    const nodes::NodeSpec* account_kind = nullptr;
    for (const auto& spec : catalogue.types) {
      if (spec.provider != key) continue;
      if (!provider_kind && spec.kind == NodeKind::provider) provider_kind = &spec;
      if (!account_kind && spec.kind == NodeKind::account) account_kind = &spec;
    }
    // Both kinds are needed; with only one in the catalogue no box is made and the step stays
    // unlinked.
    if (provider_kind && account_kind) {
      std::string provider_id;
      for (const auto& node : build.existing) {
        if (node.type_id == provider_kind->type_id) {
          provider_id = node.id;
          break;
        }
      }
      if (provider_id.empty()) {
        Node box = new_box(*provider_kind, 0);
        provider_id = box.id;
        build.nodes.push_back(std::move(box));
      }
      Node account = new_box(*account_kind, 140);
      if (auto link = connect_ports(provider_id, provider_kind->outputs, account.id, account_kind->inputs,
                                    LinkSort::account)) {
        build.edges.push_back(std::move(*link));
      }
      // The id is read here and in the next line, before the move into build.nodes empties the
      // box.
      build.needed.push_back({account.id, account_kind->name, {"Choose which account"}});
      build.account_boxes.emplace(key, account.id);
      build.nodes.push_back(std::move(account));
    }
  }
  auto box = build.account_boxes.find(key);
  const bool takes_account = std::any_of(kind.inputs.begin(), kind.inputs.end(), [](const nodes::Port& port) {
    return port.data_type == nodes::PortType::account;
  });
  // Tested only now, so a step without an account port still gets its account box and the reminder
  // to choose one.
  if (!takes_account || box == build.account_boxes.end()) return;
  const std::string account_id = box->second;
  const nodes::NodeSpec* account_kind = nullptr;
  // The box can be an old one from the canvas or one made during this build, so both lists are
  // searched.
  for (const std::vector<Node>* list : std::array<const std::vector<Node>*, 2>{&build.existing, &build.nodes}) {
    for (const auto& node : *list) {
      if (node.id == account_id) account_kind = catalogue.find(node.type_id);
    }
  }
  static const std::vector<nodes::Port> kNoPorts;
  const auto& account_outputs = account_kind ? account_kind->outputs : kNoPorts;
  const nodes::NodeSpec* service_kind = nullptr;
  for (const auto& spec : catalogue.types) {
    if (spec.kind == NodeKind::service &&
        std::find(spec.suggest_next.begin(), spec.suggest_next.end(), kind.type_id) != spec.suggest_next.end()) {
      service_kind = &spec;
      break;
    }
  }
  // A service that suggests this step sits between the account and the step. Boxes on the canvas
  // are searched before those of this build, and only a new one is linked to the account here.
  if (service_kind) {
    std::string service_id;
    for (const std::vector<Node>* list : std::array<const std::vector<Node>*, 2>{&build.existing, &build.nodes}) {
      for (const auto& node : *list) {
        if (service_id.empty() && node.type_id == service_kind->type_id) service_id = node.id;
      }
    }
    if (service_id.empty()) {
      Node service = new_box(*service_kind, 280);
      service_id = service.id;
      if (auto link = connect_ports(account_id, account_outputs, service.id, service_kind->inputs, LinkSort::account)) {
        build.edges.push_back(std::move(*link));
      }
      build.nodes.push_back(std::move(service));
    }
    if (auto link = connect_ports(service_id, service_kind->outputs, node_id, kind.inputs, LinkSort::account)) {
      build.edges.push_back(std::move(*link));
    }
    return;
  }
  if (kind.links_from) {
    // A plan's own boxes get their "via" links once the plan is whole, but an
    // account box already on the canvas isn't in that graph: link to it here.
    const bool box_is_new = std::any_of(build.nodes.begin(), build.nodes.end(),
                                        [&](const Node& node) { return node.id == account_id; });
    const nodes::NodeSpec* link_kind = catalogue.find(*kind.links_from);
    // An empty output list has to stop here, because the edge below takes the first output without
    // checking.
    if (box_is_new || !link_kind || link_kind->outputs.empty()) return;
    std::string feeder;
    for (const std::vector<Node>* list : std::array<const std::vector<Node>*, 2>{&build.existing, &build.nodes}) {
      for (const auto& node : *list) {
        if (feeder.empty() && node.type_id == link_kind->type_id) feeder = node.id;
      }
    }
    if (feeder.empty()) {
      Node link_box = new_box(*link_kind, 280);
      if (auto link = connect_ports(account_id, account_outputs, link_box.id, link_kind->inputs, LinkSort::account)) {
        build.edges.push_back(std::move(*link));
      }
      feeder = link_box.id;
      build.nodes.push_back(std::move(link_box));
    }
    // The edge names the "via" input directly, so port types aren't compared as they are in
    // connect_ports.
    build.edges.push_back(Edge{new_id(), feeder, link_kind->outputs.front().id, std::string(node_id), "via"});
    return;
  }
  // With no service or link kind in between, the account feeds the step directly.
  if (auto link = connect_ports(account_id, account_outputs, node_id, kind.inputs, LinkSort::account)) {
    build.edges.push_back(std::move(*link));
  }
}

}  // namespace vantrel::planner
