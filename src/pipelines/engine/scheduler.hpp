// The scheduler decides when each switched-on trigger step is checked. One
// thread owns the timetable of live triggers; it wakes when an entry falls
// due, at the latest every 300 s, or at once when a message arrives.
// Everything it keeps lives in memory: after a start every trigger counts
// from the first Reload.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>  // Json members need the full type

#include "base/channel.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "pipelines/engine/engine_handles.hpp"
#include "pipelines/engine/trigger_health.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel {

inline constexpr char kSchedulerThreadName[] = "pipelines-scheduler";
inline constexpr char kSchedulerNotStarted[] = "pipelines scheduler not started: ";
inline constexpr char kSwitchedOn[] = "Switched on";
inline constexpr char kSwitchedOff[] = "Switched off";
inline constexpr char kChecksEvery[] = "{} checks every {}";
inline constexpr char kListensForEvents[] = "{} listens for new events";
inline constexpr char kSettingsChanged[] = "Settings changed: {}, counting from now";
inline constexpr std::chrono::milliseconds kLongestSchedulerWait{300'000};

struct SchedulerMessage {
  // Every stored pipeline, in sidebar order.
  struct Reload {
    std::vector<Workflow> workflows;
  };
  struct RunNow {
    Workflow workflow;
  };
  // A live chat connection queued new events.
  struct CheckListening {};
  struct RunAgain {
    Workflow workflow;
    std::string node_id;
    Json output;
  };
  // A pipeline was just switched on: its own-thread triggers are checked at once.
  struct CheckPipeline {
    std::string pipeline_id;
  };
  struct AccountsChanged {};

  std::variant<Reload, RunNow, CheckListening, RunAgain, CheckPipeline, AccountsChanged> value;
};

using SchedulerSender = ChannelSender<SchedulerMessage>;
using SchedulerReceiver = ChannelReceiver<SchedulerMessage>;

// Where the scheduler's sender is kept; empty when the scheduler never started.
// The slot owns the thread: letting go of it stops the thread and waits for
// it, so nothing the scheduler does (a check, a console line to the page)
// comes after its owner is gone.
struct SchedulerSlot {
  SchedulerSlot() = default;
  SchedulerSlot(const SchedulerSlot&) = delete;
  SchedulerSlot& operator=(const SchedulerSlot&) = delete;
  ~SchedulerSlot();

  Guarded<std::optional<SchedulerSender>> sender;
  Guarded<std::thread> thread;
  // Ready once the thread's body has returned.
  std::shared_future<void> ended;
};

// Posts without blocking; dropped without a word when no scheduler runs, the
// slot is poisoned or the scheduler has ended.
void send_to_scheduler(SchedulerSlot& slot, SchedulerMessage message);

// Drops the sender and waits until the thread has ended: it handles what was
// already sent, then stops. Later messages are dropped. On the scheduler's
// own thread it only lets go of the thread. With `most`, it waits no longer
// than that: a check in progress (a request up to its time limit, a keyring
// prompt) then ends on its own while the caller goes on.
void stop_scheduler(SchedulerSlot& slot, std::optional<std::chrono::milliseconds> most = std::nullopt);

// A trigger object behind its own lock, held for exactly one check.
struct LiveTrigger {
  explicit LiveTrigger(std::unique_ptr<nodes::NodeTrigger> trigger) : object(std::move(trigger)) {}
  Guarded<std::unique_ptr<nodes::NodeTrigger>> object;
};

struct ScheduledTrigger {
  std::optional<std::string> account;
  Json settings;  // what the trigger object was made from
  std::shared_ptr<LiveTrigger> trigger;
  std::uint64_t interval = 0;  // ms
  std::uint64_t due = 0;       // wall-clock ms
  bool own_thread = false;
  bool listens = false;
};

struct TriggerKeyHash {
  // Not noexcept on purpose: the maps then keep each entry's hash, so an
  // entry moved from the old timetable to the new one isn't hashed again.
  std::size_t operator()(const TriggerKeyPair& key) const;
};
using Timetable = std::unordered_map<TriggerKeyPair, ScheduledTrigger, TriggerKeyHash>;
using WorkflowMap = std::unordered_map<std::string, Workflow>;

// Development builds only: defined beside dev.sock, where a test asks to
// bring a pipeline's next checks forward instead of waiting out their
// interval. Asked at each tick: the pipelines among `on` that a test asked
// for since, each answered once; a request for one not on yet waits for it.
// In the shipped program the weak, hidden reference stays null.
[[gnu::weak, gnu::visibility("hidden")]] std::vector<std::string> take_checks_brought_forward(const WorkflowMap& on);

// "<pipeline id>/<node id>", the name under which a trigger keeps its memory.
std::string trigger_key(std::string_view pipeline_id, std::string_view node_id);

// The timetable of the switched-on pipelines' triggers. Entries whose
// settings and account did not change are taken over from `old` as they are
// (same object, same due time); the others are made anew, due one interval
// from now.
Timetable build_timetable(const std::vector<Workflow>& workflows, Timetable& old, std::uint64_t now,
                          const EngineHandles& handles);

// The state and work of the scheduler thread, apart from its waiting.
class Scheduler {
 public:
  explicit Scheduler(EngineHandles handles) : handles_(std::move(handles)) {}

  // Has every due entry checked once and moves its due time on.
  void tick(std::uint64_t now);
  // Until the earliest due entry, at most 300 s.
  std::chrono::milliseconds next_wait(std::uint64_t now) const;
  void handle(SchedulerMessage message, std::uint64_t now);

  const Timetable& timetable() const { return timetable_; }
  const WorkflowMap& workflows() const { return workflows_; }

 private:
  void reload(std::vector<Workflow> list, std::uint64_t now);
  void check_now(std::vector<TriggerKeyPair> keys, std::uint64_t now);

  EngineHandles handles_;
  WorkflowMap workflows_;
  Timetable timetable_;
};

// Body of the "pipelines-scheduler" thread: runs until every sender is gone.
void scheduler_thread_entry(SchedulerReceiver receiver, EngineHandles handles);

// Makes the channel, starts the thread and keeps the sender and the thread in
// the slot, once per slot. On failure the slot stays empty and the error is
// the system's reason.
std::expected<void, std::string> start_scheduler(SchedulerSlot& slot, EngineHandles handles);

}  // namespace vantrel
