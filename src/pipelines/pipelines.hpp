// The pipelines service as start-up builds it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "pipelines/engine/engine_handles.hpp"
#include "pipelines/engine/scheduler.hpp"
#include "pipelines/kinds/approvals.hpp"
#include "pipelines/kinds/set_once.hpp"
#include "pipelines/store/store.hpp"
#include "pipelines/store/window_prefs.hpp"
#include "pipelines/store/work_queue_order.hpp"
#include "platform/keychain.hpp"

namespace vantrel::ai {
struct Ai;
}

namespace vantrel {

class AccountService;
class ChoiceCache;
struct ChoiceSource;
class SignInWatcher;
class Clock;
struct FeedWindows;
struct LastDiscovery;
struct LiveEvents;
struct PendingDrafts;
class UndoRecords;
class WebFetcher;
struct WebCredentialService;
namespace platform {
class AppHandle;
class AppLink;
class SoundPlayer;
class Speech;
}
namespace mcp_client {
struct McpManager;
}

inline constexpr char kPipelinesChangedEvent[] = "pipelines_changed";
// The payload of the change start-up announces once the store is open or closed for good.
inline constexpr char kStoreSettledFrom[] = "start";
inline constexpr char kStartThreadName[] = "pipelines-start";
inline constexpr char kApprovalsEvent[] = "pipelines_approvals";

// The Approvals window's preferences and what brings it up by itself.
struct ApprovalsWindowState {
  ApprovalsWindowState(std::optional<std::filesystem::path> prefs_file, ApprovalsPrefs loaded)
      : file(std::move(prefs_file)), prefs(loaded) {}

  // None without a data folder: the preferences then last for this run only.
  std::optional<std::filesystem::path> file;
  Guarded<ApprovalsPrefs> prefs;
  // When the window last came up by itself, on the clock's monotonic time.
  Guarded<std::optional<Clock::Monotonic>> last_auto_open;
  // The approvals that waited at the last change.
  Guarded<std::set<std::string, std::less<>>> known_ids;
  // Whether the main window shows its approvals panel.
  std::atomic<bool> panel_open{false};
  // Set while a request to open the window is on its way to the main thread.
  std::atomic<bool> opening{false};
};

// The steps the start thread ran, in order.
class StartProgress {
 public:
  void ran(std::string_view step);
  void finish();
  std::vector<std::string> steps() const;
  // Real time; nothing in the program waits for the start thread.
  bool wait_until_done(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> steps_;
  bool done_ = false;
};

// An empty list of waiting drafts.
std::shared_ptr<PendingDrafts> make_pending_drafts();
// An empty slot for the latest site discovery.
std::shared_ptr<LastDiscovery> make_last_discovery();

// The managed state through which commands, the engine and the MCP server
// reach the pipelines service.
struct Pipelines {
  // Closed until the start thread opens it; then open, or closed with its reason.
  std::shared_ptr<PipelinesStore> store;
  // What the dispatcher asks before a command that takes this state runs.
  std::optional<std::chrono::milliseconds> when_opened(std::function<void()> then) const {
    return store ? store->when_opened(std::move(then)) : std::nullopt;
  }
  std::shared_ptr<SchedulerSlot> scheduler;
  // The host, the run store, the turns, the loop guard, the console and the
  // trigger health, as every run and check gets them.
  EngineHandles engine;
  // Built with the store, open or closed.
  std::shared_ptr<AccountService> accounts;
  // Started once with the accounts; stops when the last holder lets go.
  std::shared_ptr<SignInWatcher> sign_in_watcher;
  std::shared_ptr<ApprovalsWindowState> approvals_window;
  // What runs wait on the user for; the host asks through it.
  std::shared_ptr<PendingApprovals> approvals;
  std::shared_ptr<FeedWindows> feed_windows;
  // What steps changed on this computer, for the undo commands.
  std::shared_ptr<UndoRecords> undo_records;
  // The chat services' live events, for their connections to fill.
  std::shared_ptr<LiveEvents> live_events;
  // The one web fetcher, shared with the run host's web-fetch slot and site
  // discovery; its credential lookup is set here.
  std::shared_ptr<WebFetcher> web;
  // The store and the keychain, for the web credential commands.
  std::shared_ptr<WebCredentialService> web_credentials;
  // Outside MCP servers: their records, secrets, log and live connections.
  std::shared_ptr<mcp_client::McpManager> mcp;
  // For the Work Queue: its order goes to the writer thread through this.
  std::optional<WorkQueueOrderSender> work_queue_order;
  // Speech and sounds, for the steps (through the host) and the sound and
  // voice commands.
  std::shared_ptr<platform::Speech> speech;
  std::shared_ptr<platform::SoundPlayer> sounds;
  // The steps start-up ran on the calling thread, in order.
  std::vector<std::string> setup_steps;
  std::shared_ptr<StartProgress> start;
  // Drafts waiting for the user to finish them, under a lock of their own.
  std::shared_ptr<PendingDrafts> drafts = make_pending_drafts();
  // The lists the settings drop-downs fetched lately, in memory only.
  std::shared_ptr<ChoiceCache> choices;
  // Where those lists come from; the program's own sources while empty.
  std::shared_ptr<const std::vector<ChoiceSource>> choice_sources;
  // The latest site discovery's answer, kept for its explanation.
  std::shared_ptr<LastDiscovery> last_discovery = make_last_discovery();
};

struct PipelinesStartContext {
  // Where the data folder is, or why there is none.
  std::expected<std::filesystem::path, std::string> data_dir;
  SecretStore secrets;
  std::shared_ptr<Clock> clock;
  // Where events go; none without windows.
  platform::AppHandle* app = nullptr;
  // The node kinds; none for the program's own catalogue.
  std::shared_ptr<const nodes::NodeCatalogue> catalogue;
  // The AI state, whose work queue runs' local-AI steps wait in; none leaves
  // the local AI out.
  std::shared_ptr<ai::Ai> ai;
  // How `app` is reached from the service's threads: the opening, runs,
  // checks and the console's ticker may outlive the application (quitting
  // waits for none of them), so they post through this link, which quitting
  // cuts. None: a link of its own, never cut.
  std::shared_ptr<platform::AppLink> app_link;
};

// Builds every part and starts the console, the scheduler and the Work
// Queue's writer, then returns at once: opening the database and reading the
// run-history key (which may wait on the keyring) happen on the thread
// "pipelines-start", which ends with the scheduler's first Reload. Never
// fails as a whole: a database that can't be opened leaves the store closed
// with its reason, printed once as "pipelines disabled: <reason>".
Pipelines start_pipelines(const PipelinesStartContext& context);

// The store once its database opened; the pre-run check reads stored MCP
// servers through it.
SetOnce<std::weak_ptr<PipelinesStore>>& pipelines_store_cell();

void send_to_scheduler(Pipelines& pipelines, SchedulerMessage message);

// The kinds runs use: the program's own catalogue until start-up names one.
const nodes::NodeCatalogue& catalogue_of(const Pipelines& pipelines);

// The payload of the waiting-approvals event: each as it is stored.
OrderedJson approvals_json(const std::vector<ApprovalInfo>& waiting);

}  // namespace vantrel
