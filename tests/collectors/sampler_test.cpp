/*
 * Runs the sampler on fake sources and a fake clock and checks what it plans to measure, when it
 * measures and what lands in the snapshot. SamplerRig holds the shared states, and its sources()
 * hands the fakes to a sampler while keeping raw pointers through which a test changes them. The
 * timing tests run the real loop on a SamplerThread, which steps the clock from one due wait to
 * the next; the content tests call sample() themselves, many of them through OneSample. The raw
 * pointers are null until sources() has been called and are good for as long as the sampler that
 * owns the fakes.
 */
#include "collectors/sampler.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "ai/ai_state.hpp"
#include "collectors/cloud_usage_rows.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_process_table.hpp"
#ifdef VANTREL_DEV_SOCKET
#include "ipc/dev_socket.hpp"
#endif

namespace vantrel::collectors {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeProcessTable;

// The list of refresh times is the timing tests' record of when a sample was taken. The clock is
// held by reference and must outlive this object.
class FakeSystem final : public platform::SystemStats {
 public:
  explicit FakeSystem(FakeClock& clock) : clock_(clock) {}
  platform::CpuMemory refresh() override {
    // The time is noted before the simulated delay, so a slow tick is recorded at its start. With
    // a delay of 2.5 s, a refresh at 1000 is recorded as 1000 and leaves the clock at 3500.
    refreshed_at.push_back(clock_.now_ms());
    if (slow_once.count() > 0) {
      auto slow = slow_once;
      // Cleared before the clock moves, so just one refresh is slow and the following ones take no
      // time.
      slow_once = 0ms;
      clock_.advance(slow);
    }
    return stats;
  }
  platform::CpuMemory stats{40.0f, 4, 1000, 4000, 10, 20};
  std::vector<std::uint64_t> refreshed_at;
  std::chrono::milliseconds slow_once{0};

 private:
  FakeClock& clock_;
};

class FakeInterfaces final : public platform::InterfaceCounters {
 public:
  std::vector<platform::InterfaceCounter> read() override { return counters; }
  std::vector<platform::InterfaceCounter> counters;
};

class FakeNetwork final : public NetworkCollector {
 public:
  std::expected<NetSample, NetCollectError> collect() override { return answer; }
  // By default the collector succeeds with no connections. A test assigns an unexpected value to
  // make it fail.
  std::expected<NetSample, NetCollectError> answer = NetSample{};
};

// The defaults match the rig: uid 1000 is the sampler's own user, and parent 1 is not its own pid
// 500, so a plain entry belongs to the user without being a child of the program.
platform::ProcessEntry sampler_entry(std::uint32_t pid, std::string name, std::optional<std::uint32_t> uid = 1000,
                                     std::optional<std::uint32_t> parent = 1) {
  platform::ProcessEntry e;
  e.pid = pid;
  e.name = std::move(name);
  e.uid = uid;
  e.parent_pid = parent;
  return e;
}

// A sampler on fakes; the test reaches into the fakes through the raw pointers.
struct SamplerRig {
  FakeClock clock{1'700'000'000'000};
  FakeProcessTable* processes = nullptr;
  FakeSystem* system = nullptr;
  FakeInterfaces* interfaces = nullptr;
  FakeNetwork* network = nullptr;
  std::shared_ptr<Background> background;
  SamplerInputs inputs;
  std::vector<std::string> ticks;

  // Without a background the plan is the same as with the window in use. hide() and
  // SamplerThread::wake() need one, since they dereference it.
  explicit SamplerRig(bool with_background = true) {
    if (with_background) {
      background = std::make_shared<Background>(std::nullopt, BackgroundSettings{}, nullptr);
      inputs.states.background = background;
    }
    inputs.states.latest = std::make_shared<LatestSnapshot>();
    inputs.states.detail = std::make_shared<DetailApps>();
    inputs.states.wanted = std::make_shared<Wanted>();
    // The callback keeps a pointer to this rig, so the rig must stay where it is and outlive the
    // sampler. With a SamplerThread, read the ticks once the sampler is waiting again.
    inputs.emit_tick = [this](std::string json) { ticks.push_back(std::move(json)); };
    inputs.own_pid = 500;
    inputs.own_uid = 1000;
  }

  // Each call makes new fakes and points the raw pointers at them, so a test has to call it before
  // it touches processes, system, interfaces or network.
  SamplerSources sources() {
    SamplerSources s;
    auto p = std::make_unique<FakeProcessTable>();
    auto sys = std::make_unique<FakeSystem>(clock);
    auto i = std::make_unique<FakeInterfaces>();
    auto n = std::make_unique<FakeNetwork>();
    // The addresses are taken before the moves below, which leave the local owners null.
    processes = p.get();
    system = sys.get();
    interfaces = i.get();
    network = n.get();
    s.processes = std::move(p);
    s.system = std::move(sys);
    s.interfaces = std::move(i);
    s.network = std::move(n);
    return s;
  }

  // Clearing both flags is what makes the window count as not in use. The argument then chooses
  // between sampling on in the background and sampling on request.
  void hide(bool paused) {
    background->window_shown.store(false);
    background->on_screen.store(false);
    background->settings.lock()->pause_this_computer = paused;
  }

  // Returns a copy, so a later sample doesn't change what a test holds. A sample must have been
  // stored before, because the optional is dereferenced as it is.
  MonitorSnapshot latest() { return **inputs.states.latest->snapshot.lock(); }
};

// Runs a sampler on its own thread while the test moves the fake clock from
// one due wait to the next.
class SamplerThread {
 public:
  SamplerThread(SamplerRig& rig) : rig_(rig), sampler_(rig.sources(), rig.inputs, rig.clock) {
    // Drops whatever was recorded while the sampler was being built, so the list holds the loop's
    // own samples. This happens before the thread starts and could write to the list too.
    rig_.system->refreshed_at.clear();
    thread_ = std::thread([this] {
      sampler_.run(stop_);
      exited_.store(true);
    });
    // From here on the sampler is blocked on the fake clock with its first plan made, so a test
    // can change the fakes without racing it.
    EXPECT_TRUE(rig_.clock.wait_until_idle());
  }
  ~SamplerThread() {
    // The loop may be waiting on the fake clock when the flag is set, and one step could come
    // before that wait begins. Time is therefore pushed on until the loop reports its exit, after
    // which the join can't hang.
    stop_.store(true);
    while (!exited_.load()) {
      rig_.clock.advance(5s);
      std::this_thread::sleep_for(1ms);
    }
    thread_.join();
  }
  // Moves the clock in steps no longer than the next due wait. Three seconds with a one-second
  // beat become three steps and three samples, whereas one jump of three seconds would reach the
  // sampler as a single late wake-up.
  void run_for(std::chrono::milliseconds span) {
    const auto end = rig_.clock.monotonic() + span;
    while (rig_.clock.monotonic() < end) {
      ASSERT_TRUE(rig_.clock.wait_until_idle());
      // With nothing due, the fallback is the full span, which the minimum below cuts to the time
      // left.
      auto due = rig_.clock.next_due_in().value_or(span);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - rig_.clock.monotonic());
      rig_.clock.advance(std::min(due, left));
    }
    ASSERT_TRUE(rig_.clock.wait_until_idle());
  }
  // Wakes the sampler as a request would and lets it act on it.
  void wake(bool fresh = false) {
    // Set before the wake-up, so the sampler finds the flag already in place when it looks.
    rig_.background->wake->sample_now.store(fresh);
    // Counted before the wake-up. The sampler is already waiting, so waiting for idle alone could
    // succeed on that old wait; one more begun wait shows that it has gone round and acted on the
    // request.
    auto begun = waits_begun();
    wake_sampler(*rig_.background->wake, rig_.clock.now_ms());
    ASSERT_TRUE(rig_.clock.wait_for_waits_begun(begun + 1));
    ASSERT_TRUE(rig_.clock.wait_until_idle());
  }
  StatsSampler& sampler() { return sampler_; }

 private:
  // Finds the number of waits begun so far by asking for one more, with no timeout, until the
  // answer is no. The result is steady just while the sampler stays blocked.
  std::size_t waits_begun() {
    std::size_t n = 0;
    while (rig_.clock.wait_for_waits_begun(n + 1, 0ms)) ++n;
    return n;
  }

  SamplerRig& rig_;
  StatsSampler sampler_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> exited_{false};
  // Started in the constructor's body, when the sampler and both flags it uses already exist.
  std::thread thread_;
};

// The subtraction is unsigned, so a time before the base would wrap to a huge offset.
std::vector<std::uint64_t> offsets_from(const std::vector<std::uint64_t>& times, std::uint64_t base) {
  std::vector<std::uint64_t> out;
  for (auto t : times) out.push_back(t - base);
  return out;
}

TEST(SamplingPlan, FollowsTheWindowThePauseAndTheRequests) {
  SamplerRig rig;
  const auto now = rig.clock.monotonic();
  const std::uint64_t t = rig.clock.now_ms();
  // The first flag says whether to sample at all, the last whether connections are collected.
  // States with no members set give this same full plan.
  const SamplingPlan full{1000ms, true, true, true, true};
  EXPECT_EQ(sampling_plan(rig.inputs.states, t, now), full);
  SamplerStates bare;
  EXPECT_EQ(sampling_plan(bare, t, now), full);

  // Hidden but not paused, the one-second beat goes on, but connections are left out until
  // something asks for them.
  rig.hide(false);
  EXPECT_EQ(sampling_plan(rig.inputs.states, t, now), (SamplingPlan{1000ms, true, false, true, false}));
  // The question is 4999 ms old here, still inside its five seconds. One millisecond later it has
  // expired.
  rig.inputs.states.wanted->apps.lock()->emplace("firefox", now - 4999ms);
  EXPECT_EQ(sampling_plan(rig.inputs.states, t, now), (SamplingPlan{1000ms, true, false, true, true}));
  // Five whole seconds on, the question no longer counts.
  EXPECT_FALSE(sampling_plan(rig.inputs.states, t, now + 1ms).connections);
  // Planning itself removes the expired question, so a call to sampling_plan can change the shared
  // state.
  EXPECT_TRUE(rig.inputs.states.wanted->apps.lock()->empty());
  // A watched list holding just a blank name doesn't count as a reason to collect connections; one
  // real name beside the blank does.
  rig.inputs.states.watched_apps = [] { return std::optional<std::vector<std::string>>({""}); };
  EXPECT_FALSE(sampling_plan(rig.inputs.states, t, now).connections);
  rig.inputs.states.watched_apps = [] { return std::optional<std::vector<std::string>>({"", "Safari"}); };
  EXPECT_TRUE(sampling_plan(rig.inputs.states, t, now).connections);

  // The watched "Safari" is still set, yet a paused plan without a recent request collects nothing
  // and comes round every five seconds.
  rig.hide(true);
  EXPECT_EQ(sampling_plan(rig.inputs.states, t, now), (SamplingPlan{5000ms, false, false, false, false}));
  // A request holds for a minute, inclusive: at 60 000 ms it still allows sampling and
  // connections, at 60 001 ms it no longer does.
  rig.background->wake->requested_ms.store(t - 60'000);
  EXPECT_EQ(sampling_plan(rig.inputs.states, t, now), (SamplingPlan{5000ms, true, false, false, true}));
  rig.background->wake->requested_ms.store(t - 60'001);
  EXPECT_FALSE(sampling_plan(rig.inputs.states, t, now).sample);
  // A request stamped later than now counts as now.
  rig.background->wake->requested_ms.store(t + 5'000);
  EXPECT_TRUE(sampling_plan(rig.inputs.states, t, now).sample);
}

TEST(StatsSampler, PausedAndHiddenSamplesOnlyAfterARequestEveryFiveSecondsForAMinute) {
  SamplerRig rig;
  // Hidden before the thread starts, so that even the first plan is a paused one.
  rig.hide(true);
  SamplerThread running(rig);
  running.run_for(30s);
  EXPECT_TRUE(rig.system->refreshed_at.empty());
  const std::uint64_t asked = rig.clock.now_ms();
  running.wake();
  running.run_for(90s);
  std::vector<std::uint64_t> expected;
  // That makes 13 samples, from 0 to 60 000 inclusive. At 65 000 the request is too old, and the
  // run goes on to 90 s to show that sampling has stopped.
  for (std::uint64_t s = 0; s <= 60'000; s += 5'000) expected.push_back(s);
  EXPECT_EQ(offsets_from(rig.system->refreshed_at, asked), expected);
  // The samples taken on request are stored but not sent to the page, because the window is
  // hidden.
  EXPECT_TRUE(rig.ticks.empty());
}

TEST(StatsSampler, AFreshRequestEndsTheWaitAtOnce) {
  SamplerRig rig;
  rig.hide(true);
  SamplerThread running(rig);
  const std::uint64_t first = rig.clock.now_ms();
  running.wake();
  running.run_for(2s);
  // Two seconds into a five-second period, a caller that needs numbers now.
  running.wake(true);
  // Without the fresh flag the second sample would be due at 5000.
  EXPECT_EQ(offsets_from(rig.system->refreshed_at, first), (std::vector<std::uint64_t>{0, 2000}));
  // The sampler takes the flag down when it acts on it, so one request brings one sample forward.
  EXPECT_FALSE(rig.background->wake->sample_now.load());
}

TEST(StatsSampler, DeadlinesAdvanceFromThePreviousOneAndNeverBurst) {
  struct Case {
    std::chrono::milliseconds slow;
    std::vector<std::uint64_t> ticks;
  };
  const Case cases[] = {
      // A tick late by 300 ms: the next keeps the one-second beat.
      {300ms, {1000, 2000, 3000, 4000}},
      // A tick that took 2.5 s: the next comes at once, then the beat resumes,
      // without the missed ticks in a burst.
      {2500ms, {1000, 3500, 4500}},
  };
  for (const auto& c : cases) {
    SamplerRig rig;
    const std::uint64_t start = rig.clock.now_ms();
    SamplerThread running(rig);
    // Set while the sampler waits for its first tick, so the delay falls on the sample at 1000.
    rig.system->slow_once = c.slow;
    // Stops one millisecond short of the beat after the last expected tick: for 4500 the run
    // covers 5499 ms, and a sample at 5500 stays outside.
    running.run_for(std::chrono::milliseconds(c.ticks.back() + 1000 - 1));
    auto got = offsets_from(rig.system->refreshed_at, start);
    // Cuts off extra samples but doesn't pad a short list with zeros, so a missing tick still
    // fails the comparison.
    got.resize(std::min(got.size(), c.ticks.size()));
    EXPECT_EQ(got, c.ticks) << c.slow.count();
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i] - got[i - 1], 200u);
  }
}

TEST(StatsSampler, TicksReachThePageOnlyWhileTheWindowIsInUse) {
  SamplerRig rig;
  SamplerThread running(rig);
  running.run_for(3s);
  EXPECT_EQ(rig.ticks.size(), 3u);
  // The tick already planned in full mode still goes out; none after it.
  rig.hide(false);
  running.run_for(3s);
  EXPECT_EQ(rig.ticks.size(), 4u);
  // Sampling goes on at full pace behind the hidden window: six refreshes, but four ticks.
  EXPECT_EQ(rig.system->refreshed_at.size(), 6u);
  ASSERT_FALSE(rig.ticks.empty());
  EXPECT_TRUE(rig.ticks.back().starts_with(R"({"timestampMs":)"));
}

#ifdef VANTREL_DEV_SOCKET
// What the sampler sent the history writer so far, as a user would read the
// tables: each bucket's start, and each paused stretch as from and to.
struct HistorySent {
  std::vector<std::uint64_t> rows;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
};
// Empties the queue without blocking, so a second call returns just what was sent since the first.
// Messages of other kinds are taken out and dropped.
HistorySent history_sent(history::HistoryReceiver& receiver) {
  HistorySent out;
  while (auto message = receiver.try_receive()) {
    if (auto* sample = std::get_if<history::HistoryMessage::Sample>(&message->kind)) {
      out.rows.push_back(sample->snapshot.timestamp_ms);
    } else if (auto* span = std::get_if<history::HistoryMessage::Span>(&message->kind)) {
      out.spans.emplace_back(span->from_ms, span->to_ms);
    }
  }
  return out;
}

// A test's dev_history_now with the window in use: the bucket being filled
// is written with the next tick, each request one row, the rows still ten
// seconds apart; a request before any bucket waits for one.
TEST(StatsSampler, AHistoryWriteBroughtForwardEndsTheBucketBeingFilled) {
  SamplerRig rig;
  auto [sender, receiver] = make_channel<history::HistoryMessage>();
  rig.inputs.history = std::move(sender);
  const std::uint64_t start = rig.clock.now_ms();
  // The expected rows are start and start + kBucketMs, which holds just when the run begins on a
  // bucket boundary.
  ASSERT_EQ(start % kBucketMs, 0u);
  // Asked before the sampler exists, so there is no bucket to end yet and the request has to wait.
  // The call names no rig: the request is kept outside it.
  bring_history_forward();
  SamplerThread running(rig);
  running.run_for(2s);
  EXPECT_EQ(history_sent(receiver).rows, std::vector<std::uint64_t>{start});
  bring_history_forward();
  running.run_for(2s);
  // About four seconds have passed, yet the row is stamped a full bucket after the first, which
  // keeps the rows evenly spaced.
  EXPECT_EQ(history_sent(receiver).rows, std::vector<std::uint64_t>{start + kBucketMs});
  running.run_for(5s);
  // The second request is used up by its one row, and nine seconds after the start no regular row
  // is due.
  EXPECT_TRUE(history_sent(receiver).rows.empty());
}

// While paused: the open stretch is sent again at the next pass, a minute
// longer, and the one after counts from it.
TEST(StatsSampler, AHistoryWriteBroughtForwardWhilePausedGrowsTheStretchByItsMinute) {
  SamplerRig rig;
  auto [sender, receiver] = make_channel<history::HistoryMessage>();
  rig.inputs.history = std::move(sender);
  rig.hide(true);
  const std::uint64_t from = rig.clock.now_ms();
  SamplerThread running(rig);
  // The stretch is announced as soon as the pause begins, with its end equal to its start.
  EXPECT_EQ(history_sent(receiver).spans, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{from, from}}));
  bring_history_forward();
  running.run_for(5s);
  const HistorySent grown = history_sent(receiver);
  // Five seconds have passed, but the end moves by the whole resend interval.
  EXPECT_EQ(grown.spans, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{from, from + kSpanResendMs}}));
  EXPECT_TRUE(grown.rows.empty());
  // A full minute after the start nothing is sent, because the next resend is counted from the one
  // brought forward.
  running.run_for(55s);
  EXPECT_TRUE(history_sent(receiver).spans.empty());
}
#endif

TEST(StatsSampler, CountsRealInterfacesOnly) {
  // The near misses matter: "apple" is counted although "ap1" is not, so beginning with "ap" isn't
  // enough to drop a name. "HYPER-v" shows that upper and lower case are treated alike there.
  const std::pair<const char*, bool> names[] = {
      {"eth0", true},       {"enp3s0", true},   {"wlp2s0", true},         {"en0", true},     {"apple", true},
      {"lo", false},        {"lo0", false},     {"utun3", false},         {"bridge100", false}, {"ap1", false},
      {"veth1a2b", false},  {"docker0", false}, {"br-4f2c", false},       {"virbr0", false}, {"vnet3", false},
      {"wg0", false},       {"Hyper-V Virtual Ethernet", false},          {"HYPER-v", false},
  };
  for (const auto& [name, counted] : names) EXPECT_EQ(counted_interface(name), counted) << name;

  SamplerRig rig;
  rig.inputs.states.background = nullptr;
  auto sources = rig.sources();
  // These must be in place before the sampler is built, because its constructor takes the first
  // reading that later rates are measured from.
  rig.interfaces->counters = {{"eth0", 1000, 100}, {"lo", 5000, 5000}, {"docker0", 7000, 7000}};
  StatsSampler sampler(std::move(sources), rig.inputs, rig.clock);
  // Over two seconds eth0 gives (3000 - 1000) / 2 = 1000 received and (600 - 100) / 2 = 250 sent.
  // wlan0 has no earlier reading and adds nothing yet; lo and docker0 aren't counted.
  rig.interfaces->counters = {{"eth0", 3000, 600}, {"lo", 9000, 9000}, {"docker0", 9000, 9000}, {"wlan0", 50, 50}};
  rig.clock.advance(2s);
  sampler.sample(sampling_plan(rig.inputs.states, rig.clock.now_ms(), rig.clock.monotonic()));
  EXPECT_EQ(rig.latest().network.rx_bps, 1000u);
  EXPECT_EQ(rig.latest().network.tx_bps, 250u);
}

// Takes samples directly, without a thread or a background. The sampler is kept as a member, so a
// test can sample again and the rig's raw pointers stay valid after take().
struct OneSample {
  SamplerRig rig{false};
  std::unique_ptr<StatsSampler> sampler;
  std::function<void(FakeProcessTable&)> fill;

  MonitorSnapshot take(const std::vector<platform::ProcessEntry>& entries, bool twice = false) {
    auto sources = rig.sources();
    rig.processes->entries = entries;
    sampler = std::make_unique<StatsSampler>(std::move(sources), rig.inputs, rig.clock);
    for (int i = 0; i < (twice ? 2 : 1); ++i) {
      // A second passes before each sample, so a byte count and its rate per second are the same
      // number.
      rig.clock.advance(1s);
      // A default plan collects connections and sends a tick as well.
      sampler->sample(SamplingPlan{});
    }
    return rig.latest();
  }
};

// The pointer leads into the given snapshot and is good as long as that snapshot lives unchanged;
// null means that no app has the id.
const AppEntry* find_app(const MonitorSnapshot& s, std::string_view id) {
  for (const auto& a : s.apps) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

TEST(StatsSampler, OtherUsersStayOutOfEveryTotal) {
  OneSample one;
  auto mine = sampler_entry(10, "editor");
  mine.read_bytes = 5000;
  auto theirs = sampler_entry(11, "their-editor", 1001);
  theirs.read_bytes = 7000;
  theirs.memory_bytes = 1 << 20;
  // Root's processes are kept, unlike those of another ordinary user. The disk total is therefore
  // 5000 + 300 = 5300, without the 7000 of uid 1001.
  auto root = sampler_entry(12, "cupsd", 0);
  root.read_bytes = 300;
  auto s = one.take({mine, theirs, root});
  EXPECT_EQ(s.process_count, 2u);
  EXPECT_EQ(s.disk.read_bps, 5300u);
  EXPECT_TRUE(find_app(s, "editor"));
  EXPECT_TRUE(find_app(s, "cupsd"));
  EXPECT_FALSE(find_app(s, "their-editor"));
}

TEST(StatsSampler, NamesThatDifferInCaseFormOneApp) {
  OneSample one;
  auto s = one.take({sampler_entry(20, "Foo"), sampler_entry(21, "foo"), sampler_entry(22, "FOO")});
  ASSERT_EQ(s.apps.size(), 1u);
  // The id is the name in lower case, while the shown name is taken from the first process listed.
  EXPECT_EQ(s.apps[0].id, "foo");
  EXPECT_EQ(s.apps[0].name, "Foo");
  EXPECT_EQ(s.apps[0].process_count, 3u);
}

TEST(StatsSampler, TheProgramAndItsChildrenAreVantrel) {
  OneSample one;
  // A second copy, listed first, shares the id but not the name.
  auto s = one.take({sampler_entry(700, "vantrel", 1000, 1), sampler_entry(500, "vantrel"),
                     sampler_entry(501, "WebKitWebProcess", 1000, 500),
                     sampler_entry(502, "WebKitNetworkProcess", 1000, 500), sampler_entry(503, "bash", 1000, 502),
                     sampler_entry(600, "WebKitWebProcess", 1000, 1)});
  const AppEntry* self = find_app(s, "vantrel");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->name, "Vantrel");
  EXPECT_TRUE(self->is_self);
  // Counted are the second copy 700, the program 500, its children 501 and 502, and the grandchild
  // 503. Process 600 bears the name of a child but has another parent, so it forms an app of its
  // own.
  EXPECT_EQ(self->process_count, 5u);
  const AppEntry* other = find_app(s, "webkitwebprocess");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->is_self);
}

TEST(StatsSampler, TrustIsTheWorstVerdictAndEachExecutableIsAskedOnce) {
  OneSample one;
  auto checker = std::make_shared<SignatureChecker>();
  auto [queue, requests] = make_channel<std::string>();
  checker->queue = queue;
  {
    // Verdicts known beforehand. The inner scope lets go of the table before the sampler needs to
    // read it.
    auto results = checker->tables.results->lock();
    (*results)["/usr/bin/good"] = Signature{Signature::Status::verified, "pkg"};
    (*results)["/opt/bad"] = Signature{Signature::Status::invalid, "checksum differs"};
    (*results)["/opt/odd"] = Signature{Signature::Status::unknown, ""};
  }
  one.rig.inputs.checker = checker;
  auto good = sampler_entry(30, "mixed");
  good.exe = "/usr/bin/good";
  auto bad = sampler_entry(31, "mixed");
  bad.exe = "/opt/bad";
  auto odd = sampler_entry(32, "odd");
  odd.exe = "/opt/odd";
  auto fresh = sampler_entry(33, "fresh");
  fresh.exe = "/opt/fresh";
  auto fresh_too = sampler_entry(34, "fresh");
  fresh_too.exe = "/opt/fresh";
  // Two processes share /opt/fresh and two samples are taken, so up to four requests could arise;
  // the queue below holds one.
  auto s = one.take({good, bad, odd, fresh, fresh_too}, true);
  EXPECT_EQ(find_app(s, "mixed")->trust, Trust::invalid);
  // An unknown verdict shows as no trust value, the same as for an executable whose check is still
  // open.
  EXPECT_EQ(find_app(s, "odd")->trust, std::nullopt);
  EXPECT_EQ(find_app(s, "fresh")->trust, std::nullopt);
  EXPECT_EQ(requests.try_receive(), "/opt/fresh");
  EXPECT_EQ(requests.try_receive(), std::nullopt);
}

TEST(StatsSampler, PerAppNetworkFailuresAreWorded) {
  struct Case {
    NetCollectError error;
    PerAppNetStatus status;
  };
  // The first two kinds pass their own text on. A plain error is replaced by a general sentence,
  // so the collector's wording doesn't reach the page.
  const Case cases[] = {
      {{NetCollectError::Kind::unsupported, "no statistics"}, NetStatusUnsupported{"no statistics"}},
      {{NetCollectError::Kind::helper_required, "needs a helper"}, NetStatusHelperRequired{"needs a helper"}},
      {{NetCollectError::Kind::error, "socket statistics timed out"},
       NetStatusError{"per-app network is temporarily unavailable"}},
  };
  for (const auto& c : cases) {
    OneSample one;
    auto sources = one.rig.sources();
    one.rig.network->answer = std::unexpected(c.error);
    StatsSampler sampler(std::move(sources), one.rig.inputs, one.rig.clock);
    sampler.sample(SamplingPlan{});
    EXPECT_EQ(one.rig.latest().network.per_app, c.status);
  }
}

TEST(StatsSampler, AVanishedConnectionKeepsItsEntryWithoutTrafficForThirtySeconds) {
  OneSample one;
  auto connections =
      std::make_shared<connections::Connections>(one.rig.clock, std::nullopt, [](const connections::IpAddress&) -> std::optional<std::string> {
        return std::nullopt;
      });
  one.rig.inputs.states.connections = connections;
  // Marks "curl" as an app whose details are asked for.
  one.rig.inputs.states.detail->ids.lock()->insert("curl");
  auto sources = one.rig.sources();
  one.rig.processes->entries = {sampler_entry(40, "curl")};
  StatsSampler sampler(std::move(sources), one.rig.inputs, one.rig.clock);
  NetSample talking;
  ConnectionRate rate;
  rate.pid = 40;
  rate.port = 443;
  rate.remote = *net::parse_ip("203.0.113.5");
  rate.rx_bps = 900;
  rate.bytes_in = 9000;
  talking.connections = {rate};
  one.rig.network->answer = talking;
  sampler.sample(SamplingPlan{});
  // Reads the stored snapshot afresh on each call. An app missing from the map gives an empty
  // list, while an entry that isn't a list of remotes makes std::get throw and fails the test.
  auto remotes = [&] {
    auto s = one.rig.latest();
    auto it = s.connections.find("curl");
    if (it == s.connections.end()) return std::vector<connections::RemoteEntry>{};
    return std::get<connections::ConnectionsOk>(it->second).remotes;
  };
  ASSERT_EQ(remotes().size(), 1u);
  EXPECT_EQ(remotes()[0].rx_bps, 900u);
  one.rig.network->answer = NetSample{};
  // The limit is inclusive: at exactly 30 s the entry is still there with its rate at zero, and
  // one second later it is gone.
  one.rig.clock.advance(30s);
  sampler.sample(SamplingPlan{});
  ASSERT_EQ(remotes().size(), 1u);
  EXPECT_EQ(remotes()[0].rx_bps, 0u);
  one.rig.clock.advance(1s);
  sampler.sample(SamplingPlan{});
  EXPECT_TRUE(remotes().empty());
}

TEST(StatsSampler, DetailsHoldTheAskedAppsRowsBusiestFirst) {
  OneSample one;
  one.rig.inputs.states.detail->ids.lock()->insert("tool");
  auto small = sampler_entry(50, "tool");
  small.memory_bytes = 10;
  auto large = sampler_entry(51, "tool");
  large.memory_bytes = 20;
  // "other" was not asked for and gets no details. The CPU shares are equal, so the larger memory
  // puts 51 ahead of 50 although it is listed second.
  auto s = one.take({small, large, sampler_entry(52, "other")});
  ASSERT_EQ(s.details.size(), 1u);
  ASSERT_EQ(s.details["tool"].size(), 2u);
  EXPECT_EQ(s.details["tool"][0].pid, 51u);
}

// The cloud sends of this run reach the page as the snapshot's last member,
// from the AI state's totals, and only once something was sent.
TEST(StatsSampler, TheSnapshotCarriesTheCloudSendsOfThisRun) {
  auto ai = ai::load_ai_state(std::unexpected(std::string("no data folder")));
  OneSample one;
  // The totals are read again for each sample, so sends recorded later show up in the next one.
  one.rig.inputs.states.cloud = [ai] { return cloud_usage_of(*ai); };
  one.take({sampler_entry(50, "tool")});
  ASSERT_EQ(one.rig.ticks.size(), 1u);
  EXPECT_EQ(one.rig.ticks[0].find("\"cloud\""), std::string::npos);
  EXPECT_FALSE(one.rig.latest().cloud);

  const auto send = [&](ai::CloudProvider provider, std::string label, std::string model, ai::SendUsage usage) {
    ai::CloudRequest request;
    request.provider = provider;
    request.provider_label = std::move(label);
    request.model = std::move(model);
    request.body_bytes = 9000;
    ai::record_cloud_usage(*ai, request, usage);
  };
  send(ai::CloudProvider::openrouter, "OpenRouter", "some/model", {0.0125, 1200, 340});
  send(ai::CloudProvider::openrouter, "OpenRouter", "other/model", {0.0125, 1200, 340});
  send(ai::CloudProvider::anthropic, "Anthropic", "claude-unlisted", {std::nullopt, 10, 20});
  one.rig.clock.advance(1s);
  one.sampler->sample(SamplingPlan{});
  ASSERT_EQ(one.rig.ticks.size(), 2u);
  const std::string& tick = one.rig.ticks[1];
  // The two sends of one provider are added: 1200 + 1200 tokens in, 340 + 340 out, 0.0125 + 0.0125
  // in cost and 9000 + 9000 bytes, with the model of the later send. A send without a known cost
  // adds 0.0. Matching the end of the text also proves that this member comes last.
  EXPECT_TRUE(tick.ends_with(
      R"(,"cloud":{"providers":[)"
      R"({"provider":"anthropic","label":"Anthropic","calls":1,"inputTokens":10,"outputTokens":20,"costUsd":0.0,"bytesSent":9000,"lastModel":"claude-unlisted"},)"
      R"({"provider":"openrouter","label":"OpenRouter","calls":2,"inputTokens":2400,"outputTokens":680,"costUsd":0.025,"bytesSent":18000,"lastModel":"other/model"}]}})"))
      << tick;
  ASSERT_TRUE(one.rig.latest().cloud);
  EXPECT_EQ(one.rig.latest().cloud->providers.size(), 2u);

  // A holder that failed midway leaves the member out rather than half a list.
  try {
    // The guard is released by the exception as it unwinds, and that marks the totals as
    // unreliable for later readers.
    auto held = ai->cloud_usage.lock();
    throw std::runtime_error("failed while holding the totals");
  } catch (const std::runtime_error&) {
  }
  one.rig.clock.advance(1s);
  one.sampler->sample(SamplingPlan{});
  EXPECT_EQ(one.rig.ticks.back().find("\"cloud\""), std::string::npos);
  EXPECT_FALSE(one.rig.latest().cloud);
}

}  // namespace
}  // namespace vantrel::collectors
