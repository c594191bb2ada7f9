/*
 * Answers the page's chat and description requests with the local model and binds them, with the
 * AI queue commands, to names in the command registry. A chat turn gets its system prompt either
 * from the latest machine sample or from the pipelines. A description goes from sample to matched
 * processes to a stored record, and reaches the model only when that record can't serve. Failures
 * travel back as sentences in std::expected. The Ai state, with its clock, queue and HTTP client,
 * is shared by the handlers.
 */
#include "ai/local_ai_commands.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "ai/cloud/program_check.hpp"
#include "ai/local_chat.hpp"
#include "collectors/machine_summary.hpp"
#include "collectors/monitor_states.hpp"
#include "commands/dispatcher.hpp"
#include "history/history.hpp"
#include "history/recent.hpp"
#include "pipelines/commands/ask_context.hpp"
#include "pipelines/pipelines.hpp"
#include "platform/keychain.hpp"

namespace vantrel::ai {
namespace {

using commands::Answer;
using commands::CommandInput;

// Recent history is read relative to the sample's own timestamp, not the clock, hence the unnamed
// time parameter. Without a history the prompt is still built, from an empty RecentHistory;
// without a sample it fails.
std::expected<std::string, std::string> machine_prompt(const AiChatStates& states, std::uint64_t) {
  if (!states.latest) return std::unexpected(collectors::kNoSampleYet);
  auto sample = collectors::current_snapshot(*states.latest);
  if (!sample) return std::unexpected(sample.error());
  collectors::RecentHistory recent;
  if (states.history) recent = history::recent_history(*states.history, sample->timestamp_ms);
  return machine_chat_system_prompt(collectors::machine_summary_json(*sample, recent));
}

std::expected<std::string, std::string> pipelines_prompt(const AiChatStates& states, const AiChatCall& call,
                                                         std::uint64_t now_ms) {
  if (!states.pipelines) return std::unexpected(std::string(kPipelinesUnavailable) + kNoDatabase);
  // Both are needed for the single-pipeline prompt. An id without focus only marks which pipeline
  // is open in the wider context, and focus without an id has no effect.
  if (call.focus && call.pipeline_id) {
    auto context = pipeline_ask_context(*states.pipelines, *call.pipeline_id, now_ms);
    if (!context) return std::unexpected(context.error());
    return pipeline_ask_prompt(*context);
  }
  std::optional<std::string_view> open;
  if (call.pipeline_id) open = *call.pipeline_id;
  auto context = pipelines_ask_context(*states.pipelines, open, now_ms);
  if (!context) return std::unexpected(context.error());
  return pipelines_ask_prompt(*context);
}

// A web query is suggested only when the model didn't know the subject and no search has fed the
// answer yet. With known false and no web_query the page gets the query text; once a search was
// used it gets null, so the same search isn't offered again.
RawJson describe_answer(const Description& description, const std::string& web_query, bool cached) {
  OrderedJson out = OrderedJson::object();
  out["description"] = description_json(description);
  const bool suggest = !description.known && !description.web_query;
  out["suggestedWebQuery"] = suggest ? OrderedJson(web_query) : OrderedJson();
  out["cached"] = cached;
  return raw_json(out);
}

}  // namespace

void ai_chat(Ai& ai, const AiChatStates& states, const AiChatCall& call,
             const std::function<void(const AiChatEvent&)>& emit) {
  // Any other topic, or none, gets the machine prompt.
  const bool about_pipelines = call.topic == "pipelines";
  ChatTurn turn{call.id, call.messages, !about_pipelines};
  // The prompt is built when the turn calls the lambda, so the clock and sample are read then. It
  // captures by reference and must not be kept beyond this call.
  run_local_chat_turn(
      ai, turn,
      [&]() -> std::expected<std::string, std::string> {
        const std::uint64_t now = ai.clock->now_ms();
        return about_pipelines ? pipelines_prompt(states, call, now) : machine_prompt(states, now);
      },
      emit);
}

std::expected<RawJson, std::string> ai_describe(Ai& ai, collectors::LatestSnapshot& latest, history::History& history,
                                                const Subject& subject, bool refresh, bool use_web) {
  auto sample = collectors::current_snapshot(latest);
  if (!sample) return std::unexpected(sample.error());
  // The match points at entries instead of copying them, so the sample has to outlive it.
  auto match = find_subject_processes(sample->apps, subject);
  if (!match) return std::unexpected(kNotRunningAnyMore);
  const std::string key = description_key(subject, match->processes);
  // Worked out before the cache lookup because a cached answer may suggest it too.
  const std::string web_query = description_web_query(subject, match->app->name);
  if (!refresh && !use_web) {
    auto cached = cached_description(history, key, ai.clock->now_ms());
    // A read error, a missing row and a record that no longer parses all fall through to asking
    // the model.
    if (cached && *cached) {
      if (auto stored = parse_description(**cached)) return describe_answer(*stored, web_query, true);
    }
  }
  OllamaClient endpoint = ollama_base_url(ai);
  auto model = choose_local_model(ai);
  if (!model) return std::unexpected(fmt_ollama_error(model.error()));
  DescriptionRequest request{endpoint,
                             *model,
                             key,
                             subject_usage_facts(sample->apps, subject, match->app->name, match->processes,
                                                 home_from_environment()),
                             model_answer_schema(),
                             std::nullopt,
                             {}};
  // An explicitly requested search runs before queueing, so its wait of up to 20 seconds holds up
  // no other AI work. Its failure ends the command.
  if (use_web) {
    auto results = ollama_web_search(ai.http, web_query);
    if (!results) return std::unexpected(results.error());
    request.web_query = web_query;
    request.results = std::move(*results);
  }
  // ask_model_for_description must be called while holding a turn.
  AiWaiter turn = wait_for_ai_turn(ai.queue, kAppDescriptionLabel);
  auto description = ask_model_for_description(request, ai.clock->now_ms());
  if (!description) return std::unexpected(description.error());
  // One automatic retry with web results, for a subject the model didn't know. The keyring comes
  // last, so it is read only when the other conditions hold. A failed search here keeps the first
  // answer, but a failed second model call is returned as an error.
  if (!description->known && !description->web_query && ai_settings(ai).always_allow_web &&
      keychain_read(kWebSearchKeyItem)) {
    if (auto results = ollama_web_search(ai.http, web_query)) {
      request.web_query = web_query;
      request.results = std::move(*results);
      description = ask_model_for_description(request, ai.clock->now_ms());
      if (!description) return std::unexpected(description.error());
    }
  }
  // Given up before the database write, so waiting work needn't sit through it.
  release_ai_turn(turn);
  store_description(history, *description, ai.clock->now_ms());
  return describe_answer(*description, web_query, false);
}

// State indexes follow each binding's own state list, while argument indexes count separately: in
// ai_describe, state 1 is the latest sample and argument 1 is the refresh flag. Reordering a list
// means renumbering its handler.
void bind_local_ai_commands(commands::CommandRegistry& registry) {
  const auto ai = commands::state_param<Ai>("state");
  registry.read_record<std::vector<ChatMessage>>("ChatMessage list", read_chat_messages);
  registry.read_record<Subject>("Subject", read_subject);
  registry.bind("ai_queue", {{ai}, [](CommandInput& in) -> Answer {
                  auto& queue = *in.state<Ai>(0).queue;
                  // Held until the snapshot has been written out as JSON.
                  std::lock_guard held(queue.mutex);
                  return write_ai_queue_json(ai_queue_snapshot(queue));
                }});
  registry.bind("ai_queue_move", {{ai}, [](CommandInput& in) -> Answer {
                  return Json(ai_queue_move(*in.state<Ai>(0).queue, in.text(0), in.boolean(1)));
                }});
  registry.bind("ai_queue_cancel", {{ai}, [](CommandInput& in) -> Answer {
                  return Json(ai_queue_cancel(*in.state<Ai>(0).queue, in.text(0)));
                }});
  registry.bind("ai_chat",
                {{ai, commands::state_param<collectors::LatestSnapshot>("latest"),
                  commands::state_param<history::History>("history"), commands::state_param<Pipelines>("pipelines")},
                 [](CommandInput& in) -> Answer {
                   AiChatCall call{in.text(0), *in.record<std::vector<ChatMessage>>(1), in.optional_text(2),
                                   in.optional_text(3), in.optional_boolean(4).value_or(false)};
                   AiChatStates states{&in.state<collectors::LatestSnapshot>(1), &in.state<history::History>(2),
                                       &in.state<Pipelines>(3)};
                   auto* app = in.app();
                   // Without an app the turn still runs and its events are dropped. The command
                   // itself returns null, since the reply travels through the events.
                   ai_chat(in.state<Ai>(0), states, call, [app](const AiChatEvent& event) {
                     if (app) emit_ai_chat_event(*app, event);
                   });
                   return Json();
                 }});
  registry.bind("ai_describe",
                {{ai, commands::state_param<collectors::LatestSnapshot>("latest"),
                  commands::state_param<history::History>("history")},
                 [](CommandInput& in) -> Answer {
                   auto answer = ai_describe(in.state<Ai>(0), in.state<collectors::LatestSnapshot>(1),
                                             in.state<history::History>(2), *in.record<Subject>(0), in.boolean(1),
                                             in.boolean(2));
                   if (!answer) return std::unexpected(answer.error());
                   return *answer;
                 }});
  registry.bind("ai_unknown_keys", {{ai, commands::state_param<history::History>("history")},
                                    [](CommandInput& in) -> Answer {
                                      return Json(unknown_description_keys(in.state<history::History>(1),
                                                                           in.state<Ai>(0).clock->now_ms()));
                                    }});
}

}  // namespace vantrel::ai
