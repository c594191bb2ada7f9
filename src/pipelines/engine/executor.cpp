#include "pipelines/engine/executor.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/ids.hpp"
#include "pipelines/engine/loop_guard.hpp"
#include "pipelines/engine/masking.hpp"
#include "pipelines/engine/step_attempts.hpp"
#include "pipelines/engine/step_graph.hpp"
#include "pipelines/engine/waiting_steps.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/step_accounts.hpp"
#include "pipelines/kinds/template.hpp"

namespace vantrel {
namespace {

// Steps that may keep a run waiting, and steps that wait for the local AI.
struct WaitClass {
  bool may_wait = false;
  bool local_ai = false;
};

WaitClass wait_class(const Node& node, const nodes::NodeSpec* kind) {
  return {node.kind == NodeKind::approval || (kind && kind->sends_out), is_local_ai_kind(kind)};
}

// The local-AI steps still ahead once `node_id` has run or is about to.
std::vector<std::string> ai_steps_after(const StepEnvironment& env, const Parked& state, std::string_view node_id) {
  return local_ai_steps_ahead(env.catalogue, state.workflow, node_id,
                              lookahead_start_nodes(state.workflow, node_id, state.ready, state.delivered, state.done),
                              state.done);
}

AiStepContext ai_step_context(const StepEnvironment& env, const Parked& state, const StepLog& log,
                              std::uint64_t waiting_since) {
  std::string trigger_label = state.run.trigger_node_id;
  if (const Node* trigger = find_node(state.workflow, state.run.trigger_node_id)) {
    const nodes::NodeSpec* kind = env.catalogue.find(trigger->type_id);
    trigger_label = kind ? kind->name : trigger->type_id;
  }
  return AiStepContext{state.run.id,   state.workflow.id, state.workflow.name,
                       std::move(trigger_label), log.name, ai_steps_after(env, state, log.node_id),
                       state.run.started_at, waiting_since};
}

// The step's "privateText" setting, else its kind's default.
std::optional<bool> makes_run_private(const Node& node, const nodes::NodeSpec* kind) {
  if (auto own = nodes::bool_member(node.config, "privateText")) return own;
  if (kind) return kind->private_by_default;
  return std::nullopt;
}

// Settles the node's edges into the nodes the trigger reaches, handing the
// output on along those its port allows: a copy to each but the last, which
// takes the output itself.
void route_output(Parked& state, std::string_view node_id, MarkedValue* output,
                  const std::optional<std::string>& port) {
  if (state.waiting_on.empty()) return;
  std::vector<MarkedValue>* last = nullptr;
  for (const auto& edge : state.workflow.edges) {
    if (edge.from_node != node_id) continue;
    auto count = state.waiting_on.find(edge.to_node);
    if (count == state.waiting_on.end()) continue;
    if (output && (!port || edge.from_port == *port)) {
      if (last) last->push_back(*output);
      last = &state.delivered[edge.to_node];
    }
    if (count->second > 0 && --count->second == 0) state.ready.push_back(edge.to_node);
  }
  if (last) last->push_back(std::move(*output));
}

RunStatus final_status(const RunRecord& run, std::optional<std::uint8_t> cancel_mark) {
  if (cancel_mark) return *cancel_mark == 0 ? RunStatus::cancelled : RunStatus::expired;
  auto any = [&](StepStatus status) {
    return std::any_of(run.steps.begin(), run.steps.end(), [&](const StepLog& s) { return s.status == status; });
  };
  if (any(StepStatus::cancelled)) return RunStatus::cancelled;
  if (any(StepStatus::failed)) return RunStatus::failed;
  if (any(StepStatus::rejected)) return RunStatus::rejected;
  if (any(StepStatus::expired)) return RunStatus::expired;
  return RunStatus::succeeded;
}

// The state a new run starts from: the nodes the trigger reaches, and how
// many edges each of them waits for.
Parked starting_state(Workflow workflow, RunRecord run, bool private_run) {
  const std::string trigger_id = run.trigger_node_id;
  std::set<std::string, std::less<>> reachable{trigger_id};
  std::deque<std::string> queue{trigger_id};
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    for (const Node* next : next_nodes(workflow, id)) {
      if (reachable.insert(next->id).second) queue.push_back(next->id);
    }
  }
  Parked state;
  for (const auto& edge : workflow.edges) {
    if (!reachable.contains(edge.from_node) || !reachable.contains(edge.to_node)) continue;
    if (!find_node(workflow, edge.from_node) || !find_node(workflow, edge.to_node)) continue;
    ++state.waiting_on[edge.to_node];
  }
  state.workflow = std::move(workflow);
  state.run = std::move(run);
  state.private_run = private_run;
  state.ready.push_back(trigger_id);
  return state;
}

}  // namespace

void TurnHoldingStore::record_run(const RunRecord& run) {
  inner_.record_run(run);
  const bool delaying = !run.steps.empty() && run.steps.back().type_id == kDelayTypeId &&
                        run.steps.back().status == StepStatus::running;
  if (run.status == RunStatus::waiting || delaying) turn_.release();
}

void TurnHoldingStore::park_run(const Parked& parked) { inner_.park_run(parked); }

void TurnHoldingStore::remove_parked_run(std::string_view run_id) { inner_.remove_parked_run(run_id); }

RunRecord run_steps(const StepEnvironment& env, Parked state, const Json& trigger_item) {
  PipelineHost& host = *env.host;
  const std::string trigger_id = state.run.trigger_node_id;
  // A run parked at a local-AI step keeps the time it began waiting there.
  std::optional<std::pair<std::string, std::uint64_t>> resumed_at;
  if (!state.ready.empty() && state.queued_since) resumed_at.emplace(state.ready.front(), *state.queued_since);
  std::optional<std::uint8_t> cancel_mark;
  bool used_local_ai = false;  // a local-AI step finished without a cancel mark
  bool row_ended = false;      // the run's queue row was ended for good
  // A resumed run's row stays until the step it stopped at is over.
  bool row_left = state.run.status == RunStatus::waiting;
  // The pipeline stays as it is for the whole run: where no node names an
  // account no step has one, and where one does, each step's walk upstream
  // looks nodes up in one index.
  const bool names_accounts = std::any_of(state.workflow.nodes.begin(), state.workflow.nodes.end(),
                                          [](const Node& n) { return n.account_ref.has_value(); });
  std::optional<GraphIndex> graph;

  while (!state.ready.empty()) {
    const std::string id = std::move(state.ready.front());
    state.ready.pop_front();
    if (!state.done.insert(id).second) continue;
    const Node* found = find_node(state.workflow, id);
    if (!found) continue;
    const Node& node = *found;
    const bool is_trigger = id == trigger_id;
    const bool is_step = runs_as_step(node.kind);

    if (!is_trigger && is_step) {
      if (const std::uint8_t mark = host.run_cancel_mark(state.run.id); mark != 2) {
        cancel_mark = mark;
        break;
      }
    }

    std::vector<MarkedValue> delivered;
    if (auto it = state.delivered.find(id); it != state.delivered.end()) {
      delivered = std::move(it->second);
      state.delivered.erase(it);
    }
    std::uint8_t input_marks = 0;
    for (const auto& d : delivered) input_marks |= d.marks;
    if (state.trigger_out && refers_to_trigger(node.config)) input_marks |= state.trigger_out->marks;

    if (!is_step) {
      route_output(state, id, nullptr, std::nullopt);
      continue;
    }

    const nodes::NodeSpec* kind = env.catalogue.find(node.type_id);
    StepLog log;
    log.node_id = node.id;
    log.type_id = node.type_id;
    log.name = kind ? kind->name : node.type_id;
    log.started_at = env.clock.now_ms();
    log.input = nullptr;
    log.output = nullptr;

    if (!is_trigger && delivered.empty()) {
      log.status = StepStatus::skipped;
      log.finished_at = log.started_at;
      state.run.steps.push_back(std::move(log));
      route_output(state, id, nullptr, std::nullopt);
      continue;
    }
    const std::uint64_t waiting_since =
        resumed_at && resumed_at->first == id ? resumed_at->second : log.started_at;

    // Parked before a step that may wait, so a restart can go on from here.
    const WaitClass waits = wait_class(node, kind);
    bool parked = false;
    if ((waits.may_wait || waits.local_ai) && !is_trigger && !state.private_run && state.hidden.empty()) {
      Parked kept = state;
      kept.ready.push_front(id);
      kept.done.erase(id);
      if (!delivered.empty()) kept.delivered[id] = delivered;
      kept.run.status = RunStatus::waiting;
      kept.queued_since = waits.local_ai ? std::optional(waiting_since) : std::nullopt;
      env.store.park_run(kept);
      parked = true;
    }

    Json input;
    if (is_trigger) {
      input = trigger_item;
    } else if (!kind || !kind->merges_inputs) {
      input = std::move(delivered.front().value);
    } else {
      input = Json::array();
      for (auto& d : delivered) input.push_back(std::move(d.value));
    }

    log.status = waits.may_wait ? StepStatus::waiting : StepStatus::running;
    if (!is_trigger) log.input = stored_step_value(input, state.hidden, state.private_run);
    // Hidden texts are only ever added: the input stored now still holds at
    // the end unless the step hid more or made the run private.
    const std::size_t hidden_before = state.hidden.size();
    const bool private_before = state.private_run;
    state.run.steps.push_back(std::move(log));
    const std::size_t index = state.run.steps.size() - 1;
    if (waits.may_wait) {
      state.run.status = RunStatus::waiting;
    } else if (waits.local_ai) {
      state.run.status = RunStatus::running;
    }
    env.store.record_run(state.run);
    if (!is_trigger && (waits.may_wait || node.type_id == kDelayTypeId)) host.ai_queue_end(state.run.id, false);
    set_approved_during_step(false);

    // Any other step that asks the user (a send's "Ask me first") parks the
    // run only while it asks: a restart asks the same question again, and
    // once the answer is in, a restart never makes the step's change again.
    bool asked_parked = false;
    struct Questions {
      StepQuestionHooks kept;
      ~Questions() { set_step_question_hooks(std::move(kept)); }
    } questions{set_step_question_hooks(
        parked || is_trigger
            ? StepQuestionHooks{}
            : StepQuestionHooks{
                  [&] {
                    if (state.private_run || !state.hidden.empty()) return;
                    Parked kept = state;
                    kept.run.steps.resize(index);
                    kept.ready.push_front(id);
                    kept.done.erase(id);
                    std::vector<MarkedValue>& again = kept.delivered[id];
                    again = delivered;
                    if (kind && kind->merges_inputs) {
                      for (std::size_t i = 0; i < again.size() && i < input.size(); ++i) again[i].value = input[i];
                    } else if (!again.empty()) {
                      again.front().value = input;
                    }
                    kept.run.status = RunStatus::waiting;
                    kept.queued_since.reset();
                    env.store.park_run(kept);
                    asked_parked = true;
                    state.run.steps[index].status = StepStatus::waiting;
                    state.run.status = RunStatus::waiting;
                    env.store.record_run(state.run);
                  },
                  [&] {
                    // A row kept from before a restart goes too, even when
                    // this time the question was asked without one.
                    if (!asked_parked && !row_left) return;
                    asked_parked = false;
                    row_left = false;
                    env.store.remove_parked_run(state.run.id);
                    state.run.steps[index].status = StepStatus::running;
                    state.run.status = RunStatus::running;
                    env.store.record_run(state.run);
                  }})};

    StepOutcome outcome = [&]() -> StepOutcome {
      if (!kind) return refused_step(fmt::format(fmt::runtime(kUnknownNodeType), node.type_id));
      if (kind->sends_out) {
        if (auto refusal = private_data_refusal(input_marks)) return refused_step(std::move(*refusal));
      }
      std::optional<std::string> account;
      if (names_accounts) {
        if (!graph) graph.emplace(state.workflow.nodes, state.workflow.edges);
        account = find_account_node(env.catalogue, state.workflow, *graph, id);
      }
      if (account) account = pick_account_for_step(*kind, node.config, *account, host.accounts(*account));
      StepRunOptions options{state.run.id, &state.hidden, std::move(account), false, input_marks};
      if (!state.run.trigger_node_id.empty()) options.trigger_node_id = state.run.trigger_node_id;
      RetryListener on_retry = [&](std::uint32_t attempt, std::string_view message, bool wait_given,
                                   std::uint64_t wait_ms) {
        note_retry(state.run, index, env.store, env.clock, state.hidden, attempt, message, wait_given, wait_ms);
      };
      const Json* trigger_output = state.trigger_out ? &state.trigger_out->value : nullptr;
      auto run_step = [&] {
        return run_with_trigger_output(
            trigger_output, [&] { return run_node_step(env, state.workflow, *kind, node, input, options, on_retry); });
      };
      if (!waits.local_ai) return run_step();
      struct Restore {
        std::optional<AiStepContext> kept;
        ~Restore() { set_ai_step_context(std::move(kept)); }
      } restore{set_ai_step_context(ai_step_context(env, state, state.run.steps[index], waiting_since))};
      return run_step();
    }();

    if (makes_run_private(node, kind).value_or(false)) state.private_run = true;
    StepLog& ended = state.run.steps[index];
    ended.attempts = outcome.attempts;
    ended.finished_at = env.clock.now_ms();
    if (is_trigger || state.hidden.size() != hidden_before || state.private_run != private_before) {
      ended.input = stored_step_value(input, state.hidden, state.private_run);
    }
    ended.error.reset();
    ended.retry_at.reset();
    std::optional<MarkedValue> deliverable;
    std::optional<std::string> port;
    // What the Approvals window shows for a step the user approved.
    PendingEntryUpdate approved_result = PendingLink{};
    if (!outcome.result) {
      ended.status = StepStatus::failed;
      ended.error = stored_step_text(outcome.result.error().message, state.hidden);
    } else if (auto* rejected = std::get_if<StepOutput::Rejected>(&outcome.result->result)) {
      ended.status = StepStatus::rejected;
      ended.error = stored_step_text(rejected->message, state.hidden);
    } else if (auto* expired = std::get_if<StepOutput::Expired>(&outcome.result->result)) {
      ended.status = StepStatus::expired;
      ended.error = stored_step_text(expired->message, state.hidden);
    } else {
      Json* value = nullptr;
      if (auto* plain = std::get_if<StepOutput::Output>(&outcome.result->result)) {
        value = &plain->value;
      } else {
        auto& routed = std::get<StepOutput::Routed>(outcome.result->result);
        value = &routed.value;
        port = routed.port;
      }
      ended.status = StepStatus::succeeded;
      ended.output = stored_step_value(*value, state.hidden, state.private_run);
      if (kind && kind->link_field) approved_result = PendingLink{changed_text_field(*value, input, *kind->link_field)};
      ended.port = port;
      const std::uint8_t marks = output_marks(kind, input_marks, *value);
      deliverable = MarkedValue{std::move(*value), marks};
    }
    // As history shows it: the run's private texts stay out of the Approvals window too.
    if (ended.error) approved_result = PendingOutcome{*ended.error};

    std::optional<std::uint8_t> mark_after;
    // A cloud send stops when its run is cancelled, so its step ends as cancelled too.
    if (waits.local_ai || is_cloud_ai_kind(kind)) {
      if (const std::uint8_t mark = host.run_cancel_mark(state.run.id); mark != 2) {
        mark_after = mark;
        ended.status = mark == 0 ? StepStatus::cancelled : StepStatus::expired;
        ended.error = mark == 0 ? std::nullopt : std::optional<std::string>(kLocalAiWaitedTooLong);
        ended.output = nullptr;
        ended.port.reset();
        deliverable.reset();
        approved_result = PendingOutcome{kRunStoppedOutcome};
      }
    }
    if (waits.local_ai) {
      row_ended = false;
      if (!mark_after) used_local_ai = true;
    }
    if (approved_during_step()) {
      host.update_pending_entry(state.run.id, id, approved_result);
      set_approved_during_step(false);
    }
    if (is_trigger && deliverable) state.trigger_out = *deliverable;
    if (state.run.status == RunStatus::waiting) state.run.status = RunStatus::running;
    // The step's end goes into the next save, the next step's start or the
    // run's end, which comes before anything else acts: one commit a step.
    // A parked run's is saved before its parked state goes.
    if (parked || row_left) {
      env.store.record_run(state.run);
      env.store.remove_parked_run(state.run.id);
    }
    row_left = false;
    if (mark_after) {
      cancel_mark = mark_after;
      break;
    }
    route_output(state, id, deliverable ? &*deliverable : nullptr, port);
    // The queue forgets the run as soon as no local-AI step is left ahead.
    if (used_local_ai && !row_ended) {
      row_ended = ai_steps_after(env, state, id).empty();
      if (row_ended) host.ai_queue_end(state.run.id, true);
    }
  }

  if (!row_ended) host.ai_queue_end(state.run.id, true);
  state.run.status = final_status(state.run, cancel_mark);
  state.run.finished_at = env.clock.now_ms();
  env.store.record_run(state.run);
  return std::move(state.run);
}

void run_pipeline(RunStartRequest request) {
  request.turn.wait();
  const EngineHandles& handles = request.handles;
  Clock& clock = *handles.clock;
  TurnHoldingStore store(*handles.store, std::move(request.turn));

  bool private_run = false;
  if (const Node* trigger = find_node(request.workflow, request.trigger_node_id)) {
    private_run = makes_run_private(*trigger, handles.catalogue->find(trigger->type_id)).value_or(false);
  }

  RunRecord run;
  run.id = new_id();
  run.workflow_id = request.workflow.id;
  run.trigger_node_id = request.trigger_node_id;
  run.started_at = clock.now_ms();
  run.status = RunStatus::running;
  // First saved with its trigger step's start, straight after.

  const StepEnvironment env{*handles.catalogue, handles.host, store, clock};
  RunRecord ended = run_steps(env, starting_state(std::move(request.workflow), std::move(run), private_run),
                              request.trigger_item);
  note_written_texts(*handles.loop_guard, *handles.catalogue, ended, clock.now_ms());
}

void resume_run(Parked state, const EngineHandles& handles) {
  Clock& clock = *handles.clock;
  const StepEnvironment env{*handles.catalogue, handles.host, *handles.store, clock};
  RunRecord ended = run_steps(env, std::move(state), Json(nullptr));
  note_written_texts(*handles.loop_guard, *handles.catalogue, ended, clock.now_ms());
}

}  // namespace vantrel
