// The monitor sampler: the one thread that measures the computer, about
// once a second while the window is in use, less when it is hidden, and not
// at all while paused unless somebody asks for numbers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "background/background.hpp"
#include "base/clock.hpp"
#include "collectors/buckets.hpp"
#include "collectors/monitor_states.hpp"
#include "collectors/network.hpp"
#include "collectors/signature/signature.hpp"
#include "collectors/snapshot.hpp"
#include "connections/connections.hpp"
#include "history/writer.hpp"
#include "platform/process_table.hpp"
#include "platform/system_stats.hpp"

namespace vantrel::browser {
struct BrowserTabs;
}

namespace vantrel::collectors {

inline constexpr char kSamplerThread[] = "stats-sampler";
inline constexpr char kSamplerSpawnFailed[] = "failed to spawn stats sampler thread";
inline constexpr char kStatsTick[] = "stats_tick";
inline constexpr char kSelfAppName[] = "Vantrel";
inline constexpr std::chrono::milliseconds kLivePeriod{1000};
inline constexpr std::chrono::milliseconds kPausedPeriod{5000};
inline constexpr std::chrono::milliseconds kShortestStep{200};
// A request keeps a paused sampler sampling this long.
inline constexpr std::uint64_t kRequestKeepsSamplingMs = 60'000;

struct SamplingPlan {
  std::chrono::milliseconds period = kLivePeriod;
  bool sample = true;
  bool live = true;
  bool keep_history = true;
  bool connections = true;
  friend bool operator==(const SamplingPlan&, const SamplingPlan&) = default;
};

// The shared states the sampler reads; any may be missing.
struct SamplerStates {
  std::shared_ptr<Background> background;
  std::shared_ptr<LatestSnapshot> latest;
  std::shared_ptr<DetailApps> detail;
  std::shared_ptr<Wanted> wanted;
  std::shared_ptr<connections::Connections> connections;
  // The browsers' tabs; none leaves the snapshot's tabs empty.
  std::shared_ptr<browser::BrowserTabs> tabs;
  // The app names running triggers watch; none without the pipelines.
  std::function<std::optional<std::vector<std::string>>()> watched_apps;
  // The local AI's state and the cloud usage; unset or none leaves them out.
  std::function<std::optional<OllamaState>()> ollama;
  std::function<std::optional<CloudUsage>()> cloud;
};

SamplingPlan sampling_plan(const SamplerStates& states, std::uint64_t now_ms, Clock::Monotonic now);

// Development builds only: defined beside dev.sock, where a test asks for
// the monitor's next history write now instead of waiting out the rest of
// its ten-second bucket or of its paused minute. Asked at each pass that has
// such a write ahead: whether a request waits, each answered once. In the
// shipped program the weak, hidden reference stays null.
[[gnu::weak, gnu::visibility("hidden")]] bool take_history_brought_forward();

// Whether an interface's traffic counts: loopback, tunnels and virtual links
// are left out, since their traffic also crosses a real interface.
bool counted_interface(std::string_view name);

// Where the sampler reads the system.
struct SamplerSources {
  std::unique_ptr<platform::ProcessTable> processes;
  std::unique_ptr<platform::SystemStats> system;
  std::unique_ptr<platform::InterfaceCounters> interfaces;
  std::unique_ptr<NetworkCollector> network;
};

// The real ones: /proc and the kernel's socket statistics.
SamplerSources system_sampler_sources(Clock& clock, std::uint32_t uid);

struct SamplerInputs {
  SamplerStates states;
  std::shared_ptr<SignatureChecker> checker;
  // None while history is off.
  std::optional<history::HistorySender> history;
  // Sends the snapshot's JSON to the window "main".
  std::function<void(std::string json)> emit_tick;
  std::uint32_t own_pid = 0;
  std::uint32_t own_uid = 0;
};

class StatsSampler {
 public:
  StatsSampler(SamplerSources sources, SamplerInputs inputs, Clock& clock);

  // One pass of the loop: plan, spans, wait, and a sample when the plan asks.
  void pass();
  // Passes until `stop` holds (checked between passes).
  void run(const std::atomic<bool>& stop);

  // One sample with this plan, stored and sent as the plan says.
  void sample(const SamplingPlan& plan);

 private:
  bool wait_for_deadline_or_request(SamplerWake& wake);
  // The time the history is kept by: the clock's, moved on by a test.
  std::uint64_t history_ms() const { return clock_.now_ms() + skipped_ms_; }
  void skip_to_next_write(bool keep_history);

  SamplerSources sources_;
  SamplerInputs inputs_;
  Clock& clock_;
  Clock::Monotonic deadline_;
  Clock::Monotonic interfaces_at_;
  Clock::Monotonic system_at_;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> interface_bytes_;
  connections::RecentConnections recent_;
  HistoryBuckets buckets_;
  SpanTracker spans_;
  // How far tests moved the monitor's clock on; 0 in the shipped program.
  std::uint64_t skipped_ms_ = 0;
};

// Starts the "stats-sampler" thread, which runs until `stop_stats_sampler`.
std::expected<void, std::string> start_stats_sampler(SamplerSources sources, SamplerInputs inputs, Clock& clock);
// Ends the sampler started above, waiting at most two seconds for its last
// pass: called before the program ends, so the thread never runs on into the
// teardown of what it reads.
void stop_stats_sampler();

// A copy of an app's process rows.
std::vector<ProcessRow> clone_app_entries(const AppEntry& app);
// CPU share descending, then memory descending; stable.
void sort_process_rows(std::vector<ProcessRow>& rows);

}  // namespace vantrel::collectors
