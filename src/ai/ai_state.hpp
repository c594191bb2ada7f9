// The shared state of the AI features: the settings in force, the HTTP
// clients of the local AI and the cloud, and the local AI's work queue.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ai/ai_queue.hpp"
#include "ai/ai_settings.hpp"
#include "ai/launch_state.hpp"
#include "ai/cloud/cloud_send.hpp"
#include "ai/cloud/cloud_usage.hpp"
#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "net/http_client.hpp"
#include "pipelines/accounts/catalogue.hpp"

namespace vantrel::platform {
class AppHandle;
}

namespace vantrel::ai {

// Mirrors ollamaOffline of the settings in force; read without any lock by
// the pipeline checks.
std::atomic<bool>& ollama_offline_flag();

struct Ai;
struct LocalAiRequest;
// Asks the local AI for one JSON answer; stops when `cancel` turns true.
using LocalAiAsker =
    std::function<std::expected<Json, std::string>(Ai& ai, const LocalAiRequest& request, const std::atomic<bool>* cancel)>;

// An AI turn a chat answer kept for the follow-up request of the same turn id.
struct HeldTurn {
  std::string id;
  std::unique_ptr<AiWaiter> turn;
};
using HeldTurnSlot = Guarded<std::optional<HeldTurn>>;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct Ai {
  Ai(std::optional<std::filesystem::path> settings_path, AiSettings settings, AiQueueChanged on_queue_change);

  const std::optional<std::filesystem::path> settings_path;
  Guarded<AiSettings> settings;
  // Held by a change from its copy to its swap, so two changes at once
  // can't drop each other's member.
  std::mutex change_lock;
  HttpClient local_http;  // the local AI; gives up connecting after 3 seconds
  HttpClient http;        // guarded, for the cloud; gives up connecting after 10 seconds
  std::shared_ptr<AiQueue> queue;
  // The conversation with the server; benchmarks put an instant answer here.
  LocalAiAsker ask;
  // Odd while the local AI server is being restarted.
  std::atomic<std::uint64_t> restarts{0};
  // Per provider, in provider order; only ever grows while the program runs.
  Guarded<std::vector<ProviderUsage>> cloud_usage;
  // How cloud sends get their credential header; empty until sign-ins exist.
  CloudAuthSlot cloud_auth;
  // The user chose to send cloud requests without previewing them first.
  std::atomic<bool> cloud_preview_skipped{false};
  // Requests the page previewed and may still send, by request id; at most 8.
  Guarded<std::map<std::string, CloudRequest, std::less<>>> prepared_requests;
  // The cancel flag of the cloud sign-in started last; none before the first.
  Guarded<CancelFlag> cloud_sign_in_cancel;
  // The build's Google desktop client, for the Gemini sign-in and its renewals.
  std::optional<BuiltinClient> google_client = google_desktop_client();
  // How long a cloud answer may stay silent; tests shorten it.
  std::chrono::milliseconds cloud_idle_limit = std::chrono::seconds(300);
  CloudStreamLimits cloud_limits;
  // One flag per running chat turn, local or cloud, by turn id.
  Guarded<std::map<std::string, CancelFlag, std::less<>>> chat_cancel_flags;
  // Shared so that the release a few seconds later, on a thread quitting
  // doesn't wait for, holds only a weak share: once the Ai goes, it does nothing.
  std::shared_ptr<HeldTurnSlot> held_turn = std::make_shared<HeldTurnSlot>();
  // The chat's watches and the held turn's release run on it; tests drive it.
  std::shared_ptr<Clock> clock = shared_system_clock();
  // The local AI server's launch state and what the status loop last saw.
  Guarded<LaunchState> launch;
  Guarded<OllamaStatus> ollama_status;
  // Where "ai_launch" goes; unset, the state is only kept.
  std::function<void(const LaunchState&)> on_launch;
  // The running model download's cancel flag; empty while none runs.
  Guarded<std::optional<CancelFlag>> pull_slot;
  // How long a download may stay silent; tests shorten it.
  std::chrono::milliseconds pull_idle_limit = std::chrono::minutes(10);
};

// Reads settings.json from the data folder (the defaults on any fault) and
// sets the Offline switch from it. Never fails and never writes the file.
// The queue's changes go to `on_queue_change`, with the queue's lock held.
std::shared_ptr<Ai> load_ai_state(const std::expected<std::filesystem::path, std::string>& data_dir,
                                  AiQueueChanged on_queue_change = {});

// A copy of the settings in force; the defaults when a holder failed midway.
AiSettings ai_settings(Ai& ai);

// Writes `settings` to the file and only then puts them in force.
std::expected<void, std::string> save_ai_settings(Ai& ai, const AiSettings& settings);

// The change rule of every settings command: copy, change, write, swap, all
// under the change lock.
template <class Change>
std::expected<void, std::string> change_ai_settings(Ai& ai, Change&& change) {
  std::lock_guard held(ai.change_lock);
  AiSettings copy = ai_settings(ai);
  change(copy);
  return save_ai_settings(ai, copy);
}

}  // namespace vantrel::ai
