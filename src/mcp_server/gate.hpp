// The access gate between AI apps and the tools: the switch, the rate limit,
// pairing, and the questions to the user (consent requests) that wait until
// the AI-apps panel answers them or their time runs out. Also the activity
// log's writer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "mcp_server/settings.hpp"

namespace vantrel::mcp_server {

struct AiAppsState;

inline constexpr char kSwitchedOff[] =
    "Vantrel isn't accepting AI apps right now. Turn on “Let AI apps use Vantrel” in Vantrel's AI settings.";
inline constexpr char kTooManyRequests[] = "Too many requests: Vantrel answers at most 30 a minute. Try again shortly.";
// {} is the AI app's name.
inline constexpr char kNotAllowed[] = "The user hasn't allowed {} to use Vantrel. They can allow it when Vantrel asks.";

inline constexpr std::size_t kCallsPerMinute = 30;
inline constexpr std::chrono::milliseconds kRateWindow{60'000};
inline constexpr std::chrono::milliseconds kConsentWait{120'000};
// lastUsedMs is rewritten only when it is older than this.
inline constexpr std::uint64_t kLastUsedGranularityMs = 60'000;

// What a paired app gets without asking, and what it doesn't.
inline constexpr std::string_view kPairingCovers[] = {
    "App names with their CPU, memory, disk and network numbers, now and over the last day",
    "This computer's CPU, memory and GPUs",
    "Your pipelines' names and whether their last run worked",
    "The kinds of steps Vantrel has, and checking pipelines it drafts",
    "Which services have a signed-in account (how many, never which), your approved MCP servers' names and tools, "
    "and how many email lists you have",
};
inline constexpr std::string_view kPairingExcludes[] = {
    "Who apps talk to, browser sites, running a pipeline and reading one pipeline's settings: Vantrel asks you each "
    "time",
    "Never: file paths, window or tab titles, clipboard, passwords or sign-ins, account names or addresses",
};

enum class ConsentKind { pair, call };

struct ConsentRequest {
  std::string id;  // "q<ms>-<counter>"
  std::uint64_t created_ms = 0;
  std::uint64_t expires_ms = 0;
  ConsentKind kind = ConsentKind::pair;
  std::string client;  // the AI app's name
  // pair
  std::string launcher;
  std::vector<std::string> covers;
  std::vector<std::string> excludes;
  // call
  std::string tool;
  std::string title;
  std::string preview;
};

enum class Decision { allowed, declined, no_answer };

// The questions waiting for the user, with the one pairing turn: only one
// pairing question waits at a time in the whole process.
class Consents {
 public:
  // Registers `request` (its id and times filled in here), tells `changed`,
  // and waits until the user answers, `wait` passes on `clock`, or
  // `cancelled` turns true (the call was dropped). The request is then
  // removed, with a second `changed` when it was still listed.
  Decision ask(ConsentRequest request, std::chrono::milliseconds wait, Clock& clock, const std::atomic<bool>& cancelled,
               const std::function<void()>& changed);

  // The user's answer; false when no such request waits.
  bool decide(std::string_view id, bool allow);
  // Answers every waiting request as declined; answers how many there were.
  std::size_t decline_all();

  std::vector<ConsentRequest> waiting() const;
  bool call_waiting_from(std::string_view client) const;

  // Waits that began before this look at their call's cancellation again.
  void wake();

  // Waits for the pairing turn; false when `cancelled` turned true first.
  bool take_pairing_turn(Clock& clock, const std::atomic<bool>& cancelled);
  void end_pairing_turn();

 private:
  struct Waiting {
    ConsentRequest request;
    std::optional<bool> reply;
    bool closed = false;  // replaced, or its sender went away
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Waiting>, std::less<>> waiting_;
  std::atomic<std::uint64_t> counter_{0};
  bool pairing_busy_ = false;
};

// The switch, read under the settings lock; false when that lock is poisoned.
bool ai_apps_enabled(AiAppsState& state);

// Counts a call against the app's 30 a minute; false, and not counted, when
// the app is over.
bool admit_call(AiAppsState& state, std::string_view client);

// A grant for (client, launcher) under the current pairing terms.
bool is_paired(AiAppsState& state, std::string_view client, std::string_view launcher);

// Asks the user to pair the app unless it is paired (or becomes so while
// this waits its turn); true when it is paired afterwards.
bool pair_app(AiAppsState& state, std::string_view client, std::string_view launcher,
              const std::atomic<bool>& cancelled);

// Notes the use in the app's grants, rewriting ai-apps.json at most once a
// minute per grant.
void note_use(AiAppsState& state, std::string_view client, std::string_view launcher);

// One entry at the front of the activity log, which keeps its 300 newest
// and is rewritten whole. A rate-limited refusal that comes less than
// kRefusalRunGapMs after the app's last one is counted in that one's entry
// instead (which moves to the front), and such a run rewrites the file at
// most once per kRefusalSaveEveryMs.
void log_ai_app_activity(AiAppsState& state, std::string_view client, std::string_view tool, const Json& arguments,
                         ActivityOutcome outcome);
// Writes the log when a counted refusal is only in memory.
void flush_activity_log(AiAppsState& state);
inline constexpr std::uint64_t kRefusalSaveEveryMs = 1000;
inline constexpr std::uint64_t kRefusalRunGapMs = 60'000;

// The logged form of arguments: compact JSON cut to 300 characters.
std::string logged_arguments(const Json& arguments);

}  // namespace vantrel::mcp_server
