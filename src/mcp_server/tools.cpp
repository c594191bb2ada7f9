/*
 * Describes to AI apps the tools they may call and carries out one call at a time. kTools gives
 * each tool its texts, schema function and group, and tool_listing() turns those rows into what an
 * app sees. A call first goes through screen_tool_call(), then run_admitted_call() pairs the app,
 * takes the body at the row's index from the shared AiAppsState and hands it to the runner for its
 * group. The runners return an Outcome, which is logged before its result goes back to the app.
 * Refusals and failures travel the same way as answers, as tool results marked as errors.
 */
#include "mcp_server/tools.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/cloud/privacy_filter.hpp"
#include "commands/dispatcher.hpp"
#include "mcp_server/ai_apps.hpp"
#include "mcp_server/gate.hpp"

namespace vantrel::mcp_server {
namespace {
namespace tools_detail {

// Raw strings keep the JSON quotes readable. The text is never passed through fmt, so the doubled
// braces in {{field}} reach the app as written; formatting it later would collapse them to single
// braces.
constexpr char kDraftDescription[] =
    R"(The draft is {"name": text, "nodes": [{"id": any short text, "typeId": a type from list_step_types, )"
    R"("config": {setting key: value}}], "edges": [{"fromNode", "fromPort", "toNode", "toPort"}]} )"
    R"((Vantrel's .vantrel-pipeline.json; "position" {x, y} is optional). Wire data ports only: Vantrel adds the )"
    R"(provider, account and service boxes a step needs, and the user picks accounts, files and channels in Vantrel. )"
    R"(Write {{field}} in a text setting to use an earlier step's output field.)";
constexpr char kChangeDescription[] =
    "The whole pipeline as it should be, in get_pipeline's shape. Keep the id and typeId of each node you keep; new "
    "nodes get new ids. Keep the name.";

// Leaving out `required` makes every property optional: null is the marker, and the key is then
// absent from the schema. A braced list such as {"app"} arrives here as the JSON array ["app"],
// which is the form JSON Schema wants for required names.
Json object_schema(Json properties, Json required = nullptr) {
  Json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.is_null()) schema["required"] = std::move(required);
  return schema;
}

Json text_property(std::string_view description) { return {{"type", "string"}, {"description", description}}; }

// Spells out just the top level of a draft. Nodes and edges are declared as plain objects, and
// their fields are explained in the description text, so a change to the draft's shape has to be
// made in kDraftDescription too.
Json draft_object(std::string_view description) {
  return {{"type", "object"},
          {"properties",
           {{"name", {{"type", "string"}}},
            {"nodes", {{"type", "array"}, {"items", {{"type", "object"}}}}},
            {"edges", {{"type", "array"}, {"items", {{"type", "object"}}}}}}},
          {"required", {"name", "nodes", "edges"}},
          {"description", description}};
}

// Json::object() gives "properties": {}; a default Json would write null there instead.
Json no_arguments() { return object_schema(Json::object()); }

Json list_apps_schema() {
  return object_schema({{"sort_by", {{"type", "string"}, {"enum", {"cpu", "memory", "disk", "network"}}, {"default", "cpu"}}},
                        {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 25}, {"default", 10}}}});
}

Json app_schema() { return object_schema({{"app", text_property("The app's name as list_apps shows it.")}}, {"app"}); }

// 1440 minutes is 24 × 60, the one day the tool's description promises. At that length, 120 points
// come to one for every 12 minutes.
Json history_schema() {
  return object_schema({{"minutes", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1440}, {"default", 60}}}});
}

// Neither property is required, since a call without arguments is how an app asks for the index of
// categories.
Json list_step_types_schema() {
  return object_schema({{"category", text_property("A category id from the index (google, local, ai, logic…).")},
                        {"query", text_property("Words to look for in step names and descriptions.")}});
}

Json step_type_detail_schema() {
  return object_schema({{"types",
                         {{"type", "array"},
                          {"items", {{"type", "string"}}},
                          {"minItems", 1},
                          {"maxItems", 10},
                          {"description", "Step types from list_step_types."}}}},
                       {"types"});
}

// Shared by check_pipeline and propose_pipeline, so a draft that passed the check can be sent on
// as a proposal without reshaping it.
Json draft_schema() { return object_schema({{"pipeline", draft_object(kDraftDescription)}}, {"pipeline"}); }

Json name_schema() {
  return object_schema({{"name", text_property("The pipeline's name as list_flows shows it.")}}, {"name"});
}

Json propose_action_schema() {
  return object_schema({{"kind", {{"type", "string"}, {"enum", {"quit_app", "turn_off_startup_item", "clear_cache"}}}},
                        {"target", text_property("The app, startup item or cache, by name.")},
                        {"reason",
                         {{"type", "string"},
                          {"maxLength", 300},
                          {"description", "Why, in one or two sentences, for the user."}}}},
                       {"kind", "target", "reason"});
}

Json id_schema() { return object_schema({{"id", {{"type", "string"}}}}, {"id"}); }

// `pipeline` is a text handle here but a whole draft object in draft_schema(); the draft goes
// under `change` instead.
Json change_schema() {
  return object_schema({{"pipeline", text_property("The handle get_pipeline gave.")},
                        {"change", draft_object(kChangeDescription)}},
                       {"pipeline", "change"});
}

using enum ToolGroup;

// A row's position is also the index of its body in AiAppsState::tool_bodies, so adding, removing
// or moving a row needs the same step in built_in_tool_bodies() and, when the number changes, in
// kToolCount. Too many rows don't compile, but too few would leave blank rows with a null
// input_schema, which tool_listing() would call. The trailing `true` on four rows selects the
// compact answer.
constexpr McpToolSpec kTools[kToolCount] = {
    {"machine_summary",
     "What the computer is doing right now: CPU, memory, swap, disk and internet totals, the busiest apps, and a few "
     "earlier moments.",
     no_arguments, direct},
    {"list_apps",
     "Running apps with CPU %, memory, disk and network rates, process count, code-signature trust and whether the "
     "system needs them.",
     list_apps_schema, direct},
    {"app_detail", "One app's numbers and its processes grouped by name (counts and numbers only).", app_schema, direct},
    {"history", "CPU, memory and internet use over the last minutes (up to a day), as at most 120 points.",
     history_schema, direct},
    {"hardware", "This computer's CPU, memory and GPUs, and the local AI model Vantrel's advisor suggests for it.",
     no_arguments, direct},
    {"list_flows", "The user's Vantrel pipelines: name, whether it's switched on, and how its last run went.",
     no_arguments, direct},
    {"list_step_types",
     "The steps Vantrel pipelines are made of. Use it when the user wants an automation, workflow or pipeline in "
     "Vantrel. Without arguments: an index of categories with each step's type, name and kind. With a category or "
     "query: each step's inputs and outputs (data types), whether it asks the user first, costs money or needs an "
     "account. Then call step_type_detail.",
     list_step_types_schema, direct, true},
    {"step_type_detail",
     "Settings (keys, titles, hints, choices, defaults, which ones the user picks in Vantrel), ports, output "
     "{{fields}} and account needs of 1 to 10 step types, with an example node. Read it before writing a draft for "
     "check_pipeline.",
     step_type_detail_schema, direct, true},
    {"connected_services",
     "Which services have a signed-in account in Vantrel (counts per provider, never which accounts), the user's "
     "approved MCP servers with their tools, and how many email lists exist. Steps of other services still work: the "
     "user signs in when they open the pipeline.",
     no_arguments, direct, true},
    {"check_pipeline",
     "Checks a pipeline draft exactly as Vantrel would read it, without saving or showing anything. Returns errors "
     "naming the node and setting to fix, or ok with what the user will bind and pick, settings still empty, and the "
     "permission summary. Fix every error and check again.",
     draft_schema, direct, true},
    {"app_connections",
     "Who an app is talking to: remote addresses with country, network owner and traffic. The user previews and "
     "allows each call in Vantrel.",
     app_schema, per_call},
    {"browser_sites",
     "Which sites a browser's open tabs are on, with their CPU and memory (sites only, never page titles). The user "
     "previews and allows each call in Vantrel.",
     app_schema, per_call},
    {"run_flow",
     "Runs one of the user's pipelines now. The user allows each run in Vantrel; steps that ask first still ask.",
     name_schema, per_call},
    {"get_pipeline",
     "One of the user's pipelines with its steps, settings and wiring, to change it with propose_change. The user "
     "sees exactly what you'll get and allows it in Vantrel. Settings the user picks (accounts, files, channels) "
     "aren't included. Returns a handle for propose_change.",
     name_schema, per_call},
    {"propose_action",
     "Suggests quitting an app, turning off a startup item or clearing a cache. This only shows a card in Vantrel; "
     "the user decides there. Returns an id for action_status.",
     propose_action_schema, suggestion},
    {"action_status", "What happened to a suggestion from propose_action: waiting, done, dismissed or expired.",
     id_schema, suggestion},
    {"propose_pipeline",
     "Proposes a new pipeline to the user, after check_pipeline says ok. Vantrel checks it again and shows a card; the "
     "user opens it, picks the accounts and adds it switched off, or dismisses it. Nothing runs until they switch it "
     "on in Vantrel. One proposal per app waits at a time, for 30 minutes. Returns an id for pipeline_status, or the "
     "check's errors.",
     draft_schema, suggestion},
    {"propose_change",
     "Suggests changes to a pipeline read with get_pipeline: send its handle and the whole pipeline as it should be. "
     "Vantrel checks it like a new pipeline (check_pipeline works on it too) and shows the user what's added, removed "
     "and changed; they accept or discard it. Accepting switches the pipeline off until they switch it on again. Kept "
     "nodes keep their accounts and picks. One waiting suggestion per app and per pipeline. Returns an id for "
     "pipeline_status, or errors.",
     change_schema, suggestion},
    {"pipeline_status",
     "What happened to a suggestion from propose_pipeline or propose_change: waiting_for_user, added (with its name; "
     "saved switched off), accepted (saved switched off), dismissed, expired, withdrawn, stale (the pipeline changed "
     "in Vantrel first) or undone.",
     id_schema, suggestion},
};

// Keeps what the app is told apart from what the activity log records, because they can differ: a
// call the user turned down is an error result for the app but is logged as declined, not failed.
struct Outcome {
  Json result;
  ActivityOutcome logged;
};

Outcome failed(std::string sentence, ActivityOutcome logged = ActivityOutcome::failed) {
  return {tool_error_result(std::move(sentence)), logged};
}

// The catalogue's texts are the program's own; every other answer may hold
// the user's name, the computer's or a path.
bool keeps_local_texts(std::string_view tool) { return tool == "list_step_types" || tool == "step_type_detail"; }

// A body that is still std::monostate, holds another group's kind or is an empty function ends in
// the same "not available yet" answer, so a tool can be listed before its body exists.
Outcome run_direct(const McpToolSpec& spec, const ToolBody& body, const ToolCall& call) {
  const auto* run = std::get_if<DirectBody>(&body);
  if (!run || !*run) return failed(commands::kNotAvailableYet);
  auto answer = (*run)(call);
  if (!answer) return failed(std::move(answer.error()));
  // Redaction works on the Json value, so it has to come before the answer is written out as text
  // below. A new tool gets it by default; a name belongs in keeps_local_texts() only if its answer
  // can't hold anything about the user or the computer.
  if (!keeps_local_texts(spec.name)) {
    std::vector<std::string> redactions;
    ai::redact_value(call.session.state->identifiers, *answer, redactions);
  }
  return {tool_result_text(spec.compact_answer ? write_json(*answer) : write_json_pretty(*answer)),
          ActivityOutcome::answered};
}

// Runs in two halves around the user's decision: the body prepares a title and preview, and its
// finish() produces the answer once the user has allowed it. Whatever must not happen without
// consent therefore belongs in finish(), as the first half has already run when the user is asked.
Outcome run_per_call(const ToolBody& body, const ToolCall& call) {
  AiAppsState& state = *call.session.state;
  // Checked before the body prepares anything, so a second request from the same app is turned
  // away without doing that work or putting another question to the user.
  if (state.consents.call_waiting_from(call.app)) return failed(kAnotherRequestWaiting);
  const auto* prepare = std::get_if<PerCallBody>(&body);
  if (!prepare || !*prepare) return failed(commands::kNotAvailableYet);
  auto prepared = (*prepare)(call);
  if (!prepared) return failed(std::move(prepared.error()));

  ConsentRequest request;
  request.kind = ConsentKind::call;
  request.client = call.app;
  request.tool = call.tool;
  // Just the two strings are moved out of `prepared`; its finish() stays in place and is still
  // needed after the decision.
  request.title = std::move(prepared->title);
  request.preview = std::move(prepared->preview);
  switch (state.consents.ask(std::move(request), kConsentWait, state.clock, call.cancelled,
                             [&state] { state.announce_change(); })) {
    // Silence and refusal give the app different sentences, but both are logged as declined.
    // Either way the function returns here and finish() is never called.
    case Decision::no_answer: return failed(kUserDidNotAnswer, ActivityOutcome::declined);
    case Decision::declined: return failed(kUserDeclined, ActivityOutcome::declined);
    case Decision::allowed: break;
  }
  // Naming the expected type gives both branches of the conditional one type. An empty finish()
  // becomes an ordinary error rather than a thrown std::bad_function_call.
  auto answer = prepared->finish ? prepared->finish()
                                 : std::expected<std::string, std::string>(std::unexpected(commands::kNotAvailableYet));
  if (!answer) return failed(std::move(answer.error()));
  return {tool_result_text(std::move(*answer)), ActivityOutcome::answered};
}

// Unlike the other two runners, this one lets the body choose the logged outcome. Just
// answer->value is sent to the app; answer->outcome goes to the log.
Outcome run_suggestion(const ToolBody& body, const ToolCall& call) {
  const auto* run = std::get_if<SuggestionBody>(&body);
  if (!run || !*run) return failed(commands::kNotAvailableYet);
  auto answer = (*run)(call);
  if (!answer) return failed(std::move(answer.error()));
  return {tool_result_text(write_json_pretty(answer->value)), answer->outcome};
}

}  // namespace tools_detail
}  // namespace

using namespace tools_detail;

std::span<const McpToolSpec> tool_table() { return kTools; }

// MCP's content is a list, so even a single text item is wrapped in an array.
Json tool_result_text(std::string text) {
  return {{"content", Json::array({{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", false}};
}

Json tool_error_result(std::string sentence) {
  return {{"content", Json::array({{{"type", "text"}, {"text", std::move(sentence)}}})}, {"isError", true}};
}

const Json& tool_listing() {
  // Asked for at every session's start, and by some apps before each call.
  static const Json tools = [] {
    // Runs once, on the first request, and C++ makes other threads wait until the static is ready.
    // The schema functions are therefore not called again, and a listing can't change while the
    // program runs.
    Json list = Json::array();
    for (const auto& spec : kTools) {
      Json schema = spec.input_schema();
      Json entry = {{"name", spec.name},
                    {"description", spec.description},
                    {"inputSchema", schema.is_object() ? std::move(schema) : Json::object()}};
      // Marks direct tools alone as read-only. Moving a tool that changes something into that
      // group would also announce it to apps as harmless.
      if (spec.group == ToolGroup::direct) entry["annotations"] = {{"readOnlyHint", true}};
      list.push_back(std::move(entry));
    }
    return list;
  }();
  return tools;
}

// The order decides what is counted and logged. An unknown name or a switched-off feature returns
// before admit_call(), so neither reaches the rate limit or the log, while a rate-limited call is
// logged under the table's own name for the tool.
std::optional<Json> screen_tool_call(std::string_view name, const Json& arguments, std::string_view app,
                                    const AppSession& session) {
  const auto row = std::find_if(std::begin(kTools), std::end(kTools), [&](const auto& spec) { return spec.name == name; });
  if (row == std::end(kTools)) return tool_error_result(fmt::format(kNoSuchTool, name));
  AiAppsState& state = *session.state;
  if (!ai_apps_enabled(state)) return tool_error_result(kSwitchedOff);
  if (!admit_call(state, app)) {
    log_ai_app_activity(state, app, row->name, arguments, ActivityOutcome::rate_limited);
    return tool_error_result(kTooManyRequests);
  }
  return std::nullopt;
}

// Looks the name up again because it is called separately from the screening and gets just the
// name from it. It doesn't repeat the switch and rate checks, so callers must have had
// std::nullopt from screen_tool_call() first.
Json run_admitted_call(std::string_view name, const Json& arguments, std::string_view app, const AppSession& session,
                       const std::atomic<bool>& cancelled) {
  const auto row = std::find_if(std::begin(kTools), std::end(kTools), [&](const auto& spec) { return spec.name == name; });
  if (row == std::end(kTools)) return tool_error_result(fmt::format(kNoSuchTool, name));
  AiAppsState& state = *session.state;
  // Every return below goes through this lambda, which is what keeps the log at one entry per
  // call. A new early return has to use it as well.
  auto logged = [&](Outcome outcome) {
    log_ai_app_activity(state, app, row->name, arguments, outcome.logged);
    return std::move(outcome.result);
  };
  // Pairing comes before the use is noted and before the body is looked up, so an app that isn't
  // paired leaves a not_paired log entry and gets no further.
  if (!pair_app(state, app, session.launcher, cancelled)) {
    return logged(failed(fmt::format(kNotAllowed, app), ActivityOutcome::not_paired));
  }
  note_use(state, app, session.launcher);

  // The distance from the table's start is the body's index: list_flows is the sixth row, so its
  // body is tool_bodies[5].
  const ToolBody& body = state.tool_bodies[static_cast<std::size_t>(row - std::begin(kTools))];
  // Holds references and views to this function's parameters. A body that goes on working after it
  // returns must copy what it needs, not keep the ToolCall.
  const ToolCall call{row->name, arguments, app, session, cancelled};
  switch (row->group) {
    case ToolGroup::direct: return logged(run_direct(*row, body, call));
    case ToolGroup::per_call: return logged(run_per_call(body, call));
    case ToolGroup::suggestion: return logged(run_suggestion(body, call));
  }
  // Reached only if the group is none of the three enumerators; the answer is then still a logged
  // tool result.
  return logged(failed(commands::kNotAvailableYet));
}

Json dispatch_tool_call(std::string_view name, const Json& arguments, std::string_view app, const AppSession& session,
                        const std::atomic<bool>& cancelled) {
  // A refusal is already the finished answer, so the pairing step and the body are skipped.
  if (auto refused = screen_tool_call(name, arguments, app, session)) return std::move(*refused);
  return run_admitted_call(name, arguments, app, session, cancelled);
}

}  // namespace vantrel::mcp_server
