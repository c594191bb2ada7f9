/*
 * A single thread measures the machine, groups processes into apps and publishes one snapshot per
 * sample. Each pass first asks sampling_plan what is wanted, given the window, the pause setting
 * and recent requests, then waits for its deadline and plans again where the answer may have
 * changed. Rates are differences from the previous reading, so the constructor takes base readings
 * before the first pass. A finished sample feeds history, then gains details and connections, goes
 * to the page and last replaces the shared snapshot. Starting and stopping go through one
 * process-wide record.
 */
#include "collectors/sampler.hpp"

#include <algorithm>
#include <bit>
#include <future>
#include <mutex>
#include <unordered_map>

#include "base/diag.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/unicode.hpp"
#include "collectors/browser_tabs.hpp"
#include "collectors/sock_diag.hpp"

namespace vantrel::collectors {
namespace {

using namespace std::chrono_literals;

// A process's parents are followed this far to find the program itself.
constexpr int kMaxParentSteps = 32;

// These match only as the whole name or with a digit right after: "lo" and "tun0" are left out,
// while "lowpan0" stays.
constexpr std::string_view kLeftOutBefore[] = {"lo",     "utun", "ipsec",  "tun",  "tap",   "gif",   "stf",
                                               "awdl",   "llw",  "bridge", "anpi", "ap",    "vmenet", "vmnet"};
constexpr std::string_view kLeftOutAnywhere[] = {"loopback", "vethernet", "hyper-v", "virtualbox", "vmware",
                                                 "teredo",   "isatap",    "6to4",    "pseudo-interface"};
// Linux's virtual links: containers, bridges, virtual machines and WireGuard.
constexpr std::string_view kVirtualLinks[] = {"veth", "docker", "br-", "virbr", "vnet", "wg"};

double seconds_between(Clock::Monotonic before, Clock::Monotonic now) {
  const double s = std::chrono::duration<double>(now - before).count();
  // The floor keeps two readings taken almost together from dividing by zero or giving a huge
  // rate: 0.0002 s counts as 0.001 s.
  return s < 0.001 ? 0.001 : s;
}

std::int32_t float_order(float value) {
  auto bits = std::bit_cast<std::int32_t>(value);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

bool settings_paused(Background& background) {
  auto settings = background.settings.lock();
  // Unreadable settings count as paused, so sampling then needs a recent request or a visible
  // window.
  if (settings.poisoned()) return true;
  return settings->pause_this_computer;
}

bool watch_list_names_something(const SamplerStates& states) {
  if (!states.watched_apps) return false;
  auto names = states.watched_apps();
  if (!names) return false;
  // Blank names don't count: as a part of a name, an empty text would match every app.
  return std::any_of(names->begin(), names->end(), [](const std::string& n) { return !n.empty(); });
}

}  // namespace

std::set<std::string> wanted_apps(Wanted& wanted, Clock::Monotonic now) {
  auto apps = wanted.apps.lock();
  if (apps.poisoned()) return {};
  std::set<std::string> out;
  for (auto it = apps->begin(); it != apps->end();) {
    // The cast drops the fraction: an age of 4.9 s counts as 4 and stays, 5.0 s is erased. Reading
    // is what prunes the map, so each call shortens it for the next.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second);
    if (age >= kWantedFor) {
      it = apps->erase(it);
    } else {
      out.insert(it->first);
      ++it;
    }
  }
  return out;
}

// Three cases in order: no background state or a window on screen gives the default plan; hidden
// but not paused samples at the live period and looks up connections only if someone wants them;
// paused samples only while a request is recent. The pause setting isn't consulted while the
// window is on screen.
SamplingPlan sampling_plan(const SamplerStates& states, std::uint64_t now_ms, Clock::Monotonic now) {
  Background* background = states.background.get();
  if (!background || (background->window_shown.load() && background->on_screen.load())) return {};
  const bool paused = settings_paused(*background);
  bool wanted = states.wanted && !wanted_apps(*states.wanted, now).empty();
  if (!wanted) wanted = watch_list_names_something(states);
  if (!paused) return {kLivePeriod, true, false, true, wanted};
  const std::uint64_t requested = background->wake->requested_ms.load();
  // Zero means no request was made. A request time ahead of now gives an age of 0 instead of
  // wrapping, so it counts as recent.
  const bool recent = requested != 0 && (now_ms > requested ? now_ms - requested : 0) <= kRequestKeepsSamplingMs;
  return {kPausedPeriod, recent, false, false, recent && wanted};
}

bool counted_interface(std::string_view name) {
  const std::string lower = ascii_lower(name);
  const std::string_view n(lower);
  for (auto prefix : kLeftOutBefore) {
    if (!n.starts_with(prefix)) continue;
    if (n.size() == prefix.size()) return false;
    const char next = n[prefix.size()];
    // A letter after the prefix means another kind of name, so the search goes on with the
    // remaining prefixes and lists.
    if (next >= '0' && next <= '9') return false;
  }
  for (auto part : kLeftOutAnywhere) {
    if (n.find(part) != std::string_view::npos) return false;
  }
  for (auto prefix : kVirtualLinks) {
    if (n.starts_with(prefix)) return false;
  }
  return true;
}

SamplerSources system_sampler_sources(Clock& clock, std::uint32_t uid) {
  SamplerSources sources;
  sources.processes = platform::proc_process_table();
  sources.system = platform::proc_system_stats();
  sources.interfaces = platform::proc_interface_counters();
  sources.network = std::make_unique<SockDiagCollector>(kernel_socket_source(), clock, uid);
  return sources;
}

std::vector<ProcessRow> clone_app_entries(const AppEntry& app) { return app.processes; }

void sort_process_rows(std::vector<ProcessRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ProcessRow& a, const ProcessRow& b) {
    // Busiest first, then largest memory; the stable sort keeps the incoming order for rows equal
    // in both.
    auto ka = float_order(a.cpu_percent);
    auto kb = float_order(b.cpu_percent);
    if (ka != kb) return ka > kb;
    return a.memory_bytes > b.memory_bytes;
  });
}

StatsSampler::StatsSampler(SamplerSources sources, SamplerInputs inputs, Clock& clock)
    : sources_(std::move(sources)), inputs_(std::move(inputs)), clock_(clock) {
  // First readings, so that the first real sample has a base.
  (void)sources_.network->collect();
  sources_.system->refresh();
  sources_.processes->refresh();
  // System and interface readings each keep their own time, since they are taken at different
  // moments and each rate needs its own elapsed time.
  system_at_ = clock_.monotonic();
  for (auto& counter : sources_.interfaces->read()) {
    interface_bytes_[counter.name] = {counter.rx_bytes, counter.tx_bytes};
  }
  interfaces_at_ = clock_.monotonic();
  deadline_ = clock_.monotonic() + kLivePeriod;
}

// True means a sample is wanted now, false that the deadline came. The caller must have a
// background state, which pass ensures by calling this only with its wake. A notification that
// brings neither a visible window nor a sample request just resumes the wait for the same
// deadline.
bool StatsSampler::wait_for_deadline_or_request(SamplerWake& wake) {
  Background& background = *inputs_.states.background;
  std::unique_lock lock(wake.mutex);
  for (;;) {
    const auto now = clock_.monotonic();
    if (now >= deadline_) return false;
    // Rounded up, because a remainder of 0.4 ms cut to 0 would spin until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now);
    if (!clock_.wait_for(lock, wake.cv, left, [&] { return wake.notified; })) return false;
    wake.notified = false;
    if ((background.window_shown.load() && background.on_screen.load()) || wake.sample_now.exchange(false)) {
      return true;
    }
  }
}

// A test's request: the clock moves on to the moment of the next write, the
// bucket's end or the paused stretch's next minute, and the write follows as
// it would then. A request with no write ahead waits for the next pass.
void StatsSampler::skip_to_next_write(bool keep_history) {
  // A span still open as history resumes closes on this pass instead.
  const auto next = keep_history ? (spans_.next_send_ms() ? std::nullopt : buckets_.next_start_ms())
                                 : spans_.next_send_ms();
  if (!next || !take_history_brought_forward()) return;
  const std::uint64_t now = history_ms();
  // Only the gap still ahead is added: with the next write at 120000 and now at 95000, the history
  // clock gains 25000. A write already due needs no skip.
  if (*next > now) skipped_ms_ += *next - now;
}

// One round of plan, wait and sample. It may return without sampling, and run then simply calls it
// again, so the stop flag is looked at between rounds.
void StatsSampler::pass() {
  const SamplerStates& states = inputs_.states;
  SamplingPlan plan = sampling_plan(states, clock_.now_ms(), clock_.monotonic());
  if (inputs_.history) {
    if (take_history_brought_forward) skip_to_next_write(plan.keep_history);
    // Spans are tracked before anything is sampled, so a stretch that ends here is sent, and the
    // unfinished bucket dropped, before this pass can add to the buckets.
    auto step = spans_.track(plan.keep_history, history_ms());
    if (step.send) (void)inputs_.history->send(history::HistoryMessage{*step.send});
    if (step.closed) buckets_.drop();
  }
  SamplerWake* wake = states.background ? states.background->wake.get() : nullptr;
  if (!plan.sample) {
    if (wake) {
      std::unique_lock lock(wake->mutex);
      // The predicate reads the flag under the wake's mutex, so a notification sent just before
      // the wait still ends it at once.
      clock_.wait_for(lock, wake->cv, plan.period, [&] { return wake->notified; });
      wake->notified = false;
    } else {
      clock_.sleep_for(plan.period);
    }
    // The deadline is now, so the first pass that may sample again does so without waiting out
    // another period.
    deadline_ = clock_.monotonic();
    return;
  }
  if (plan.live || !wake) {
    const auto now = clock_.monotonic();
    if (deadline_ > now) clock_.sleep_for(std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now));
    if (!plan.live) {
      // The wait may have outlasted a request or seen the pause setting change, so the plan is
      // made afresh. A return here leaves the deadline as it was.
      plan = sampling_plan(states, clock_.now_ms(), clock_.monotonic());
      if (!plan.sample) return;
    }
  } else {
    // A request moves the deadline to the present, so the following sample is due one step from
    // here and not from the old schedule.
    if (wait_for_deadline_or_request(*wake)) deadline_ = clock_.monotonic();
    plan = sampling_plan(states, clock_.now_ms(), clock_.monotonic());
    if (!plan.sample) return;
  }
  // A late tick is followed by the next without extra delay, but one that
  // missed a whole period doesn't make up for it in a burst.
  const auto step = std::max(plan.period, kShortestStep);
  const auto now = clock_.monotonic();
  // With a step of 2 s and a deadline at 10 s, a tick at 10.3 s sets the next to 12 s; one at 13 s
  // finds 12 s already past and sets 15 s.
  deadline_ += step;
  if (deadline_ <= now) deadline_ = now + step;
  sample(plan);
}

void StatsSampler::run(const std::atomic<bool>& stop) {
  while (!stop.load()) pass();
}

// Builds the snapshot in an order that matters: network rates before the process rows that carry
// them, rows before apps, apps before trust, details and connections. Sources are read here
// without a lock, so this must stay on the sampler's thread.
void StatsSampler::sample(const SamplingPlan& plan) {
  const SamplerStates& states = inputs_.states;
  MonitorSnapshot snap;

  // Per-app network first: its rates are per process.
  const auto mono = clock_.monotonic();
  auto net = sources_.network->collect();
  snap.network.per_app = per_app_net_status(net);
  recent_.update(net, mono);
  // On failure the rows get empty rates. The static object lets the result be a reference in both
  // cases, and on success it points into net, which must outlive process_rows.
  static const ProcessNetRates kNoRates;
  const ProcessNetRates& rates = net ? net->process_rates : kNoRates;

  // Interfaces.
  {
    const auto now = clock_.monotonic();
    const double elapsed = now < interfaces_at_ ? 0.001 : seconds_between(interfaces_at_, now);
    interfaces_at_ = now;
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> seen;
    for (auto& counter : sources_.interfaces->read()) {
      auto before = interface_bytes_.find(counter.name);
      // An interface seen for the first time adds nothing, since its total since startup would
      // look like one huge burst. It is remembered below and counts from the next sample.
      if (before != interface_bytes_.end() && counted_interface(counter.name)) {
        // A counter that went backwards, as after an interface is reset, adds nothing for this
        // sample rather than wrapping to an enormous number.
        if (counter.rx_bytes > before->second.first) rx += counter.rx_bytes - before->second.first;
        if (counter.tx_bytes > before->second.second) tx += counter.tx_bytes - before->second.second;
      }
      seen[counter.name] = {counter.rx_bytes, counter.tx_bytes};
    }
    // Replacing the map forgets interfaces that are gone, so one that comes back starts from a new
    // base.
    interface_bytes_ = std::move(seen);
    snap.network.rx_bps = bytes_per_second(rx, 0, elapsed);
    snap.network.tx_bps = bytes_per_second(tx, 0, elapsed);
  }

  // System and processes.
  const platform::CpuMemory machine = sources_.system->refresh();
  sources_.processes->refresh();
  const auto now = clock_.monotonic();
  const double elapsed = seconds_between(system_at_, now);
  system_at_ = now;
  const unsigned cores = std::max(1u, machine.logical_cores);
  auto rows = process_rows(sources_.processes->processes(), rates, cores, elapsed, inputs_.own_uid);
  // Removed before any sum, so the process count, disk totals and apps cover the same rows. The
  // CPU use of removed rows ends up in the unattributed share.
  std::erase_if(rows, [](const ProcessRow& row) { return row.other_user; });
  snap.process_count = rows.size();
  for (const auto& row : rows) {
    snap.disk.read_bps += row.disk_read_bps;
    snap.disk.write_bps += row.disk_write_bps;
  }

  // Apps: the program's own processes and their children under one name.
  std::unordered_map<std::uint32_t, std::optional<std::uint32_t>> parent_of;
  parent_of.reserve(rows.size());
  for (const auto& row : rows) parent_of[row.pid] = row.parent_pid;
  // Walks from the row up through its parents: with own pid 100, a row 300 whose parent is 200,
  // itself a child of 100, is found on the third test. The walk ends at a parent not among the
  // rows, and the step limit also ends a loop of parent ids.
  auto descends_from_self = [&](const ProcessRow& row) {
    std::optional<std::uint32_t> at = row.pid;
    for (int step = 0; step <= kMaxParentSteps && at; ++step) {
      if (*at == inputs_.own_pid) return true;
      auto it = parent_of.find(*at);
      if (it == parent_of.end()) return false;
      at = it->second;
    }
    return false;
  };
  std::unordered_map<std::string, std::size_t> app_index;
  for (auto& row : rows) {
    bool self = false;
    std::string name;
    // An AI runtime is listed under its own name even when this program started it; only the
    // program's own process is exempt.
    if (row.ai_runtime && row.pid != inputs_.own_pid) {
      name = app_name_for(row.name, row.exe);
    } else if (descends_from_self(row)) {
      name = kSelfAppName;
      self = true;
    } else {
      name = app_name_for(row.name, row.exe);
    }
    std::string id = unicode_lower(name);
    // The map holds positions rather than pointers, because push_back may move the entries. They
    // are good only until the list is sorted.
    auto [it, added] = app_index.try_emplace(id, snap.apps.size());
    if (added) {
      AppEntry app;
      app.id = std::move(id);
      app.name = std::move(name);
      // Starts true because each row is combined with "and" below: one ordinary process makes the
      // whole app ordinary. The self and critical flags work the other way, where one row is
      // enough.
      app.ai_runtime = true;
      snap.apps.push_back(std::move(app));
    }
    AppEntry& app = snap.apps[it->second];
    app.cpu_percent += row.cpu_percent;
    app.memory_bytes += row.memory_bytes;
    app.disk_read_bps += row.disk_read_bps;
    app.disk_write_bps += row.disk_write_bps;
    app.net_rx_bps += row.net_rx_bps;
    app.net_tx_bps += row.net_tx_bps;
    ++app.process_count;
    // Another copy of the program (a second account's, a test's) may come
    // first under the same id: the program's own entry still says "Vantrel".
    if (self) app.name = kSelfAppName;
    app.is_self = app.is_self || self;
    app.critical = app.critical || row.critical;
    app.ai_runtime = app.ai_runtime && row.ai_runtime;
    // The row is moved away last, after its numbers were added; from here on the process data
    // lives in the apps.
    app.processes.push_back(std::move(row));
  }
  sort_for_list(snap.apps);

  float shares = 0;
  for (const auto& app : snap.apps) shares += app.cpu_percent;
  snap.cpu.usage_percent = machine.cpu_percent;
  // What the apps don't account for: 40 % for the machine and 31 % for the apps leave 9 %. The two
  // are measured separately and may disagree, so a negative rest becomes 0.
  snap.cpu.unattributed_percent = std::max(0.0f, machine.cpu_percent - shares);
  snap.cpu.logical_cores = cores;
  snap.timestamp_ms = history_ms();
  snap.memory.used_bytes = machine.memory_used;
  snap.memory.total_bytes = machine.memory_total;
  snap.memory.swap_used_bytes = machine.swap_used;
  snap.memory.swap_total_bytes = machine.swap_total;

  // Trust, from the checker's verdicts; executables without one are asked about.
  if (inputs_.checker) {
    // A set, so an executable run by many processes is asked about once. Paths are gathered under
    // the results lock and requested after its release.
    std::set<std::string> unjudged;
    {
      auto results = inputs_.checker->tables.results->lock();
      if (!results.poisoned()) {
        for (auto& app : snap.apps) {
          for (auto& row : app.processes) {
            if (!row.exe || row.exe->empty()) continue;
            auto found = results->find(*row.exe);
            if (found == results->end()) {
              unjudged.insert(*row.exe);
              continue;
            }
            row.signature = found->second;
            // An AI runtime's row still shows its signature, but doesn't affect the trust of the
            // app.
            if (!row.ai_runtime) worsen_trust(app.trust, found->second);
          }
        }
      }
    }
    for (const auto& path : unjudged) inputs_.checker->request(path);
  }

  if (states.ollama) snap.ollama = states.ollama();
  if (states.cloud) {
    auto usage = states.cloud();
    if (usage && !usage->providers.empty()) snap.cloud = std::move(usage);
  }

  if (inputs_.history && plan.keep_history) {
    // History gets the snapshot before details, tabs and connections are filled in. Most calls
    // only add to the open bucket; a message goes out when add returns a finished one.
    if (auto finished = buckets_.add(snap)) (void)inputs_.history->send(history::HistoryMessage{std::move(*finished)});
  }

  std::set<std::string> connection_ids;
  if (plan.live && states.detail) {
    auto detail = states.detail->ids.lock();
    if (!detail.poisoned()) {
      for (const auto& app : snap.apps) {
        if (!detail->contains(app.id)) continue;
        auto copy = clone_app_entries(app);
        sort_process_rows(copy);
        snap.details[app.id] = std::move(copy);
      }
      // Apps opened in detail also have their connections looked up; the ids wanted by others are
      // added to this set below.
      connection_ids = *detail;
    }
    if (states.tabs) snap.tabs = tabs_with_processes(browser::copy_hosts(*states.tabs), snap.apps, connection_ids);
  }

  if (plan.connections && states.connections) {
    if (states.wanted) connection_ids.merge(wanted_apps(*states.wanted, clock_.monotonic()));
    if (states.watched_apps) {
      if (auto names = states.watched_apps()) {
        for (const auto& watched : *names) {
          if (watched.empty()) continue;
          const std::string part = unicode_lower(watched);
          for (const auto& app : snap.apps) {
            // Names match as a part, ignoring case: "edit" picks "Text Editor". One watched name
            // can therefore add several apps.
            if (unicode_lower(app.name).find(part) != std::string::npos) connection_ids.insert(app.id);
          }
        }
      }
    }
    if (!connection_ids.empty()) {
      snap.connections = connections::lookup_connections(*states.connections, recent_, snap.apps, connection_ids);
    }
  }

  // Must come before the snapshot is moved into the shared state, which leaves snap without its
  // contents.
  if (plan.live && inputs_.emit_tick) inputs_.emit_tick(write_monitor_snapshot(snap));

  if (states.latest) {
    auto latest = states.latest->snapshot.lock();
    if (!latest.poisoned()) *latest = std::move(snap);
  }
}

namespace {

// What stopping needs: the flag to set, the wake that cuts a wait short, and a future that is
// ready once the sampler is gone. An empty stop means nothing is running.
struct RunningSampler {
  std::mutex mutex;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<SamplerWake> wake;
  std::future<void> ended;
};

// Never destroyed: stopping may come from the program's last moments.
RunningSampler& running_sampler() {
  static auto* running = new RunningSampler;
  return *running;
}

}  // namespace

// The thread is detached and holds the clock by reference, so the clock must outlive it. Nothing
// is recorded if the thread can't be started, and stopping then has nothing new to stop.
std::expected<void, std::string> start_stats_sampler(SamplerSources sources, SamplerInputs inputs, Clock& clock) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::promise<void>>();
  std::shared_ptr<SamplerWake> wake = inputs.states.background ? inputs.states.background->wake : nullptr;
  // The first readings are taken on the thread itself, off the caller's.
  auto parts = std::make_shared<std::pair<SamplerSources, SamplerInputs>>(std::move(sources), std::move(inputs));
  auto thread = spawn_named(kSamplerThread, [parts, stop, done, &clock] {
    {
      StatsSampler sampler(std::move(parts->first), std::move(parts->second), clock);
      sampler.run(*stop);
    }
    // Set after the inner block has destroyed the sampler, so whoever waits on the future knows
    // its sources are released too.
    done->set_value();
  });
  if (!thread) return std::unexpected(std::string(kSamplerSpawnFailed));
  thread->detach();
  auto& running = running_sampler();
  std::lock_guard lock(running.mutex);
  running.stop = std::move(stop);
  running.wake = std::move(wake);
  running.ended = done->get_future();
  return {};
}

// The stop flag is set before the wake, so a thread woken by it finds the flag at its next check.
// A pass already under way may still finish its sample.
void stop_stats_sampler() {
  auto& running = running_sampler();
  std::lock_guard lock(running.mutex);
  if (!running.stop) return;
  running.stop->store(true);
  if (running.wake) {
    {
      std::lock_guard wake_lock(running.wake->mutex);
      running.wake->sample_now.store(true);
      // Changed under the wake's mutex, so the sampler can't test the flag, miss the change and
      // then fall asleep.
      running.wake->notified = true;
    }
    running.wake->cv.notify_all();
  }
  // The wait is bounded so that a slow reading can't hold up the exit; after two seconds the
  // detached thread is left to itself.
  if (running.ended.valid()) running.ended.wait_for(std::chrono::seconds(2));
  // Clearing the flag pointer makes a second stop return at once.
  running.stop.reset();
}

}  // namespace vantrel::collectors
