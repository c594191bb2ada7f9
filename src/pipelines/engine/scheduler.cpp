/*
 * Works a timetable of live triggers from a single thread, whose loop alternates between a tick,
 * which hands the due entries to spawn_poll_thread, and a wait for a message or the next due time.
 * Messages are handled on that same thread, so the workflows and the timetable carry no lock;
 * other threads post through the sender in the slot. A reload or an account change rebuilds the
 * timetable with build_timetable, which moves unchanged entries out of the old one and leaves the
 * others there. Stopping closes the channel first and only then waits, because the closed channel
 * is what ends the loop.
 */
#include "pipelines/engine/scheduler.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/thread.hpp"
#include "pipelines/engine/polling.hpp"
#include "pipelines/engine/step_graph.hpp"
#include "pipelines/engine/turns.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/step_accounts.hpp"

namespace vantrel {
namespace {

// The line that names a trigger's schedule, as the console shows it.
std::string trigger_schedule_line(const EngineHandles& handles, const Workflow& workflow, std::string_view node_id,
                                  const ScheduledTrigger& entry) {
  const std::string name = trigger_display_name(*handles.catalogue, workflow, node_id);
  // A listening entry has an interval and falls due like the others; its line just doesn't mention
  // it.
  if (entry.listens) return fmt::format(fmt::runtime(kListensForEvents), name);
  return fmt::format(fmt::runtime(kChecksEvery), name, duration_text(entry.interval));
}

// Copies out the matching keys and sorts them by pipeline id, then node id. The map's own order is
// arbitrary, and the checks run or start in the order of this list.
std::vector<TriggerKeyPair> sorted_keys_where(const Timetable& timetable,
                                              const std::function<bool(const TriggerKeyPair&, const ScheduledTrigger&)>& keep) {
  std::vector<TriggerKeyPair> keys;
  for (const auto& [key, entry] : timetable) {
    if (keep(key, entry)) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

std::size_t TriggerKeyHash::operator()(const TriggerKeyPair& key) const {
  const std::size_t a = std::hash<std::string>{}(key.first);
  // The second hash is mixed with shifted copies of the first, so the two ids aren't
  // interchangeable and equal ids don't cancel out to 0, as they would with a plain XOR.
  return a ^ (std::hash<std::string>{}(key.second) + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

std::string trigger_key(std::string_view pipeline_id, std::string_view node_id) {
  return fmt::format("{}/{}", pipeline_id, node_id);
}

SchedulerSlot::~SchedulerSlot() { stop_scheduler(*this); }

void stop_scheduler(SchedulerSlot& slot, std::optional<std::chrono::milliseconds> most) {
  // Each lock is a temporary that is released at the end of its statement. Nothing is locked
  // during the join below, so the scheduler thread can still use the slot while it finishes.
  slot.sender.lock()->reset();
  std::thread thread = std::move(*slot.thread.lock());
  // The thread was moved out of the slot, so a second stop, such as the destructor's after an
  // explicit one, finds nothing to join and returns here.
  if (!thread.joinable()) return;
  // A callback on the thread itself held the slot last: it ends by itself.
  const bool own = thread.get_id() == std::this_thread::get_id();
  // A thread can't join itself, so on its own thread it is detached. With a time limit, the future
  // is waited on first, because std::thread has no timed join; if it isn't ready in time, the
  // thread is let go as well.
  if (own || (most && slot.ended.valid() && slot.ended.wait_for(*most) != std::future_status::ready)) {
    thread.detach();
  } else {
    thread.join();
  }
}

void send_to_scheduler(SchedulerSlot& slot, SchedulerMessage message) {
  auto sender = slot.sender.lock();
  if (sender.poisoned() || !*sender) return;
  (*sender)->send(std::move(message));
}

Timetable build_timetable(const std::vector<Workflow>& workflows, Timetable& old, std::uint64_t now,
                          const EngineHandles& handles) {
  Timetable fresh;
  fresh.reserve(old.size());
  const nodes::NodeCatalogue& catalogue = *handles.catalogue;
  // With no step types loaded no trigger can be made: the result is empty and every entry stays in
  // `old`.
  if (catalogue.types.empty()) return fresh;
  for (const Workflow& workflow : workflows) {
    if (!workflow.enabled) continue;
    // Spares a pipeline in which no step names an account the search for an account node at each
    // of its triggers.
    const bool names_accounts =
        std::any_of(workflow.nodes.begin(), workflow.nodes.end(), [](const Node& n) { return n.account_ref.has_value(); });
    for (const Node& node : workflow.nodes) {
      const nodes::NodeSpec* kind = catalogue.find(node.type_id);
      // This asks whether the kind states `listens` at all, not whether it is true: a polling
      // trigger that states false passes, and the value itself is read when the entry is made.
      if (!kind || !kind->listens || !kind->poll_interval || !kind->make_trigger) continue;
      const std::optional<std::uint64_t> interval = kind->poll_interval(node.config);
      // An interval of 0 would have the trigger checked on every tick.
      if (!interval || *interval == 0) continue;
      // Declared outside the condition so that `settings` can refer to either source without a
      // copy and stay valid until the entry is built.
      Json made;
      if (kind->trigger_settings) made = kind->trigger_settings(workflow, node.id);
      const Json& settings = kind->trigger_settings ? made : node.config;

      const std::optional<std::string> named =
          names_accounts ? find_account_node(catalogue, workflow, node.id) : std::nullopt;
      std::optional<std::string> chosen;
      if (named) chosen = pick_account_for_step(*kind, node.config, *named, handles.host->accounts(*named));

      TriggerKeyPair key{workflow.id, node.id};
      // An unchanged entry moves over as it is; a replaced one stays in `old`
      // for the caller to compare and release.
      auto previous = old.find(key);
      // Both must match: the same settings under another account still need a new trigger object.
      // Extracting moves the map node itself, so the due time and the object's address survive,
      // and reload relies on that address.
      if (previous != old.end() && previous->second.settings == settings && previous->second.account == chosen) {
        fresh.insert(old.extract(previous));
        continue;
      }
      const std::string memory_key = trigger_key(workflow.id, node.id);
      if (chosen) {
        // Lets the list below hold two valid pointers even when there is no previous entry.
        const std::optional<std::string> no_account;
        for (const std::optional<std::string>* from :
             {previous != old.end() ? &previous->second.account : &no_account, &named}) {
          // Brings the memory kept under another account over to the chosen one before the new
          // trigger is made with the same memory key. With previous account A, named account B and
          // chosen account C, A is carried first and then B; a source equal to the chosen account
          // is passed over.
          if (*from && **from != *chosen) handles.host->carry_trigger_state(memory_key, **from, *chosen);
        }
      }
      std::unique_ptr<nodes::NodeTrigger> trigger =
          kind->make_trigger(settings, TriggerContext{memory_key, chosen, handles.host});
      // No trigger object means no entry; a previous entry for this key then stays in `old`.
      if (!trigger) continue;
      fresh.insert_or_assign(std::move(key),
                             ScheduledTrigger{std::move(chosen), settings,
                                              std::make_shared<LiveTrigger>(std::move(trigger)), *interval,
                                              now + *interval, kind->own_thread, *kind->listens});
    }
  }
  return fresh;
}

void Scheduler::tick(std::uint64_t now) {
  if (take_checks_brought_forward) {
    for (const std::string& id : take_checks_brought_forward(workflows_)) {
      for (auto& [key, entry] : timetable_) {
        // The minimum leaves an entry that is already overdue at its earlier time. The loop below
        // then treats the entry as due, so its next interval counts from about now.
        if (key.first == id) entry.due = std::min(entry.due, now);
      }
    }
  }
  std::vector<TriggerKeyPair> due;
  for (auto& [key, entry] : timetable_) {
    if (entry.due > now) continue;
    due.push_back(key);
    // Moved on before the checks start, whatever their outcome, so a failing check isn't due again
    // at once. Adding to the old due time keeps the rhythm: with due 1000, interval 500 and now
    // 1200 the next is 1500. With now 2300, 1500 has passed as well, so the next is 2800.
    entry.due += entry.interval;
    // Fell behind by more than an interval: checked once, not once per miss.
    if (now >= entry.due) entry.due = now + entry.interval;
  }
  if (due.empty()) return;
  std::sort(due.begin(), due.end());
  spawn_poll_thread(handles_, workflows_, timetable_, due, now);
}

std::chrono::milliseconds Scheduler::next_wait(std::uint64_t now) const {
  std::uint64_t wait = kLongestSchedulerWait.count();
  // An overdue entry gives 0, which also keeps the unsigned subtraction from wrapping. With now
  // 10000 and entries due at 12000 and 15000 the wait is 2000; an empty timetable gives the full
  // limit.
  for (const auto& [key, entry] : timetable_) wait = std::min(wait, entry.due > now ? entry.due - now : 0);
  return std::chrono::milliseconds(wait);
}

// An extra check beside the timetable: due times stay as they are, so the regular check still
// comes when it would have.
void Scheduler::check_now(std::vector<TriggerKeyPair> keys, std::uint64_t now) {
  if (!keys.empty()) spawn_poll_thread(handles_, workflows_, timetable_, keys, now);
}

void Scheduler::handle(SchedulerMessage message, std::uint64_t now) {
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, SchedulerMessage::Reload>) {
          reload(std::move(m.workflows), now);
        } else if constexpr (std::is_same_v<M, SchedulerMessage::AccountsChanged>) {
          std::vector<Workflow> list;
          list.reserve(workflows_.size());
          // Only switched-on pipelines are kept in `workflows_`, so this list has the same effect
          // as the last reload's. Entries whose chosen account is unchanged move over with their
          // due times; the others start a new interval, without a console line.
          for (const auto& [id, workflow] : workflows_) list.push_back(workflow);
          timetable_ = build_timetable(list, timetable_, now, handles_);
        } else if constexpr (std::is_same_v<M, SchedulerMessage::CheckPipeline>) {
          check_now(sorted_keys_where(timetable_,
                                      [&](const TriggerKeyPair& key, const ScheduledTrigger& entry) {
                                        return key.first == m.pipeline_id && entry.own_thread;
                                      }),
                    now);
        } else if constexpr (std::is_same_v<M, SchedulerMessage::CheckListening>) {
          check_now(sorted_keys_where(timetable_,
                                      [](const TriggerKeyPair&, const ScheduledTrigger& entry) { return entry.listens; }),
                    now);
        } else if constexpr (std::is_same_v<M, SchedulerMessage::RunNow>) {
          run_now(handles_, m.workflow);
        } else if constexpr (std::is_same_v<M, SchedulerMessage::RunAgain>) {
          run_again(handles_, std::move(m.workflow), std::move(m.node_id), std::move(m.output));
        }
      },
      message.value);
}

void Scheduler::reload(std::vector<Workflow> list, std::uint64_t now) {
  std::erase_if(list, [](const Workflow& w) { return !w.enabled; });

  // The old state, noted without copies: a trigger object taken over keeps
  // its address, and a replaced or removed entry stays in `previous`.
  std::vector<const LiveTrigger*> old_triggers;
  old_triggers.reserve(timetable_.size());
  // Must be gathered before the rebuild, which empties taken-over entries out of the old
  // timetable.
  for (const auto& [key, entry] : timetable_) old_triggers.push_back(entry.trigger.get());
  std::sort(old_triggers.begin(), old_triggers.end());

  // Has to live until the comparisons are done. If a replaced trigger were freed earlier, a new
  // one could be given its address and pass for taken over.
  Timetable previous = std::move(timetable_);
  timetable_ = build_timetable(list, previous, now, handles_);
  auto taken_over = [&](const ScheduledTrigger& entry) {
    return std::binary_search(old_triggers.begin(), old_triggers.end(), entry.trigger.get());
  };

  // Each pipeline's entries, in node order, found by one sort of the
  // timetable. Sorted by the pipeline id's hash first: ids share long
  // prefixes, and comparing them would be most of the sort.
  struct Listed {
    std::size_t hash;
    std::string_view pipeline;
    const std::string* node;
    const ScheduledTrigger* entry;
  };
  const std::hash<std::string_view> hash_of;
  std::vector<Listed> listed;
  listed.reserve(timetable_.size());
  for (const auto& [key, entry] : timetable_) listed.push_back({hash_of(key.first), key.first, &key.second, &entry});
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    return a.pipeline != b.pipeline ? a.pipeline < b.pipeline : *a.node < *b.node;
  });
  auto entries_of = [&](std::string_view id) {
    const std::size_t hash = hash_of(id);
    // Compares by hash and then pipeline, the same leading order as the sort, and leaves the node
    // out, so it lands on the pipeline's first node. Comparing the id as well keeps apart two
    // pipelines whose hashes happen to be equal.
    auto first = std::lower_bound(listed.begin(), listed.end(), std::pair(hash, id),
                                  [](const Listed& item, const auto& wanted) {
                                    return item.hash != wanted.first ? item.hash < wanted.first
                                                                     : item.pipeline < wanted.second;
                                  });
    auto last = first;
    while (last != listed.end() && last->hash == hash && last->pipeline == id) ++last;
    return std::ranges::subrange(first, last);
  };

  // The old pipelines' map entries are reused for the new ones; what is left
  // in `old_workflows` was switched off.
  WorkflowMap old_workflows = std::move(workflows_);
  // A moved-from map is valid but its contents are unspecified; clearing it gives a known empty
  // start.
  workflows_.clear();
  workflows_.reserve(list.size());
  for (Workflow& workflow : list) {
    auto kept = old_workflows.extract(workflow.id);
    const bool was_on = !kept.empty();
    if (!was_on) console_line(handles_, workflow.id, ConsoleLevel::ok, kSwitchedOn, std::nullopt);
    for (const Listed& item : entries_of(workflow.id)) {
      const std::string& node_id = *item.node;
      if (!was_on) {
        console_line(handles_, workflow.id, ConsoleLevel::info,
                     trigger_schedule_line(handles_, workflow, node_id, *item.entry), node_id);
      } else if (!taken_over(*item.entry) && !previous.contains({workflow.id, node_id})) {
        console_line(handles_, workflow.id, ConsoleLevel::info,
                     fmt::format(fmt::runtime(kSettingsChanged),
                                 trigger_schedule_line(handles_, workflow, node_id, *item.entry)),
                     node_id);
      }
    }
    if (kept) {
      kept.mapped() = std::move(workflow);
      workflows_.insert(std::move(kept));
    } else {
      // The id is copied out first, because the workflow that holds it is handed over in the same
      // call.
      std::string id = workflow.id;
      workflows_.insert_or_assign(std::move(id), std::move(workflow));
    }
  }
  for (const auto& [id, workflow] : old_workflows) {
    console_line(handles_, id, ConsoleLevel::info, kSwitchedOff, std::nullopt);
  }

  // A record stays while its trigger is still there with the same settings.
  if (handles_.health) {
    // The last comparison covers a trigger remade for another account only: its settings are
    // equal, so its health record stays.
    prune_trigger_health(*handles_.health, [&](const TriggerKeyPair& key) {
      auto now_entry = timetable_.find(key);
      if (now_entry == timetable_.end()) return false;
      if (taken_over(now_entry->second)) return true;
      auto old_entry = previous.find(key);
      return old_entry != previous.end() && old_entry->second.settings == now_entry->second.settings;
    });
  }
  previous.clear();  // triggers not taken over go here; a running check keeps its own
}

void scheduler_thread_entry(SchedulerReceiver receiver, EngineHandles handles) {
  Clock& clock = *handles.clock;
  Scheduler scheduler(std::move(handles));
  for (;;) {
    const std::uint64_t now = clock.now_ms();
    // Ticks again after every message too, so entries a message changed are taken into account
    // before the next wait is worked out.
    scheduler.tick(now);
    // Read after the checks that ran here, so they push the next tick back.
    const auto deadline = clock.monotonic() + scheduler.next_wait(now);
    for (;;) {
      // Due times are wall-clock, but the wait is measured on the monotonic clock, so setting the
      // system time doesn't stretch or cut a wait in progress. A deadline already passed gives 0,
      // never a negative wait.
      const auto left =
          std::max(std::chrono::milliseconds(0),
                   std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.monotonic()));
      auto received = receiver.receive_for(clock, left);
      if (received.status == SchedulerReceiver::Status::closed) return;
      if (received.status == SchedulerReceiver::Status::message) {
        scheduler.handle(std::move(*received.message), clock.now_ms());
      } else if (clock.monotonic() < deadline) {
        continue;  // woken early without a message
      }
      break;
    }
  }
}

std::expected<void, std::string> start_scheduler(SchedulerSlot& slot, EngineHandles handles) {
  auto [sender, receiver] = make_channel<SchedulerMessage>();
  // The thread body must be copyable: the receiver goes in a shared box.
  auto box = std::make_shared<std::optional<SchedulerReceiver>>(std::move(receiver));
  auto ended = std::make_shared<std::promise<void>>();
  // Set before the thread starts, so a stop that finds the thread in the slot also finds its
  // future.
  slot.ended = ended->get_future().share();
  auto thread = spawn_named(kSchedulerThreadName, [box, ended, handles = std::move(handles)]() mutable {
    SchedulerReceiver r = std::move(**box);
    box.reset();
    scheduler_thread_entry(std::move(r), std::move(handles));
    // Comes after the entry function has returned and its Scheduler is destroyed, so a timed stop
    // that sees this ready has only the thread's own ending left to join.
    ended->set_value();
  });
  if (!thread) return std::unexpected(thread.error());
  *slot.sender.lock() = std::move(sender);
  *slot.thread.lock() = std::move(*thread);
  return {};
}

}  // namespace vantrel
