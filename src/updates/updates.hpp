// Update checks and self-update: the `Updates` state with updates.json, the
// status every update command answers, the daily check behind the user's
// consent, and the download, signature check, install and restart.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "net/http_client.hpp"
#include "updates/manifest.hpp"
#include "updates/minisign.hpp"
#include "updates/update_prefs.hpp"

namespace vantrel {

class Clock;

namespace commands {
class CommandRegistry;
}
namespace platform {
class AppHandle;
struct UpdaterConfig;
}  // namespace platform

inline constexpr char kUpdatesChangedEvent[] = "updates-changed";
inline constexpr char kUpdatesProgressEvent[] = "updates-progress";
inline constexpr char kUpdateEndpointPath[] = "/updates/latest.json";
// Each request to the endpoint, and a whole download, from connecting to the last byte.
inline constexpr std::chrono::milliseconds kUpdateTimeLimit{30'000};
inline constexpr std::chrono::seconds kFirstCheckDelay{120};
inline constexpr std::chrono::seconds kCheckInterval{3600};
// An automatic check asks at most once in this many seconds.
inline constexpr std::uint64_t kCheckSpacingSeconds = 86'400;

inline constexpr char kNoUpdateAddress[] =
    "This build of Vantrel has no update address, so it can't check for updates. Update it the way you installed it.";
inline constexpr char kCantUpdateItself[] =
    "This copy of Vantrel can't update itself: your package manager installed it, or it was built from source. "
    "Update it the way you installed it.";
inline constexpr char kSaveFailed[] = "Couldn't save the update setting: ";
inline constexpr char kCheckFailed[] = "The update check failed: ";
inline constexpr char kEndpointStatus[] = "the update server answered with status {}.";
inline constexpr char kNoUpdateToInstall[] = "There's no newer version to install.";
inline constexpr char kAlreadyInstalling[] = "An update is already being installed.";
inline constexpr char kInstallFailed[] = "The update couldn't be installed: ";
inline constexpr char kDownloadStatus[] = "Download request failed with status: ";
inline constexpr char kDownloadWriteFailed[] = "couldn't save the download ({}).";
inline constexpr char kDownloadReadFailed[] = "couldn't read the download back ({}).";
inline constexpr char kSignatureOtherKey[] = "it was signed with a key this build of Vantrel doesn't trust.";
inline constexpr char kSignatureMismatch[] = "its signature doesn't match the download, which may be damaged.";
inline constexpr char kTrustedCommentMismatch[] = "its signature's trusted comment was changed after signing.";
inline constexpr char kUnsignedVersion[] =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
    "Re-sign and re-publish this release, or disable `requireSignedVersion`.";
inline constexpr char kSignedForOtherVersion[] = "its signature was made for version {}, not {}.";
inline constexpr char kSendsAddress[] = "Your IP address (as with any visit to a website)";
inline constexpr char kSendsVersion[] = "Vantrel's version and your OS: ";
inline constexpr char kRestartNoteFailed[] = "couldn't note the window for the restart: ";

// Where updates come from.
struct UpdateSource {
  std::string endpoint;    // "https://<host>/updates/latest.json"; empty: this build has none
  std::string public_key;  // base64 of the minisign public-key file; empty: none
  bool require_signed_version = true;
  // The tests' own release server on this computer, which only development
  // builds take; every other endpoint is refused when its name leads here.
  bool on_this_computer = false;
};

// This build's endpoint and the updater section's key.
UpdateSource build_update_source(const platform::UpdaterConfig& config);
// "Vantrel/0.1.1 (linux; x86_64)", the only header a check adds.
std::string update_user_agent();
// The manifest's key for this build: "linux-x86_64".
std::string update_platform();

// At most one check at a time; `held` answers without waiting.
class CheckLock {
 public:
  void lock();
  void unlock();
  bool held() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

struct UpdatesSetup {
  // The data folder, or why there is none (then nothing is saved).
  std::expected<std::filesystem::path, std::string> data_dir = std::unexpected(std::string("not set"));
  UpdateSource source;
  std::filesystem::path install_dir;  // the running program's folder
  Clock* clock = nullptr;
  std::chrono::milliseconds time_limit = kUpdateTimeLimit;
};

// Managed state.
struct Updates {
  Updates(UpdatesSetup setup, UpdatePrefs initial);
  // Stops the task first.
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // Ends the update task and cancels transfers under way; waits for the task.
  void stop();
  // Waits `duration` of the clock's time; true when stop() came first.
  bool stopped_within(std::chrono::milliseconds duration);

  const std::optional<std::filesystem::path> file;  // updates.json
  const UpdateSource source;
  const std::filesystem::path install_dir;
  const std::optional<MinisignKey> key;
  // Why this copy never checks, or none when it can update itself.
  const std::optional<std::string> unavailable;
  Clock& clock;
  const std::chrono::milliseconds time_limit;
  const HttpClient client;

  Guarded<UpdatePrefs> prefs;
  Guarded<std::optional<PendingUpdate>> pending;
  CheckLock check_lock;
  std::atomic<bool> installing{false};
  std::atomic<bool> stopping{false};

 private:
  friend void start_update_task(platform::AppHandle& app, Updates& updates);
  std::mutex task_mutex_;
  std::condition_variable task_wake_;
  std::thread task_;
};

// Reads updates.json (missing, unreadable or invalid: defaults, silently).
std::shared_ptr<Updates> load_updates(UpdatesSetup setup);
// Call with the preferences mutex held; no file path counts as saved.
std::expected<void, std::string> save_update_prefs(const Updates& updates, const UpdatePrefs& prefs);

Json build_update_status(Updates& updates);
// Emits `updates-changed` with the status to every window.
void announce_updates_changed(platform::AppHandle* app, Updates& updates);

// One check; a forced one skips the consent and once-a-day gate. The check's
// own failure is stored as `lastError`; only a failed save is answered.
std::expected<void, std::string> run_update_check(platform::AppHandle* app, Updates& updates, bool forced);
std::optional<PendingUpdate> take_pending_update(Updates& updates);
std::expected<Json, std::string> set_update_consent(platform::AppHandle* app, Updates& updates, bool on);
// Downloads, verifies and installs the pending update (checking first when
// none is pending), then asks the program to restart into it.
std::expected<void, std::string> install_update(platform::AppHandle* app, Updates& updates);

// Notes in background.json that a restart is coming and whether the main
// window was shown; false clears the note.
void note_restart(platform::AppHandle* app, bool noting, std::uint64_t now_ms);

// The "update-task" thread: a first check 120 s after it starts, then hourly
// wakes. Nothing starts for a copy that can't update itself.
void start_update_task(platform::AppHandle& app, Updates& updates);

void bind_update_commands(commands::CommandRegistry& registry);

}  // namespace vantrel
