/*
 * Builds the pipelines service in two passes. `start_pipelines` creates the store in its opening
 * state, runs steps 8 to 22 on the calling thread, and returns a `Pipelines` whose parts share
 * that store. `open_and_reschedule` then runs steps 1 to 7, 13, 23 and 24, as a rule on a detached
 * thread: it finds the data folder, opens the database, reads the history key, fills or disables
 * the store, resumes parked runs and reschedules. The passes meet through shared pointers: store,
 * scheduler slot, feed windows, approvals and engine handles. Callbacks reach the application
 * through its link, so they can outlast it.
 */
#include "pipelines/pipelines.hpp"

#include "ai/ai_state.hpp"

#include <functional>
#include <thread>

#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/thread.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/auth/sign_in_watcher.hpp"
#include "pipelines/auth/web_credentials.hpp"
#include "pipelines/choices/choices.hpp"
#include "pipelines/commands/approvals_window.hpp"
#include "pipelines/commands/registry_command.hpp"
#include "pipelines/commands/summaries.hpp"
#include "pipelines/engine/console_lines.hpp"
#include "pipelines/engine/host_bindings.hpp"
#include "pipelines/engine/live_events.hpp"
#include "pipelines/engine/loop_guard.hpp"
#include "pipelines/engine/parked_recovery.hpp"
#include "pipelines/engine/trigger_health.hpp"
#include "pipelines/engine/turns.hpp"
#include "pipelines/feeds/feed_state.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/sandbox_client.hpp"
#include "pipelines/kinds/undo_records.hpp"
#include "pipelines/mcp/manager.hpp"
#include "pipelines/nodes/telegram/telegram_hub.hpp"
#include "pipelines/store/cursors.hpp"
#include "pipelines/store/database.hpp"
#include "pipelines/store/run_announce.hpp"
#include "pipelines/store/run_store.hpp"
#include "pipelines/web/fetcher.hpp"
#include "platform/app.hpp"
#include "platform/app_link.hpp"
#include "platform/sound.hpp"
#include "platform/speech.hpp"

namespace vantrel {
namespace {

// Both passes list their work as such steps. The number is more than a label: the start thread
// uses it to skip steps that lack a database or key, and `start_pipelines` hands it to
// `bind_host_slots`. Number 13 occurs in both lists, for two different steps.
struct StartStep {
  int number;  // the step's place in start-up
  const char* name;
  std::function<void()> run;  // none: its service comes later
};

// What the start thread works on before the store has it.
struct Opening {
  // Filled step by step by the start thread alone, so it needs no lock. After the "database" step
  // either `opened` or `failure` is set, and the later steps choose their path by that.
  std::optional<std::filesystem::path> dir;
  std::optional<OpenedDatabase> opened;
  std::optional<std::string> failure;
  bool failure_said = false;  // printed already by whoever found it
  HistoryKeyState key;
  ReadStates parked;  // the parked states the first pass opened
};

// Without a link the sender drops each event, so callers need no check for a program without
// windows. With one, the emit happens inside `with`, which hands over the application, and the
// payload is moved into it.
RawEventSender raw_sender(std::shared_ptr<platform::AppLink> link) {
  if (!link) return [](std::string_view, RawJson) {};
  return [link = std::move(link)](std::string_view event, RawJson payload) {
    link->with([&](platform::AppHandle& app) { app.emit_raw(event, std::move(payload)); });
  };
}

// Runs `use`, which reaches the application by its pointer, only while the
// application lives; without windows there is no application to wait for.
void while_app_lives(const std::shared_ptr<platform::AppLink>& link, const std::function<void()>& use) {
  if (!link) return use();
  link->with([&](platform::AppHandle&) { use(); });
}

// Posts through the slot while it exists; the slot belongs to `Pipelines`, so
// a callback never keeps the scheduler running by itself.
std::function<void(SchedulerMessage)> poster(const std::shared_ptr<SchedulerSlot>& slot) {
  // The slot is locked for each message. Once `Pipelines` and its other holders have let go of it,
  // a late message is dropped without a word.
  return [weak = std::weak_ptr<SchedulerSlot>(slot)](SchedulerMessage message) {
    if (auto held = weak.lock()) send_to_scheduler(*held, std::move(message));
  };
}

// Gives the loop guard its way to switch a pipeline off. The scheduler slot is held weakly, the
// store, feeds and host are shared, and `app` is a bare pointer that is used only inside
// `while_app_lives`.
SwitchOffLoopingPipeline loop_switch_off(std::shared_ptr<PipelinesStore> store, const std::shared_ptr<SchedulerSlot>& slot,
                              std::shared_ptr<FeedWindows> feeds, std::shared_ptr<PipelineHost> host,
                              std::shared_ptr<Clock> clock, platform::AppHandle* app,
                              std::shared_ptr<platform::AppLink> link) {
  return [store = std::move(store), weak = std::weak_ptr<SchedulerSlot>(slot), feeds = std::move(feeds),
          host = std::move(host), clock = std::move(clock), app,
          link = std::move(link)](std::string_view pipeline_id, std::string_view note) {
    // The hooks borrow the captures and the arguments of this one call by reference, so they must
    // not be kept after `switch_off_looping_pipeline` returns.
    LoopSwitchOffHooks hooks;
    hooks.reschedule = [&] {
      if (auto held = weak.lock()) reschedule_pipelines(*store, *held);
    };
    hooks.emit_changed = [&](std::string_view payload) {
      // What announcing reads of the service: its store and feed windows.
      Pipelines service;
      service.store = store;
      service.feed_windows = feeds;
      while_app_lives(link, [&] { announce_pipelines_changed(app, service, payload); });
    };
    hooks.notify = [&](std::string_view title, std::string_view text) { (void)host->notify_desktop(title, text); };
    switch_off_looping_pipeline(*store, pipeline_id, note, clock->now_ms(), hooks);
  };
}

// The named feeds and tags, read under the store lock and handed over after
// it; then the preferences of feeds that went while the program was closed.
void load_named_feeds(PipelinesStore& store, FeedWindows& feeds) {
  // Starts as an error because the `expected` needs some value before the list is read. It is
  // replaced under the lock, and a failed read is handed on to `sync_feed_windows` as an error,
  // not as an empty list.
  std::vector<NamedFeed> named;
  std::vector<FeedTag> tags;
  std::expected<std::vector<Workflow>, std::string> pipelines = std::unexpected(std::string());
  {
    // The inner block ends the store access before the feed windows are touched, so the two are
    // not held together. Any early return here leaves the feed windows as they were.
    auto access = store.access();
    if (!access) return;
    auto listed = list_feeds(access->db());
    if (!listed) return diag("pipelines", "can't read the named feeds: " + listed.error());
    auto tagged = list_feed_tags(access->db());
    if (!tagged) return diag("pipelines", "can't read the named feeds: " + tagged.error());
    named = std::move(*listed);
    tags = std::move(*tagged);
    pipelines = list_workflows(access->db());
  }
  set_named_feeds(feeds, named, tags);
  sync_feed_windows(&feeds, nullptr, pipelines);
  keep_feed_window_prefs_private(feeds);
}

// Whether the store holds at least one pipeline.
bool holds_a_pipeline(sql::Database& db) {
  // A query that fails counts as no pipeline. The one caller uses the answer to decide whether to
  // write the registry text early, so a wrong "no" costs only that head start.
  auto stmt = db.prepare("SELECT 1 FROM workflows LIMIT 1");
  if (!stmt) return false;
  auto row = stmt->step();
  // Two tests: the step itself must have succeeded, and it must have found a row.
  return row && *row;
}

// Steps 1-7 and what needs the open store: on their own thread, because
// reading the run-history key may wait on the keyring for as long as the
// user takes to answer it.
void open_and_reschedule(PipelinesStartContext context, std::shared_ptr<PipelinesStore> store,
                         std::shared_ptr<SchedulerSlot> scheduler, std::shared_ptr<FeedWindows> feeds,
                         std::shared_ptr<StartProgress> progress, EngineHandles engine,
                         std::shared_ptr<PendingApprovals> approvals) {
  // The steps below capture this and the parameters by reference, which holds because they all run
  // before the function returns.
  Opening o;
  const StartStep steps[] = {
      {1, "data-folder",
       [&] {
         if (!context.data_dir) {
           // The program said once why it has no data folder.
           o.failure = "no app data directory: " + context.data_dir.error();
           o.failure_said = true;
           return;
         }
         auto dir = ensure_data_dir(*context.data_dir);
         if (!dir) {
           o.failure = dir.error();
           return;
         }
         o.dir = std::move(*dir);
       }},
      {2, "database",
       [&] {
         // An early return like this still counts as having run: the loop records "database" in
         // the progress even when the data folder had already failed.
         if (o.failure) return;
         auto opened = open_pipelines_database(*o.dir);
         if (!opened) {
           o.failure = "can't open database: " + opened.error();
           return;
         }
         o.opened = std::move(*opened);
       }},
      // A key is made only when the keyring says for certain there is none.
      {3, "history-key",
       [&] {
         // The keyring may show a prompt first (a new keyring's password, or
         // unlocking it), which waits for the user: the page says so meanwhile.
         store->asking_keyring();
         // What comes back may hold no key. That is no failure of the opening: sealing is then
         // skipped and the store is filled without one.
         o.key = load_history_key(context.secrets);
       }},
      {4, "seal-older-steps", [&] { seal_older_steps(o.opened->db, *o.key.key); }},
      // Parked rows that can't be opened under the key go first, so their runs close as interrupted.
      {5, "close-interrupted-runs",
       [&] {
         // A missing key is passed as null. The states opened here are kept in `o.parked` for
         // "resume-parked-runs", which runs after the store has taken the database.
         o.parked = close_interrupted_runs(o.opened->db, o.key.key ? &*o.key.key : nullptr, context.clock->now_ms());
       }},
      {6, "account-links", nullptr},
      {7, "store",
       [&] {
         // The store leaves its opening state on both branches, by `disable` or by `fill`, so
         // whoever waits for it gets an outcome either way.
         if (o.failure) {
           if (!o.failure_said) diag("pipelines disabled", *o.failure);
           store->disable(*o.failure);
         } else {
           // The page shows a pipeline at once where there is one, and asks for
           // the registry with it: its text is written before the page is let in.
           // Without one it waits for the editor's first call.
           if (context.app && !context.catalogue && holds_a_pipeline(o.opened->db)) write_registry_ahead();
           // Database and key move into the store here. Anything that reads `o.opened->db`
           // directly has to come before this line, as the check for a pipeline does; later steps
           // go through `store`.
           store->fill(std::move(o.opened->db), std::move(o.key.key));
           pipelines_store_cell().set(store);
         }
         // A page that asked before the store settled (a keyring prompt can
         // outlast the commands' wait) reads it again.
         if (context.app_link) {
           // Sent after both outcomes, since a page has to learn of a disabled store as well as of
           // an open one.
           context.app_link->with(
               [](platform::AppHandle& app) { app.emit(kPipelinesChangedEvent, Json(kStoreSettledFrom)); });
         }
       }},
      {13, "named-feeds", [&] { load_named_feeds(*store, *feeds); }},
      {23, "resume-parked-runs",
       [&] {
         // Uses up `o.parked`. Without a database that collection is still empty, because the step
         // that fills it was skipped.
         auto recovered = recover_parked_runs(*store, *engine.catalogue, context.clock->now_ms(), std::move(o.parked));
         if (context.ai) {
           auto& queue = *context.ai->queue;
           // The saved order is put in place under the queue's own lock, and before
           // `resume_parked_runs` is called, so that resumed runs find it there.
           std::lock_guard held(queue.mutex);
           queue.saved_order = std::move(recovered.queue_order);
         }
         // With an AI state the order has just been moved from and its content is unspecified;
         // without one it is still full. Clearing makes both cases the same before the rest is
         // handed on.
         recovered.queue_order.clear();
         resume_parked_runs(std::move(recovered), engine, approvals.get());
       }},
      {24, "reschedule", [&] { reschedule_pipelines(*store, *scheduler); }},
  };
  for (const auto& step : steps) {
    // Without a database there is nothing for the steps between it and the store.
    const bool needs_database = step.number >= 3 && step.number <= 6;
    // If the database can't be opened, steps 3 to 6 are passed over, and the progress reads
    // data-folder, database, store, named-feeds, resume-parked-runs, reschedule. The "store" step
    // must stay outside this range, as it is the one that reports the failure.
    if (needs_database && !o.opened) continue;
    // Step 4 dereferences the key without a test of its own and relies on this line. Step 5 still
    // runs without a key.
    if (step.number == 4 && !o.key.key) continue;
    if (step.run) step.run();
    progress->ran(step.name);
  }
  // Comes after the loop whichever steps were skipped, so a failed opening also ends the wait in
  // `wait_until_done`.
  progress->finish();
}

}  // namespace

// The lock lets another thread read the list through `steps()` while the start thread is still
// adding to it.
void StartProgress::ran(std::string_view step) {
  std::lock_guard lock(mutex_);
  steps_.emplace_back(step);
}

// The flag is set under the mutex so that a waiter can't test it, miss the change and then sleep
// through the notification. Notifying after the unlock spares the woken thread a wait for the
// mutex.
void StartProgress::finish() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
}

// Returns a copy, because the list may grow as soon as the lock is released.
std::vector<std::string> StartProgress::steps() const {
  std::lock_guard lock(mutex_);
  return steps_;
}

// Returns true at once when the start has already finished, and false when the limit passes first.
// A limit of zero simply asks for the present state.
bool StartProgress::wait_until_done(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done_; });
}

// Holds the store weakly, so this program-wide cell doesn't keep it alive; a user has to lock the
// pointer and cope with it being gone. It is set only when the database opened.
SetOnce<std::weak_ptr<PipelinesStore>>& pipelines_store_cell() {
  static SetOnce<std::weak_ptr<PipelinesStore>> cell;
  return cell;
}

// The result is a reference, not a share, so a caller must not keep it longer than `pipelines`
// keeps its catalogue.
const nodes::NodeCatalogue& catalogue_of(const Pipelines& pipelines) {
  return pipelines.engine.catalogue ? *pipelines.engine.catalogue : *nodes::node_catalogue();
}

// Does nothing before a scheduler slot exists. The call inside goes to the overload that takes the
// slot.
void send_to_scheduler(Pipelines& pipelines, SchedulerMessage message) {
  if (pipelines.scheduler) send_to_scheduler(*pipelines.scheduler, std::move(message));
}

// Starts from an explicit array so that no waiting approvals gives `[]` and not `null`.
OrderedJson approvals_json(const std::vector<ApprovalInfo>& waiting) {
  OrderedJson list = OrderedJson::array();
  for (const auto& approval : waiting) list.push_back(serialize_approval_info(approval));
  return list;
}

Pipelines start_pipelines(const PipelinesStartContext& context) {
  Pipelines p;
  // The window's thread never waits for the opening: the dispatcher holds
  // its commands back instead.
  std::function<bool()> may_wait;
  // Set only when start-up itself runs on the main thread, whose id is captured now. Asked later
  // on that thread the function answers false, on any other true. In other cases it stays empty.
  if (context.app && context.app->on_main_thread()) {
    may_wait = [main = std::this_thread::get_id()] { return std::this_thread::get_id() != main; };
  }
  // Made before every other part, because they all share this one object and the start thread
  // later fills or disables it in place.
  p.store = PipelinesStore::opening(kStoreOpeningWait, std::move(may_wait));
  p.scheduler = std::make_shared<SchedulerSlot>();
  p.start = std::make_shared<StartProgress>();
  p.choices = std::make_shared<ChoiceCache>();
  EngineHandles& engine = p.engine;
  engine.clock = context.clock;
  engine.catalogue = context.catalogue ? context.catalogue : nodes::node_catalogue();
  // The reason for a missing folder is dropped here; the "data-folder" step takes it from the
  // context and reports it.
  std::optional<std::filesystem::path> dir;
  if (context.data_dir) dir = *context.data_dir;
  platform::AppHandle* app = context.app;
  std::shared_ptr<platform::AppLink> link = context.app_link;
  // An application without a link gets one here, because `raw_sender` and `while_app_lives` take a
  // null link to mean there is no application.
  if (!link && app) link = std::make_shared<platform::AppLink>(app);
  const RawEventSender send = raw_sender(link);
  // Shared and filled in bit by bit: the approvals callbacks capture it at step 9, and it gets its
  // console only at step 15.
  auto approvals_hooks = std::make_shared<ApprovalsHooks>();
  HostBindingContext binding;
  binding.app = link;
  binding.store = p.store;
  binding.clock = context.clock;
  binding.catalogue = engine.catalogue;
  binding.data_dir = dir;
  binding.ai = context.ai;

  // The order matters. Step 9 needs the window state of step 8, step 16 needs the console, feed
  // windows and host, and step 17 starts the scheduler with the engine handles that step 16
  // completes.
  const StartStep steps[] = {
      {8, "approvals-window",
       [&] {
         p.approvals_window = std::make_shared<ApprovalsWindowState>(
             dir ? std::optional(*dir / kApprovalsWindowFile) : std::nullopt, load_approvals_prefs(dir));
       }},
      {9, "pending-approvals",
       [&] {
         approvals_hooks->app = app;
         approvals_hooks->window = p.approvals_window;
         approvals_hooks->clock = context.clock;
         p.approvals = std::make_shared<PendingApprovals>(
             *context.clock, [approvals_hooks, link](const std::vector<ApprovalInfo>& waiting) {
               while_app_lives(link, [&] { approvals_changed(*approvals_hooks, waiting); });
             });
         // The hooks hold the approvals weakly, hence the `lock()` below. The approvals own
         // callbacks that own the hooks, so a strong pointer here would make a cycle and neither
         // would be freed.
         approvals_hooks->approvals = p.approvals;
         p.approvals->on_decided_changed.set([approvals_hooks, link] {
           while_app_lives(link, [&] {
             refresh_approvals_window(approvals_hooks->app, approvals_hooks->approvals.lock().get(),
                                      approvals_hooks->window.get());
           });
         });
         binding.approvals = p.approvals;
       }},
      {10, "sound-folder",
       [&] {
         std::optional<std::filesystem::path> folder;
         std::error_code ec;
         // On Linux this link names the running program, so the sounds are looked for from the
         // program's own folder. If it can't be read, the player is made without a folder.
         auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
         if (!ec) folder = platform::find_sound_folder(program.parent_path());
         p.sounds = platform::system_sound_player(context.clock, {.folder = std::move(folder)});
         p.speech = platform::espeak_speech(context.clock);
         binding.sounds = p.sounds;
         binding.speech = p.speech;
       }},
      {11, "web-fetcher-and-undo-records",
        [&] {
          p.web_credentials = std::make_shared<WebCredentialService>(
              WebCredentialService{p.store, std::make_shared<const SecretStore>(context.secrets), *context.clock});
          p.web = make_web_fetcher(*context.clock);
          // Read on the fetcher's own threads when a request names a credential.
          p.web->set_credential_lookup([service = p.web_credentials](std::string_view id) {
            return web_credential_with_secret(*service->store, *service->secrets, id);
          });
          binding.web = p.web;
          p.undo_records = std::make_shared<UndoRecords>(*context.clock);
          binding.undo = p.undo_records;
          std::error_code ec;
          auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
          if (!ec) binding.sandbox_runner = find_sandbox_runner(program.parent_path());
        }},
      {12, "host", [&] { engine.host = std::make_shared<PipelineHost>(p.store, *context.clock); }},
      {13, "feed-windows",
       [&] {
         p.feed_windows = std::make_shared<FeedWindows>();
         {
           // The file and the loaded preferences are set under one hold of the state's lock.
           // Without a data folder there is no file to save to.
           auto main = p.feed_windows->state.lock();
           main->prefs_file = dir ? std::optional(*dir / kFeedWindowsFile) : std::nullopt;
           main->prefs = load_feed_window_prefs(dir);
         }
         binding.feeds = p.feed_windows;
       }},
      {14, "close-feed-windows-with-main", nullptr},
      {15, "run-console",
       [&] {
         engine.console = std::make_shared<RunConsole>(
             [send](const ConsoleLine& line) { send(kConsoleEvent, raw_json(console_line_json(line))); });
         approvals_hooks->console.set(engine.console);
         // The ticker gets the console weakly, so this detached thread doesn't keep it alive. If
         // the thread can't be started, start-up goes on and says so in the diagnostics.
         auto ticker = spawn_named(kConsoleThreadName, [weak = std::weak_ptr<RunConsole>(engine.console),
                                                        clock = context.clock] { console_ticker(weak, clock); });
         if (ticker) {
           ticker->detach();
         } else {
           diag("pipelines", "can't start the run console: " + ticker.error());
         }
       }},
      {16, "run-store-and-trigger-health",
       [&] {
         engine.store = std::make_shared<PipelinesRunStore>(p.store, console_run_listener(engine.console, send),
                                                            *context.clock);
         engine.health = std::make_shared<TriggerHealthTable>([send](const std::vector<TriggerHealth>& list) {
           send(kTriggerHealthEvent, raw_json(trigger_health_json(list)));
         });
         engine.turns = std::make_shared<TurnTable>();
         engine.loop_guard = std::make_shared<LoopGuard>();
         engine.loop_guard->switch_off.set(loop_switch_off(p.store, p.scheduler, p.feed_windows, engine.host, context.clock, app, link));
       }},
      {17, "scheduler",
       [&] {
         // A scheduler that can't be started is reported but doesn't stop start-up: the remaining
         // steps run and the service is still returned.
         if (auto started = start_scheduler(*p.scheduler, engine); !started) {
           diag("pipelines", std::string(kSchedulerNotStarted) + started.error());
         }
       }},
      {18, "accounts",
       [&] {
         p.accounts = make_account_service(p.store, context.secrets);
         auto post = poster(p.scheduler);
         // Goes through `poster`, so the account service doesn't keep the scheduler slot alive.
         // With an application it is handed to `accounts_changed_callback`; without one it is the
         // whole reaction to a change.
         auto tell_scheduler = [post] { post(SchedulerMessage{SchedulerMessage::AccountsChanged{}}); };
         if (app) {
           p.accounts->set_accounts_changed(
               [link, announce = accounts_changed_callback(*app, tell_scheduler)](const std::vector<Account>& accounts) {
                 while_app_lives(link, [&] { announce(accounts); });
               });
         } else {
           p.accounts->set_accounts_changed([tell_scheduler](const std::vector<Account>&) { tell_scheduler(); });
         }
         p.accounts->set_desktop_notice(desktop_notice_through(engine.host));
         p.sign_in_watcher = std::make_shared<SignInWatcher>(p.accounts, context.clock);
         binding.accounts = p.accounts;
       }},
      {19, "live-events",
       [&] {
         p.live_events = std::make_shared<LiveEvents>(*context.clock);
         binding.live = p.live_events;
         auto post = poster(p.scheduler);
         start_telegram_hub(std::make_shared<TelegramHub>(
                                kTelegramBotApiBase, p.accounts, p.live_events,
                                [post] { post(SchedulerMessage{SchedulerMessage::CheckListening{}}); }),
                            *p.live_events);
       }},
      {20, "mail-and-local-ai", nullptr},
      {21, "mcp-clients",
       [&] {
         p.mcp = mcp_client::make_mcp_manager(p.store, context.secrets, context.clock,
                                              [send] { send(mcp_client::kMcpChangedEvent, RawJson{"null"}); });
         binding.mcp = p.mcp;
       }},
      {22, "work-queue-order",
       [&] {
         // A waiting approval is kept with its parked run, for after a restart.
         p.approvals->on_registered.set([store = p.store, clock = context.clock](const ApprovalInfo& approval) {
           keep_approval(*store, approval, *clock);
         });
         auto writer = start_work_queue_order_writer(p.store);
         if (writer) {
           // The sender is kept in the service and copied into the AI queue's order saver. If the
           // writer can't start, `work_queue_order` stays empty, so its users must test it.
           p.work_queue_order = std::move(*writer);
           if (context.ai) {
             context.ai->queue->set_order_saver(
                 [sender = *p.work_queue_order](std::vector<std::string> ids) { sender.send(std::move(ids)); }, {});
           }
         } else {
           diag("pipelines", "can't keep the Work Queue's order: " + writer.error());
         }
       }},
  };
  // Steps without a `run` are still recorded and still bound by number. Binding follows the step
  // because the step fills `binding`; steps 8 to 11 fill it before there is a host, so the first
  // bind comes with number 12.
  for (const auto& step : steps) {
    if (step.run) step.run();
    p.setup_steps.emplace_back(step.name);
    if (engine.host) bind_host_slots(*engine.host, binding, step.number);
  }

  // The copy carries the link chosen above, so the start thread goes through the same one as the
  // callbacks, even when the caller gave none.
  PipelinesStartContext opening = context;
  opening.app_link = link;
  // Captures the shared parts and not `p`, which is returned while the thread may still be
  // running. The engine handles are copied after the loop, when the steps have filled them.
  auto open = [opening = std::move(opening), store = p.store, scheduler = p.scheduler, feeds = p.feed_windows,
               progress = p.start, engine = p.engine, approvals = p.approvals] {
    open_and_reschedule(opening, store, scheduler, feeds, progress, engine, approvals);
  };
  auto thread = spawn_named(kStartThreadName, open);
  if (thread) {
    thread->detach();  // quitting never waits for it
  } else {
    diag("pipelines", "can't open the database on a thread of its own: " + thread.error());
    // Without a thread the opening runs here, so start-up then returns only once it is done,
    // including any wait for the keyring.
    open();
  }
  return p;
}

}  // namespace vantrel
