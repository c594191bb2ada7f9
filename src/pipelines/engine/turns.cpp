/*
 * Lines up the runs of each pipeline and starts them on threads of their own. start_run takes a
 * ticket from the TurnTable, packs it as a RunTurn with the workflow and the trigger's output, and
 * hands all of it to run_pipeline on a new thread. Waiting and releasing go through the RunTurn,
 * which calls back into the table. run_now and run_again log a line and then go through start_run.
 */
#include "pipelines/engine/turns.hpp"

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/thread.hpp"
#include "pipelines/engine/engine_handles.hpp"
#include "pipelines/engine/executor.hpp"
#include "pipelines/engine/step_graph.hpp"
#include "pipelines/kinds/catalogue.hpp"

namespace vantrel {

// A lock left poisoned by a failed holder is used as it is: turns keep working.
TurnTable::Ticket TurnTable::take_ticket(std::string_view pipeline_id) {
  auto lock = turns_.lock();
  auto it = lock->find(pipeline_id);
  if (it == lock->end()) it = lock->emplace(std::string(pipeline_id), Turn{}).first;
  // Tickets count from 0, and a ticket's number is how many turns must finish before it. With 3
  // issued and 1 finished, the next ticket is 3 with 2 ahead, and it waits until finished reaches
  // 3.
  const std::uint64_t ticket = it->second.issued++;
  return Ticket{ticket, ticket - it->second.finished};
}

void TurnTable::wait_for_turn(std::string_view pipeline_id, std::uint64_t ticket) {
  auto lock = turns_.lock();
  changed_.wait(lock.native(), [&] {
    auto it = lock->find(pipeline_id);
    // A missing entry means that every issued turn has finished, so there is nothing to wait for.
    return it == lock->end() || it->second.finished >= ticket;
  });
}

void TurnTable::finish_turn(std::string_view pipeline_id) {
  {
    auto lock = turns_.lock();
    if (auto it = lock->find(pipeline_id); it != lock->end()) {
      ++it->second.finished;
      // With no turn outstanding the entry goes, which keeps the table small; the pipeline's next
      // ticket is 0 again.
      if (it->second.finished >= it->second.issued) lock->erase(it);
    }
  }
  // Waiters of all pipelines share this one condition, so each must wake and check its own entry.
  changed_.notify_all();
}

std::optional<Turn> TurnTable::entry(std::string_view pipeline_id) {
  auto lock = turns_.lock();
  auto it = lock->find(pipeline_id);
  if (it == lock->end()) return std::nullopt;
  return it->second;
}

void RunTurn::wait() const {
  if (table_) table_->wait_for_turn(pipeline_id_, ticket_);
}

void RunTurn::release() {
  if (!table_) return;
  // The table is taken out of the member first, so that one turn isn't counted as finished twice.
  auto table = std::move(table_);
  table->finish_turn(pipeline_id_);
}

std::string trigger_display_name(const nodes::NodeCatalogue& catalogue, const Workflow& workflow,
                                 std::string_view node_id) {
  if (const Node* node = find_node(workflow, node_id)) {
    if (const auto* kind = catalogue.find(node->type_id)) return kind->name;
  }
  return kTheTrigger;
}

void start_run(const EngineHandles& handles, Workflow workflow, std::string trigger_node_id, Json trigger_output) {
  // Taken here and not on the new thread, so runs line up in the order of the calls, however the
  // threads get scheduled.
  const auto ticket = handles.turns->take_ticket(workflow.id);
  if (ticket.ahead > 0) {
    console_line(handles, workflow.id, ConsoleLevel::wait,
                 ticket.ahead == 1 ? std::string(kRunWaitsForOne)
                                   : fmt::format(fmt::runtime(kRunWaitsForMany), ticket.ahead),
                 trigger_node_id);
  }
  // A copy, because the workflow itself is moved into the same request.
  std::string pipeline_id = workflow.id;
  // Shared so the thread's body can be copied; whatever is dropped unstarted
  // gives its turn up with it.
  auto carried = std::make_shared<RunStartRequest>(RunStartRequest{
      RunTurn(std::move(pipeline_id), handles.turns, ticket.number), std::move(workflow), std::move(trigger_node_id),
      std::move(trigger_output), handles});
  auto thread = spawn_named(kRunThreadName, [carried = std::move(carried)] { run_pipeline(std::move(*carried)); });
  if (!thread) {
    diag("pipelines", "can't start a run: " + thread.error());
    return;
  }
  thread->detach();
}

void run_now(const EngineHandles& handles, const Workflow& workflow) {
  for (const auto& node : workflow.nodes) {
    const auto* kind = handles.catalogue->find(node.type_id);
    if (!kind || !kind->listens) continue;
    console_line(handles, workflow.id, ConsoleLevel::info,
                 fmt::format(fmt::runtime(kRunNowLine), trigger_display_name(*handles.catalogue, workflow, node.id)),
                 node.id);
    // Each listening node gets a run with its own ticket and its own copy of the workflow. The
    // null output stands for a trigger that delivered nothing.
    start_run(handles, workflow, node.id, Json(nullptr));
  }
}

void run_again(const EngineHandles& handles, Workflow workflow, std::string trigger_node_id, Json trigger_output) {
  // Logged before start_run, as the workflow and the node id are moved away there.
  console_line(handles, workflow.id, ConsoleLevel::info,
               fmt::format(fmt::runtime(kRunAgainLine),
                           trigger_display_name(*handles.catalogue, workflow, trigger_node_id)),
               trigger_node_id);
  start_run(handles, std::move(workflow), std::move(trigger_node_id), std::move(trigger_output));
}

}  // namespace vantrel
