/*
 * Builds the node specs of a service's follow-up triggers: quiet and past-due steps, plus a done
 * step when the config has an id for one. followup_node_specs works out the service's words and
 * limits once, then followup_kind fills a spec per kind: its texts, its settings and its
 * operations. Settings are gathered in a SettingsParts through add_setting, in order, and
 * finish_followup_settings adds the shared ones and turns the result into a schema with defaults.
 * The operations come from a compile-time table indexed by service and kind, and they look the
 * source up again on each call. followup_validate and followup_poll_interval work on settings the
 * user has already filled in.
 */
#include "pipelines/nodes/followup/followup_kinds.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/followup/followup_check.hpp"

namespace vantrel::nodes {
namespace {

// One day. It caps the chosen interval and also a service's own minimum, so the lower bound in
// followup_poll_interval can't rise above the upper one.
constexpr std::uint32_t kLongestPollMinutes = 1440;

// The "Check every" choices: minutes and label.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kFollowupCheckEvery = {{
    {"15", "15 minutes"},
    {"30", "30 minutes"},
    {"60", "1 hour"},
    {"120", "2 hours"},
    {"240", "4 hours"},
    {"720", "12 hours"},
    {"1440", "1 day"},
}};

// The services whose kinds this builder binds; each finds its source here.
constexpr std::array<std::string_view, 6> kFollowupServices = {"jira", "asana", "linear", "notion", "trello", "todoist"};

// Stands in when a service has no source. The step still gets a trigger object, and each check of
// it ends in the same problem instead of a null pointer being handed back.
class UnavailableFollowupTrigger final : public NodeTrigger {
 public:
  std::expected<std::vector<Json>, StepError> check(std::uint64_t) override {
    return std::unexpected(step_problem(kNotAvailableYet));
  }
};

// One set of capture-free operations per service and kind.
template <std::size_t S, FollowupKind K>
struct BoundFollowupOperations {
  // Looked up on each call and not kept, so the operations hold no state. The result can be null,
  // and the callers below each handle that.
  static const FollowupSource* source() { return followup_source(kFollowupServices[S]); }

  static std::expected<StepOutput, StepError> run(RunContext& context, const Json& settings, const Json& input) {
    const FollowupSource* found = source();
    if (found == nullptr) return std::unexpected(step_problem(kNotAvailableYet));
    return followup_test_run(*found, K, context, settings, input);
  }
  static std::unique_ptr<NodeTrigger> make(const Json& settings, const TriggerContext& context) {
    const FollowupSource* found = source();
    if (found == nullptr) return std::make_unique<UnavailableFollowupTrigger>();
    return make_followup_trigger(K, *found, settings, context);
  }
  // With no source the default minimum applies, so an interval can still be worked out for a step
  // whose checks would only report that the service isn't available.
  static std::optional<std::uint64_t> poll(const Json& settings) {
    const FollowupSource* found = source();
    return followup_poll_interval(settings, found ? found->min_poll_minutes() : kDefaultMinPollMinutes);
  }
  static std::optional<std::string> describe(const std::vector<Node>& nodes, std::string_view node_id) {
    const FollowupSource* found = source();
    return describe_followup(K, found ? found->max_open_items() : kDefaultMaxOpenItems, nodes, node_id);
  }
};

// The operations that followup_kind copies into a spec. They are filled by position in
// followup_operations_of, so the order of these fields and of the addresses there must stay the
// same.
struct FollowupKindOperations {
  RunOperation run;
  MakeTriggerOperation make_trigger;
  PollIntervalOperation poll_interval;
  DescribeOperation describe;
};

template <std::size_t S, FollowupKind K>
constexpr FollowupKindOperations followup_operations_of() {
  return {&BoundFollowupOperations<S, K>::run, &BoundFollowupOperations<S, K>::make, &BoundFollowupOperations<S, K>::poll, &BoundFollowupOperations<S, K>::describe};
}

// Expands to one row per service index, with the columns quiet, past due, done.
// followup_operations_for picks the column by the enum's number, so FollowupKind's values must run
// 0, 1, 2 in this order, and a new kind needs a new column and a wider inner array.
template <std::size_t... S>
constexpr auto followup_operations_table(std::index_sequence<S...>) {
  return std::array<std::array<FollowupKindOperations, 3>, sizeof...(S)>{
      {{followup_operations_of<S, FollowupKind::quiet>(), followup_operations_of<S, FollowupKind::pastDue>(),
        followup_operations_of<S, FollowupKind::done>()}...}};
}
// The row count follows kFollowupServices, so a name added there gets its operations with no
// change here. Rows and names share an index, which keeps them matched when the list is reordered.
constexpr auto kFollowupOperations = followup_operations_table(std::make_index_sequence<kFollowupServices.size()>());

// Finds the row by exact name: "linear" is at index 2, so its operations come from row 2. A
// service outside the list gives nullopt, and followup_kind then leaves the spec's operations as
// build_node_spec set them.
std::optional<FollowupKindOperations> followup_operations_for(std::string_view service, FollowupKind kind) {
  for (std::size_t i = 0; i < kFollowupServices.size(); ++i) {
    if (kFollowupServices[i] == service) return kFollowupOperations[i][static_cast<std::size_t>(kind)];
  }
  return std::nullopt;
}

// Each choice is a stored value followed by its label. They are split into two arrays matched by
// position, so enum and enumLabels must always grow together.
Json followup_choice_setting(std::string_view title, std::string_view description,
                    std::initializer_list<std::pair<std::string_view, std::string>> choices) {
  Json values = Json::array();
  Json labels = Json::array();
  for (const auto& [value, label] : choices) {
    values.push_back(value);
    labels.push_back(label);
  }
  return {{"type", "string"},
          {"title", title},
          {"description", description},
          {"enum", std::move(values)},
          {"enumLabels", std::move(labels)}};
}

Json followup_switch_setting(std::string title, std::string description) {
  return {{"type", "boolean"}, {"title", std::move(title)}, {"description", std::move(description)}};
}

// The words of one service, worked out once per build.
struct FollowupWords {
  std::string noun;
  std::string a_noun;
  std::string capital_noun;
  std::string scope_noun;
  std::string a_scope_noun;
  std::string display;
  std::size_t max_open = kDefaultMaxOpenItems;
  std::uint32_t min_poll = kDefaultMinPollMinutes;
};

// The order of the add_setting calls is the order the settings end up in. The kind's target comes
// first, then the service's scope, then onlyMine, then what only this kind has.
SettingsParts followup_kind_settings(FollowupKind kind, const FollowupWords& w, const SettingsParts& scope) {
  SettingsParts parts;
  const std::string& noun = w.noun;
  if (kind == FollowupKind::quiet) {
    add_setting(parts, "target",
                followup_choice_setting("Watch",
                               fmt::format("One {0}: paste its link below. Every open {0}: the ones in the place you "
                                           "choose below.",
                                           noun),
                               {{"scope", "Every open " + noun}, {"one", "One " + noun}}),
                "scope");
    // Needed only while target is "one". The schema's own required list holds just "every", so the
    // need is marked on the property, and followup_validate is what turns down an empty task.
    add_setting(parts, "task",
                {{"type", "string"},
                 {"title", w.capital_noun},
                 {"description", fmt::format("The {}'s link, or its key or ID.", noun)},
                 {"maxLength", 300},
                 {"x-showIf", {{"target", "one"}}},
                 {"x-required", true}},
                "");
    // Ties each scope setting to target "scope", so the place isn't asked for when a single task
    // is watched.
    merge_scope_settings(parts, scope, std::pair<std::string, std::string>("target", "scope"));
  } else {
    // These kinds have no target setting, so a condition on it would have nothing to refer to.
    merge_scope_settings(parts, scope);
  }
  Json only_mine = only_mine_setting(noun);
  // Which tasks are the user's own matters only when a whole scope is watched, so for quiet it
  // follows target like the scope settings do.
  if (kind == FollowupKind::quiet) only_mine["x-showIf"] = {{"target", "scope"}};
  add_setting(parts, "onlyMine", std::move(only_mine), false);
  switch (kind) {
    case FollowupKind::quiet:
      add_setting(parts, "quietFor",
                  followup_choice_setting("No new comment for",
                                 fmt::format("Counted from the last comment, or from when the {} was made if it has "
                                             "none. Vantrel's own comments don't count.",
                                             noun),
                                 {{"24", "1 day"},
                                  {"48", "2 days"},
                                  {"72", "3 days"},
                                  {"120", "5 days"},
                                  {"168", "1 week"},
                                  {"336", "2 weeks"}}),
                  "72");
      add_setting(parts, "onlyAssignee",
                  followup_switch_setting("Only count comments from the assignee",
                                 fmt::format("Off: anyone's comment is an update. On: only comments by someone the "
                                             "{} is assigned to.",
                                             noun)),
                  false);
      break;
    case FollowupKind::pastDue:
      add_setting(parts, "deliver", deliver_setting(noun), "each");
      break;
    case FollowupKind::done:
      add_setting(parts, "deliver", deliver_setting(noun), "each");
      // The description is a plain string and doesn't go through fmt::format, so its double braces
      // stay as written. In deliver_setting, four braces are needed to print two.
      add_setting(parts, "leaveOutCancelled",
                  followup_switch_setting(fmt::format("Leave out cancelled {}s", noun),
                                 "Off: they come too, with {{cancelled}} true. Only some tools mark them."),
                  false);
      break;
  }
  return parts;
}

// Tells the user what a check costs for this kind. finish_followup_settings appends it to the
// description of "every", where the interval is chosen.
std::string every_sentence_of(FollowupKind kind, const FollowupWords& w) {
  switch (kind) {
    case FollowupKind::quiet:
      return fmt::format(
          "Each check reads every watched {}'s latest comment, so a big {} means more calls to {}.", w.noun,
          w.scope_noun, w.display);
    case FollowupKind::pastDue:
      return fmt::format("Each check reads the open {}s in the {} and their due dates.", w.noun, w.scope_noun);
    case FollowupKind::done:
      return fmt::format("Each check reads the {}s in the {} done since the last one.", w.noun, w.scope_noun);
  }
  return {};
}

// The limit in the quiet text is the source's own max_open when there is a source, so the text
// follows a changed limit by itself. The rules told here are promises about how checks behave and
// have to change along with them.
std::string followup_kind_description(FollowupKind kind, const FollowupWords& w) {
  switch (kind) {
    case FollowupKind::quiet:
      return fmt::format(
          "Starts the pipeline when {} has had no new comment for a while, once per quiet stretch: only a new "
          "comment (not Vantrel's own) lets it start again. Watches one {}, or every open one in {} (up to {}). "
          "Done {}s are skipped.",
          w.a_noun, w.noun, w.a_scope_noun, w.max_open, w.noun);
    case FollowupKind::pastDue:
      return fmt::format(
          "Starts the pipeline when the due date of an open {0} in {1} has passed: once per {0} and due date, or "
          "one list on every check. A date with no time is past due from the start of the next day. Vantrel never "
          "changes due dates.",
          w.noun, w.a_scope_noun);
    case FollowupKind::done:
      return fmt::format(
          "Starts the pipeline when {} in {} is done: once per {}, or one list per check. The first check starts "
          "from now; {}s done before aren't reported.",
          w.a_noun, w.a_scope_noun, w.noun, w.noun);
  }
  return {};
}

std::vector<std::string> followup_kind_keywords(FollowupKind kind, const FollowupKindConfig& config) {
  std::vector<std::string> words = {config.service, config.noun};
  switch (kind) {
    case FollowupKind::quiet:
      words.insert(words.end(), {"quiet", "no update", "stale", "nudge", "follow up", "remind", "comment"});
      break;
    case FollowupKind::pastDue:
      words.insert(words.end(), {"overdue", "late", "past due", "deadline", "due date"});
      break;
    case FollowupKind::done:
      words.insert(words.end(), {"done", "completed", "finished", "closed"});
      break;
  }
  return words;
}

// Expects `w` to be made from the same config. The ids are picked per kind, while the service name
// serves as the category and as the key to the operations table, so it must match an entry of
// kFollowupServices exactly to get its operations.
NodeSpec followup_kind(FollowupKind kind, const FollowupKindConfig& config, const FollowupWords& w,
                       const SettingsParts& scope) {
  std::string type_id, name;
  switch (kind) {
    case FollowupKind::quiet:
      type_id = config.quiet_id;
      name = fmt::format("No update for a while ({})", w.display);
      break;
    case FollowupKind::pastDue:
      type_id = config.past_due_id;
      name = fmt::format("Past due ({})", w.display);
      break;
    case FollowupKind::done:
      // The fallback is never used: followup_node_specs builds this kind only when done_id is set.
      type_id = config.done_id.value_or("");
      name = fmt::format("{} done ({})", w.capital_noun, w.display);
      break;
  }
  NodeSpec spec = build_node_spec(std::move(type_id), std::move(name), NodeKind::trigger);
  spec.description = followup_kind_description(kind, w);
  spec.category = config.service;
  spec.icon = "task";
  spec.inputs = {{"account", w.display, PortType::account}};
  spec.outputs = {{"out", "The task", PortType::task}};
  spec.suggest_next = {"local.notify.desktop", "logic.if"};
  spec.keywords = followup_kind_keywords(kind, config);
  spec.poll_cost = config.poll_cost;
  spec.output_fields = followup_output_fields(config.samples, w.noun, w.scope_noun, kind);
  FinishedSettings settings =
      finish_followup_settings(followup_kind_settings(kind, w, scope), w.min_poll, w.noun, every_sentence_of(kind, w));
  spec.config_schema = std::move(settings.schema);
  spec.default_config = std::move(settings.defaults);
  if (auto operations = followup_operations_for(config.service, kind)) {
    spec.run = operations->run;
    spec.make_trigger = operations->make_trigger;
    spec.poll_interval = operations->poll_interval;
    spec.describe = operations->describe;
  }
  // Only quiet has the target and task settings that this validation reads.
  if (kind == FollowupKind::quiet) spec.validate = followup_validate;
  spec.checks_service = true;
  spec.listens = false;
  return spec;
}

}  // namespace

// Adding a key a second time replaces its schema and default and moves it to the end, so `order`
// never lists a key twice through here. With the order a, b, c, adding a again gives b, c, a. A
// later setting therefore wins over a scope setting of the same name.
void add_setting(SettingsParts& parts, std::string_view key, Json schema, Json default_value) {
  const std::string name(key);
  std::erase(parts.order, name);
  parts.order.push_back(name);
  parts.properties[name] = std::move(schema);
  parts.defaults[name] = std::move(default_value);
}

// Copies the scope's settings in their order and leaves `scope` unchanged, so the same one can
// serve several kinds. A key without a schema or default gets null for it.
void merge_scope_settings(SettingsParts& parts, const SettingsParts& scope,
                          const std::optional<std::pair<std::string, std::string>>& condition) {
  for (const std::string& key : scope.order) {
    Json schema = scope.properties.contains(key) ? scope.properties[key] : Json(nullptr);
    if (condition) {
      auto show_if = schema.is_object() ? schema.find("x-showIf") : schema.end();
      // A condition the setting already has is kept, and the new one is added beside it: {"mode":
      // "a"} becomes {"mode": "a", "target": "scope"}. Only a missing or non-object condition is
      // replaced by an empty object, and a null schema turns into an object here.
      if (!schema.is_object() || show_if == schema.end() || !show_if->is_object()) {
        schema["x-showIf"] = Json::object();
      }
      schema["x-showIf"][condition->first] = condition->second;
    }
    Json default_value = scope.defaults.contains(key) ? scope.defaults[key] : Json(nullptr);
    add_setting(parts, key, std::move(schema), std::move(default_value));
  }
}

// Must come last, since "every" and "privateText" are added after the kind's own settings and the
// parts are then moved out. `min_minutes` is the service's shortest interval, and shorter choices
// are left out.
FinishedSettings finish_followup_settings(SettingsParts parts, std::uint32_t min_minutes, std::string_view noun,
                                          std::string_view every_sentence) {
  Json values = Json::array();
  Json labels = Json::array();
  std::string default_every;
  for (const auto& [value, label] : kFollowupCheckEvery) {
    std::uint32_t minutes = 0;
    std::from_chars(value.data(), value.data() + value.size(), minutes);
    if (minutes < min_minutes) continue;
    values.push_back(value);
    labels.push_back(label);
    // The first choice left is the default until "60" turns up and replaces it. With a minimum of
    // 15 or 30 the default is "60"; with 120 the choices start at "120", which stays the default.
    if (default_every.empty() || value == "60") default_every = value;
  }
  // Reached only when the minimum is above a day and no choice is left. followup_poll_interval
  // caps such a minimum at 1440, so this value still gives a one-day interval.
  if (default_every.empty()) default_every = "1440";
  add_setting(parts, "every",
              {{"type", "string"},
               {"title", "Check every"},
               {"description", fmt::format("How often Vantrel looks. {}", every_sentence)},
               {"enum", std::move(values)},
               {"enumLabels", std::move(labels)}},
              default_every);
  add_setting(parts, "privateText",
              followup_switch_setting(fmt::format("Keep {} text out of run history", noun),
                             fmt::format("Run history keeps what each step did, without {} text. Names stay.", noun)),
              false);
  // The order is copied next to the properties, so the sequence built by add_setting doesn't
  // depend on how a JSON object arranges its keys.
  Json schema = {{"type", "object"},
                 {"properties", std::move(parts.properties)},
                 {"required", Json::array({"every"})},
                 {"order", parts.order}};
  return {std::move(schema), std::move(parts.defaults)};
}

Json service_choice_setting(std::string_view service, std::string_view title, std::string_view what,
                            const std::optional<std::string>& after) {
  // Holds one setting key or stays an empty array, never null, so "after" has the same type either
  // way.
  Json after_keys = Json::array();
  if (after) after_keys.push_back(*after);
  return {{"type", "string"},
          {"title", title},
          {"maxLength", 300},
          {"x-choices", {{"source", service}, {"what", what}, {"after", std::move(after_keys)}}}};
}

Json only_mine_setting(std::string_view noun) {
  return followup_switch_setting(fmt::format("Only {}s assigned to me", noun),
                        fmt::format("On: only {}s assigned to this account's own user (one of their assignees, where "
                                    "there are several). Off: everyone's.",
                                    noun));
}

// The value "list" is the one delivers_list looks for, so it can't be renamed here alone.
Json deliver_setting(std::string_view noun) {
  return followup_choice_setting(
      "Start",
      fmt::format("Once per {}: one run each, to comment on it. Once per check: one run with {{{{count}}}}, "
                  "{{{{tasks}}}} and a ready-made {{{{summary}}}} to send.",
                  noun),
      {{"each", fmt::format("Once per {}", noun)}, {"list", "Once per check, with a list"}});
}

// Goes by the first letter's spelling, not its sound, and knows lowercase vowels only: "issue"
// gives "an issue", "task" gives "a task". Nouns in a config should therefore be lowercase.
std::string with_article(std::string_view word) {
  const bool vowel = !word.empty() && std::string_view("aeiou").find(word.front()) != std::string_view::npos;
  return fmt::format("{} {}", vowel ? "an" : "a", word);
}

// Splits by code point and not by byte, so a first letter that takes several bytes in UTF-8 is
// raised whole and not cut in the middle.
std::string capitalized(std::string_view word) {
  const std::u32string scalars = utf8_scalars(word);
  if (scalars.empty()) return std::string(word);
  return unicode_upper(scalars_utf8(scalars.substr(0, 1))) + scalars_utf8(std::u32string_view(scalars).substr(1));
}

NodeSpecs followup_node_specs(const FollowupKindConfig& config, const SettingsParts& scope) {
  FollowupWords w{config.noun,
          with_article(config.noun),
          capitalized(config.noun),
          config.scope_noun,
          with_article(config.scope_noun),
          config.display};
  // The limits are read once here and end up in the descriptions and the "every" choices. The poll
  // operation asks the source again, so it doesn't depend on these copies.
  if (const FollowupSource* source = followup_source(config.service)) {
    w.max_open = source->max_open_items();
    w.min_poll = source->min_poll_minutes();
  }
  NodeSpecs specs;
  specs.push_back(followup_kind(FollowupKind::quiet, config, w, scope));
  specs.push_back(followup_kind(FollowupKind::pastDue, config, w, scope));
  if (config.done_id) specs.push_back(followup_kind(FollowupKind::done, config, w, scope));
  return specs;
}

// An unset `one` means the whole scope is watched and passes. A task of spaces only counts as
// empty, because followup_target trims the text.
std::vector<std::string> followup_validate(const Json& settings) {
  const FollowupTarget target = followup_target(settings);
  if (target.one && target.one->empty()) return {kWatchOneEmpty};
  return {};
}

// Gives milliseconds, or nullopt when "every" is missing, isn't a string or isn't a whole number.
// With a minimum of 15, " 30 " gives 1,800,000, "5" is raised to 15 minutes and gives 900,000, and
// "9999" is cut to a day, 86,400,000.
std::optional<std::uint64_t> followup_poll_interval(const Json& settings, std::uint32_t min_minutes) {
  const Json* every = find_member(settings, "every");
  if (every == nullptr || !every->is_string()) return std::nullopt;
  std::string_view text = trim_unicode_space(every->get_ref<const std::string&>());
  // std::from_chars doesn't take a leading plus, so one is removed here. A second sign, as in
  // "++5" or "+-5", is refused on the next line.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint32_t minutes = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), minutes);
  // Both tests are needed: the error catches text without digits and numbers too big for 32 bits,
  // and the end position catches leftovers such as the m in "30m".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // std::clamp is undefined when its lower bound is above the upper one, which is why the
  // service's minimum is capped first.
  minutes = std::clamp(minutes, std::min(min_minutes, kLongestPollMinutes), kLongestPollMinutes);
  return std::uint64_t{minutes} * 60'000;
}

}  // namespace vantrel::nodes
