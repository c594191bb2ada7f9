/*
 * Describes pipelines as JSON and wraps that JSON in the instructions for a helper that answers
 * the user's questions. pipeline_ask_context covers one pipeline with its console and recent runs,
 * pipelines_ask_context a shortened list of them; both read the store first, let go of it, and
 * then build each pipeline through pipeline_ask_json and step_json. The two prompt functions take
 * the finished context and put it after their rules. Those rules name the JSON keys and console
 * words written here, so a renamed key has to change in both places.
 */
#include "pipelines/commands/ask_context.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/commands/summaries.hpp"
#include "pipelines/engine/checks.hpp"
#include "pipelines/engine/console.hpp"
#include "pipelines/engine/field_flow.hpp"
#include "pipelines/engine/step_graph.hpp"
#include "pipelines/pipelines.hpp"
#include "pipelines/store/run_record.hpp"
#include "pipelines/store/store.hpp"

namespace vantrel {
namespace {

// Both limits count Unicode scalars, not bytes, and leave out the ellipsis added after a cut.
constexpr std::size_t kClipChars = 80;
constexpr std::size_t kCostChars = 240;
// Keys that step_settings leaves out of the description; they are matched exactly, and at the top
// level of the config.
constexpr const char* kHiddenSettings[] = {"code", "privateText", "retries", "logText"};
// Settings that say where a step reads or writes. loop_steps compares a trigger with a later
// action under the same key, so a place stored under another key goes unnoticed.
constexpr const char* kPlaceSettings[] = {"files", "calendar", "database", "project", "board", "folder"};

// Decides both which nodes are described as steps and which catalogue entries are offered.
// Accounts and notes fail it; pipeline_ask_json handles those two before asking.
bool listed_step_kind(NodeKind kind) {
  return kind == NodeKind::trigger || kind == NodeKind::action || kind == NodeKind::ai || kind == NodeKind::logic ||
         kind == NodeKind::approval;
}

// A type the catalogue doesn't know is shown by its raw type id.
std::string kind_title(const nodes::NodeCatalogue& catalogue, const Node& node) {
  const auto* spec = catalogue.find(node.type_id);
  return spec ? spec->name : node.type_id;
}

// A missing text becomes null, while a present but blank one becomes an empty string.
Json clip_or_null(const std::optional<std::string>& text) { return text ? Json(trim_and_clip(*text)) : Json(); }

// Gives null when the config isn't an object, and an empty object when it is one but nothing in it
// is worth showing. Nulls and nested objects are left out.
Json step_settings(const nodes::NodeSpec* spec, const Json& config) {
  if (!config.is_object()) return nullptr;
  // Points into the spec's own schema, so nothing is copied; it stays null when the schema has no
  // usable properties, and the raw keys are then used as names.
  const Json* properties = nullptr;
  if (spec && spec->config_schema.is_object()) {
    auto found = spec->config_schema.find("properties");
    if (found != spec->config_schema.end() && found->is_object()) properties = &*found;
  }
  Json out = Json::object();
  for (const auto& [key, value] : config.items()) {
    if (std::find(std::begin(kHiddenSettings), std::end(kHiddenSettings), key) != std::end(kHiddenSettings)) continue;
    Json shown;
    // Kept even when false or 0, since those are real choices, unlike the blank strings and empty
    // arrays skipped below.
    if (value.is_boolean() || value.is_number()) {
      shown = value;
    } else if (value.is_string()) {
      if (trim_unicode_space(value.get_ref<const std::string&>()).empty()) continue;
      shown = trim_and_clip(value.get_ref<const std::string&>());
    } else if (value.is_array()) {
      if (value.empty()) continue;
      // Just the size is told, not the contents: an array of three becomes "3 items".
      shown = fmt::format("{} items", value.size());
    } else {
      continue;
    }
    std::string name = key;
    if (properties) {
      auto property = properties->find(key);
      if (property != properties->end() && property->is_object()) {
        auto title = property->find("title");
        if (title != property->end() && title->is_string()) name = title->get<std::string>();
      }
    }
    // Two settings whose names clip to the same text share one entry, and the later one replaces
    // the earlier.
    out[trim_and_clip(name)] = std::move(shown);
  }
  return out;
}

// Gives nothing unless the step checks a service and listens has a value; the dereference of
// listens further down relies on that. A listens of false still gives the text, without the part
// about being told at once.
std::optional<std::string> checks_text(const nodes::NodeSpec& spec, const Json& config) {
  if (!spec.checks_service || !spec.listens) return std::nullopt;
  // Stays as it is when the spec has no poll_interval or when that gives no value for this config,
  // so an unfinished trigger is still described.
  std::string interval = "at its interval (not valid yet)";
  if (spec.poll_interval) {
    if (auto ms = spec.poll_interval(config)) interval = "every " + duration_text(*ms);
  }
  std::string live = *spec.listens ? ", and as soon as the service tells Vantrel something happened" : "";
  return "checks the service " + interval + live +
         "; its first check after it's switched on or its settings change only notes where things are and reports "
         "nothing; what happened before it is never reported, only what happens after it starts the pipeline";
}

// A price wins over a quota: poll_cost is looked at when there is no cost. With neither, the step
// gets no "costs" key.
std::optional<std::string> costs_text(const nodes::NodeSpec& spec) {
  if (spec.cost) {
    std::string prices;
    for (const auto& [label, price] : spec.cost->prices) {
      if (!prices.empty()) prices += "; ";
      prices += label + ": " + price;
    }
    // Prices are joined as "label: price; label: price". An empty note would leave a space at the
    // end, which the trim takes off.
    std::string text(trim_unicode_space(fmt::format("billed by {} ({}). {}", spec.cost->billed_by, prices, spec.cost->note)));
    if (more_scalars_than(text, kCostChars)) {
      std::u32string scalars = utf8_scalars(text);
      // Shortens, because the length was checked just above; on a shorter text resize would pad
      // with null characters.
      scalars.resize(kCostChars);
      text = scalars_utf8(scalars) + "…";
    }
    return text;
  }
  if (spec.poll_cost) {
    std::string unit = spec.poll_cost->unit;
    // One check costing 1 "requests" reads as "1 request"; a cost of 5 keeps the plural.
    if (spec.poll_cost->per_check == 1 && unit.ends_with('s')) unit.pop_back();
    return fmt::format("free, but each check uses {} {} of {}'s quota", spec.poll_cost->per_check, unit,
                       spec.poll_cost->service);
  }
  return std::nullopt;
}

// Tells a filled-in place from one left open: missing, null, blank and empty values don't count,
// while a number or boolean does, 0 and false included.
bool counts_as_place(const Json* value) {
  if (!value || value->is_null()) return false;
  if (value->is_string()) return !trim_unicode_space(value->get_ref<const std::string&>()).empty();
  if (value->is_array() || value->is_object()) return !value->empty();
  return true;
}

// The pointer leads into the node's config and is good while that config stays unchanged. A
// missing key and a config that isn't an object both give null.
const Json* setting_of(const Node& node, std::string_view key) {
  if (!node.config.is_object()) return nullptr;
  auto found = node.config.find(key);
  return found == node.config.end() ? nullptr : &*found;
}

// Finds actions that could set the trigger off again, by walking the connections from it. A
// trigger with board "A" and a later action with board "A" under the same account yields that
// action's name; with board "B", or another account, it yields nothing.
std::vector<std::string> loop_steps(const nodes::NodeCatalogue& catalogue, const Workflow& workflow,
                                    const Node& trigger) {
  const auto trigger_account = find_account_node(catalogue, workflow, trigger.id);
  std::vector<std::string> titles;
  // The trigger counts as reached from the start, so a connection leading back to it isn't
  // followed.
  std::set<std::string> reached{trigger.id};
  std::vector<std::string> stack{trigger.id};
  while (!stack.empty()) {
    std::string at = std::move(stack.back());
    stack.pop_back();
    for (const Node* next : next_nodes(workflow, at)) {
      // A node enters the set once, which ends the walk even when the connections form a circle
      // and keeps joined branches from being visited twice.
      if (!reached.insert(next->id).second) continue;
      // Pushed before the tests below, so the walk goes on past logic steps and unknown types to
      // the actions behind them.
      stack.push_back(next->id);
      const auto* spec = catalogue.find(next->type_id);
      if (!spec || spec->kind != NodeKind::action) continue;
      bool matches = false;
      for (const char* place : kPlaceSettings) {
        const Json* watched = setting_of(trigger, place);
        // Without this, a place left blank in both steps would match as equal.
        if (!counts_as_place(watched)) continue;
        const Json* written = setting_of(*next, place);
        // Compares the JSON values whole: a list of two folders doesn't match a list with just one
        // of them.
        if (written && *written == *watched) {
          matches = true;
          break;
        }
      }
      if (!matches) continue;
      if (find_account_node(catalogue, workflow, next->id) != trigger_account) continue;
      // Several steps of the same type give one name, since the names are what the prompt shows.
      if (std::find(titles.begin(), titles.end(), spec->name) == titles.end()) titles.push_back(spec->name);
    }
  }
  return titles;
}

// Describes one step. flow must be built from the same workflow; pipeline_ask_json makes it once
// and passes it for each step, so the field check doesn't rebuild it.
Json step_json(const nodes::NodeCatalogue& catalogue, const Workflow& workflow, FlowView& flow, const Node& node) {
  const auto* spec = catalogue.find(node.type_id);
  Json step = Json::object();
  step["kind"] = node_kind_name(node.kind);
  step["settings"] = step_settings(spec, node.config);
  step["step"] = kind_title(catalogue, node);
  Json then = Json::array();
  for (const Node* next : next_nodes(workflow, node.id)) {
    // A following step of an unknown type is left out here, though its own entry still shows the
    // type id.
    if (const auto* next_spec = catalogue.find(next->type_id)) then.push_back(next_spec->name);
  }
  step["then"] = std::move(then);
  // What follows needs the spec, so a step of an unknown type ends with its kind, settings, name
  // and followers.
  if (!spec) return step;
  if (auto checks = checks_text(*spec, node.config)) step["checks"] = *checks;
  if (auto costs = costs_text(*spec)) step["costs"] = *costs;
  // describe_in_graph also gets the connections, while describe sees just the nodes. The first is
  // preferred, and when it gives no text the second isn't tried.
  if (spec->describe_in_graph) {
    if (auto text = spec->describe_in_graph(workflow, node.id)) step["howItWorksHere"] = *text;
  } else if (spec->describe) {
    if (auto text = spec->describe(workflow.nodes, node.id)) step["howItWorksHere"] = *text;
  }
  Json fields = Json::array();
  // The braces are put back around the name so that it reads as it does in a setting. The key is
  // added when there is at least one such field.
  for (const auto& bad : check_field_refs(flow, node.id)) fields.push_back("{{" + bad.name + "}}");
  if (!fields.empty()) step["fieldsNotHandedOn"] = std::move(fields);
  if (spec->kind == NodeKind::trigger) {
    auto loops = loop_steps(catalogue, workflow, node);
    if (!loops.empty()) step["writesWhereItWatches"] = loops;
  }
  return step;
}

// Gives the start as a plain time in milliseconds, to be read against the "nowMs" both contexts
// carry.
Json last_run_json(const RunSummary& run) {
  return Json{{"problem", clip_or_null(run.problem)},
              {"startedMs", run.started_at},
              {"status", run_status_name(run.status)}};
}

// Gives ages instead of times: started at 5000 with now at 65000 is 60 seconds ago. Part seconds
// are dropped, so a run from 1000 to 4900 took 3. A start later than now or than the finish gives
// 0, as the unsigned subtraction would wrap to a huge number.
Json recent_run_json(const RunSummary& run, std::uint64_t now_ms) {
  Json out{{"problem", clip_or_null(run.problem)},
           {"secondsAgo", now_ms > run.started_at ? (now_ms - run.started_at) / 1000 : 0},
           {"status", run_status_name(run.status)}};
  if (run.finished_at) {
    out["tookSeconds"] = *run.finished_at > run.started_at ? (*run.finished_at - run.started_at) / 1000 : 0;
  } else {
    // A run without a finish time gets null, which keeps it apart from one that took 0 seconds.
    out["tookSeconds"] = nullptr;
  }
  return out;
}

// The set gives each provider once, in sorted order, however many accounts it has. If the accounts
// can't be read the list is just empty; the question can still be answered without it.
Json connected_services(Pipelines& pipelines) {
  std::set<std::string> providers;
  if (pipelines.store) {
    if (auto accounts = list_accounts(*pipelines.store, builtin_oauth_client)) {
      for (const auto& account : *accounts) providers.insert(account.provider);
    }
  }
  return Json(std::vector<std::string>(providers.begin(), providers.end()));
}

Json available_steps(const nodes::NodeCatalogue& catalogue) {
  Json out = Json::object();
  for (const auto& kind : catalogue.types) {
    // Hidden types stay out of the suggestions, though a pipeline that already has one still shows
    // it.
    if (kind.hidden || !listed_step_kind(kind.kind)) continue;
    if (!out.contains(kind.category)) out[kind.category] = Json::array();
    out[kind.category].push_back(kind.name);
  }
  return out;
}

// The prompt for one pipeline explains SLOW by that word, so changing it here means changing it
// there.
std::string_view level_word(ConsoleLevel level) {
  switch (level) {
    case ConsoleLevel::info: return "INFO";
    case ConsoleLevel::ok: return "OK";
    case ConsoleLevel::wait: return "WAIT";
    case ConsoleLevel::approval: return "APPROVAL";
    case ConsoleLevel::stall: return "SLOW";
    case ConsoleLevel::error: return "ERROR";
  }
  return "INFO";
}

std::string unavailable_text() { return std::string(kPipelinesUnavailable) + kNoDatabase; }

}  // namespace

// Trims first, then counts: 80 characters stay whole, while 100 become the first 80 and an
// ellipsis. Cutting by scalars keeps a character of several bytes from being split.
std::string trim_and_clip(std::string_view text) {
  std::string_view trimmed = trim_unicode_space(text);
  if (!more_scalars_than(trimmed, kClipChars)) return std::string(trimmed);
  std::u32string scalars = utf8_scalars(trimmed);
  scalars.resize(kClipChars);
  return scalars_utf8(scalars) + "…";
}

// Shared by both contexts. Steps come in the order the workflow stores its nodes, not the order
// they run in; the "then" of each step tells how they connect. For an account the helper learns
// its name and whether one is chosen, not which.
Json pipeline_ask_json(const nodes::NodeCatalogue& catalogue, const Workflow& workflow,
                       const std::optional<RunSummary>& last_run, const std::vector<std::string>& cant_run_because,
                       bool open, std::uint64_t) {
  FlowView flow = build_flow_view(catalogue, workflow.nodes, workflow.edges);
  Json accounts = Json::array();
  Json steps = Json::array();
  for (const auto& node : workflow.nodes) {
    if (node.kind == NodeKind::account) {
      accounts.push_back(Json{{"chosen", node.account_ref.has_value()}, {"name", kind_title(catalogue, node)}});
    } else if (node.kind == NodeKind::note) {
      const Json* text = setting_of(node, "text");
      // A note whose text is missing or isn't a string still gets an entry, with null.
      steps.push_back(Json{{"note", text && text->is_string() ? Json(trim_and_clip(text->get<std::string>())) : Json()}});
    } else if (listed_step_kind(node.kind)) {
      steps.push_back(step_json(catalogue, workflow, flow, node));
    }
  }
  return Json{{"accounts", std::move(accounts)},
              {"cantRunBecause", cant_run_because},
              {"lastRun", last_run ? last_run_json(*last_run) : Json()},
              {"name", workflow.name},
              {"open", open},
              {"steps", std::move(steps)},
              {"switch", workflow.enabled ? "on" : "off"}};
}

// Fails as a whole if the store is missing, a read fails or the pipeline is gone, except that
// unreadable accounts just leave the services empty.
std::expected<Json, std::string> pipeline_ask_context(Pipelines& pipelines, std::string_view id, std::uint64_t now_ms) {
  if (!pipelines.store) return std::unexpected(unavailable_text());
  std::optional<Workflow> workflow;
  std::vector<RunSummary> runs;
  {
    // The block ends this access before connected_services, which works from the store itself, and
    // before the second access further down; what is needed later is moved out.
    auto access = pipelines.store->access();
    if (!access) return std::unexpected(access.error());
    auto got = get_workflow(access->db(), id);
    if (!got) return std::unexpected(got.error());
    // A read that worked but found no row is a deleted pipeline, not a store error.
    if (!*got) return std::unexpected(kPipelineDeleted);
    workflow = std::move(**got);
    auto listed = list_runs(access->db(), id, kAskRecentRuns, std::nullopt);
    if (!listed) return std::unexpected(listed.error());
    runs = std::move(*listed);
  }
  const auto& catalogue = catalogue_of(pipelines);
  Json services = connected_services(pipelines);
  auto problems = switch_on_problems(pipelines, *workflow);
  std::vector<ConsoleLine> lines;
  if (pipelines.engine.console) lines = console_entries_for(*pipelines.engine.console, id);
  // Drops from the front, as the prompt promises the oldest line first: five lines over the limit
  // lose the five oldest. The size test keeps the subtraction from reaching before the start of
  // the list.
  if (lines.size() > kAskConsoleLines) lines.erase(lines.begin(), lines.end() - kAskConsoleLines);

  Json console = Json::array();
  for (const auto& line : lines) {
    // A line stamped later than now_ms counts as 0 old instead of wrapping.
    console.push_back(fmt::format("[{} ago] {} {}", duration_text(now_ms > line.at ? now_ms - line.at : 0),
                                  level_word(line.level), line.text));
  }
  Json recent = Json::array();
  for (const auto& run : runs) recent.push_back(recent_run_json(run, now_ms));
  std::optional<RunSummary> last;
  // Taking the first as the last run relies on list_runs giving the newest first.
  if (!runs.empty()) last = runs.front();
  Json context{{"availableSteps", available_steps(catalogue)},
               {"connectedServices", std::move(services)},
               {"console", std::move(console)},
               {"nowMs", now_ms},
               {"pipeline", pipeline_ask_json(catalogue, *workflow, last, problems, true, now_ms)},
               {"recentRuns", std::move(recent)}};
  // The reason is looked up for a pipeline that is off, so an old note can't appear beside one
  // that is on. Most of the context is ready by now, but a failed read here still discards it.
  if (!workflow->enabled) {
    auto access = pipelines.store->access();
    if (!access) return std::unexpected(access.error());
    auto notes = looped_switch_offs(access->db());
    if (!notes) return std::unexpected(notes.error());
    if (auto note = notes->find(id); note != notes->end()) context["switchedOffBecause"] = note->second;
  }
  return context;
}

// open_id may be empty, or name a pipeline that isn't in the list; then none is marked open and
// the order is by last change alone.
std::expected<Json, std::string> pipelines_ask_context(Pipelines& pipelines, std::optional<std::string_view> open_id,
                                                       std::uint64_t now_ms) {
  if (!pipelines.store) return std::unexpected(unavailable_text());
  std::vector<Workflow> workflows;
  std::vector<RunSummary> latest;
  {
    auto access = pipelines.store->access();
    if (!access) return std::unexpected(access.error());
    auto listed = list_workflows(access->db());
    if (!listed) return std::unexpected(listed.error());
    workflows = std::move(*listed);
    auto runs = latest_runs_query(access->db());
    if (!runs) return std::unexpected(runs.error());
    latest = std::move(*runs);
  }
  Json services = connected_services(pipelines);
  // Sorted before the cut below so that the open pipeline comes first and isn't cut off. With the
  // open one changed at 10 and others at 20 and 30, the order is 10, 30, 20; ties keep the store's
  // order.
  std::stable_sort(workflows.begin(), workflows.end(), [&](const Workflow& a, const Workflow& b) {
    const bool a_open = open_id && a.id == *open_id;
    const bool b_open = open_id && b.id == *open_id;
    if (a_open != b_open) return a_open;
    return a.updated_at > b.updated_at;
  });
  // Counted before the resize, which would otherwise hide how many were dropped.
  const std::size_t more = workflows.size() > kAskPipelinesShown ? workflows.size() - kAskPipelinesShown : 0;
  if (workflows.size() > kAskPipelinesShown) workflows.resize(kAskPipelinesShown);
  const auto& catalogue = catalogue_of(pipelines);
  Json list = Json::array();
  for (const auto& workflow : workflows) {
    std::optional<RunSummary> last;
    // A pipeline without a run in the list leaves last empty, and its "lastRun" becomes null.
    auto run = std::find_if(latest.begin(), latest.end(), [&](const RunSummary& r) { return r.workflow_id == workflow.id; });
    if (run != latest.end()) last = *run;
    // Asked after the cut, so pipelines that aren't shown cost no check.
    auto problems = switch_on_problems(pipelines, workflow);
    list.push_back(pipeline_ask_json(catalogue, workflow, last, problems, open_id && workflow.id == *open_id, now_ms));
  }
  return Json{{"availableSteps", available_steps(catalogue)},
              {"connectedServices", std::move(services)},
              {"morePipelines", more},
              {"nowMs", now_ms},
              {"pipelines", std::move(list)}};
}

// The rules explain keys such as "cantRunBecause", "fieldsNotHandedOn" and "writesWhereItWatches",
// which are left out or empty when there is nothing to report. The text doesn't go through fmt, so
// the double braces reach the helper as written. The 30 s for SLOW is plain text too and doesn't
// follow a constant.
std::string pipeline_ask_prompt(const Json& context) {
  return "You are Vantrel's helper for ONE automation pipeline, described in the data below. A pipeline is a chain of "
         "steps: a trigger that starts it, then actions, local AI steps and logic. Steps that send or change something "
         "can ask first (Approvals).\n"
         "Rules:\n"
         "- \"This\", \"it\" and \"this pipeline\" always mean this pipeline, never Vantrel or pipelines in general.\n"
         "- Answer from the data: its steps in order, their settings, whether it's on, what blocks it, its recent runs "
         "and its console (oldest first, newest last). Name the actual steps.\n"
         "- \"cantRunBecause\" lists what stops it from being switched on: when it isn't empty, that's a problem to "
         "report first, with its fix, even if the console is empty.\n"
         "- A step's \"fieldsNotHandedOn\" lists {{fields}} its settings use that nothing hands on: they come out "
         "empty. The fix: use a field the step before hands on, or the trigger's as {{trigger.name}}. Report it as a "
         "problem.\n"
         "- A trigger's \"writesWhereItWatches\" names steps after it that write to the place it watches, with the "
         "same account: what they write may start the pipeline again, for ever. Warn about it, with the fix: point one "
         "of them somewhere else, or filter out what the pipeline writes. Vantrel switches off a pipeline that keeps "
         "starting itself; \"switchedOffBecause\" says when it did. Comments Vantrel posts never start a comment "
         "trigger.\n"
         "- For problems, read the console and the runs: say what went wrong, the likely cause, and the fix in Vantrel "
         "(a setting, an account, Allow access, Accounts, switching it on). Waits, \"nothing new\" and approvals are "
         "normal. If nothing is wrong, say so. A failed run doesn't switch a pipeline off: \"switch\" says whether "
         "it's on, and it tries again at its next check.\n"
         "- \"Run now\" runs it once even while it's off, so an off pipeline can have runs; \"off\" only means its "
         "trigger doesn't start it by itself.\n"
         "- A run waiting for approval goes on when the user approves it in Approvals (or stops if they turn it "
         "down); that's the step doing its job, not a problem.\n"
         "- A trigger with \"checks\" looks at the service at that interval. Its first check after it's switched on "
         "(or its settings change) only notes a starting point and reports nothing, so \"nothing new\" then is "
         "expected. Something that happened before that first check is never reported, not at a later check either: "
         "only changes after it start the pipeline. To try it, use Test this node, or make a new change and wait for "
         "the next check. A new event can take up to one interval to show up.\n"
         "- A step's \"howItWorksHere\" says how it behaves in this pipeline; where it differs from the rule above, it "
         "wins.\n"
         "- A step with \"costs\" is charged to the user's own cloud or developer account (or uses its free quota). "
         "Say so when asked about costs; checking less often costs less.\n"
         "- SLOW means a step has been running 30 s or more. On a Delay step that waits at least that long it's "
         "expected, not a problem.\n"
         "- Say things in plain words; don't quote the data's JSON, keys or true/false.\n"
         "- Suggestions should use steps from the step list, in plain words.\n"
         "- Be brief and concrete: a short answer, then at most a few bullet points.\n"
         "- You never change the pipeline yourself."
         "\n\nThis pipeline (JSON, taken just now):\n" +
         write_json(context);
}

// The counterpart for the whole list: "open" tells the helper which pipeline "this pipeline"
// means, and when none is marked the rule has nothing to point at. The step list it speaks of is
// "availableSteps" in the same data.
std::string pipelines_ask_prompt(const Json& context) {
  return "You are Vantrel's helper for pipelines. A pipeline is a chain of steps on a canvas: a trigger that starts it "
         "(a new email, a schedule, a file in a folder), then actions, local AI steps and logic. Steps that use a "
         "service need an account: provider → account → service nodes on the canvas. A pipeline only starts by itself "
         "when it's switched on (Run now runs it once anyway). A trigger that checks a service (\"checks\") reports "
         "nothing at its first check, which only notes a starting point. Steps with \"costs\" are charged to the "
         "user's own account. Steps that send or change something can ask first (Approvals), and Practice mode logs "
         "instead of doing it.\n"
         "Rules:\n"
         "- Answer from the pipelines data below. Name the actual pipelines and steps.\n"
         "- The pipeline with \"open\": true is the one on the user's screen; \"this pipeline\" means it.\n"
         "- Suggestions for a pipeline should use steps from the step list, in plain words.\n"
         "- Be brief and concrete: a short answer, then at most a few bullet points.\n"
         "- To build a new pipeline, tell the user to choose \"Help me create a pipeline\" here, or to type what they "
         "want in the canvas's step picker.\n"
         "- Only mention steps that exist in the step list below; if nothing fits, say so and suggest HTTP request or "
         "a custom step.\n"
         "- You never change pipelines yourself."
         "\n\nPipelines data (JSON, taken just now):\n" +
         write_json(context);
}

}  // namespace vantrel
