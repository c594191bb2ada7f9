/*
 * Exercises the process-level building blocks: private files and folders, a lock that remembers a
 * failed holder, named threads, clocks, the diagnostics line and the start gate. File tests work
 * in a temporary folder and override environment variables for a scope, so they stay away from the
 * user's own data. Thread tests join before they read plain variables the thread wrote, and the
 * fake clock moves only when a test advances it.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/guarded.hpp"
#include "base/start_trace.hpp"
#include "base/thread.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::ScopedEnv;
using testing::TempDir;

// The second text is shorter than the first, so bytes left over from the first write would show up
// in the read. Mode 0600 gives access to the owner alone.
TEST(AtomicWrite, ReplacesWholeFilePrivately) {
  TempDir dir;
  auto file = dir.path() / "background.json";
  ASSERT_TRUE(write_file_atomic(file, "{\"a\":1}"));
  ASSERT_TRUE(write_file_atomic(file, "{}"));
  EXPECT_EQ(read_file(file, 1024), "{}");
  EXPECT_EQ(testing::file_mode(file), 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "background.json.tmp"));
}

TEST(AtomicWrite, StaleTemporaryOrLinkIsNotFollowed) {
  TempDir dir;
  auto victim = dir.path() / "victim";
  ASSERT_TRUE(write_file_atomic(victim, "untouched"));
  // A link is planted under the temporary's name before the write. Opening that name and following
  // it would overwrite the victim, so both files are read afterwards.
  fs::create_symlink(victim, dir.path() / "settings.json.tmp");
  ASSERT_TRUE(write_file_atomic(dir.path() / "settings.json", "new"));
  EXPECT_EQ(read_file(victim, 100), "untouched");
  EXPECT_EQ(read_file(dir.path() / "settings.json", 100), "new");
}

TEST(ReadFile, TellsMissingAndTooLargeApart) {
  TempDir dir;
  auto missing = read_file(dir.path() / "none", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("not found"));
  // Eleven bytes against a limit of ten: an oversized file is an error, not a shortened text.
  // Callers tell the two errors apart by the "not found" prefix.
  ASSERT_TRUE(write_file_atomic(dir.path() / "big", std::string(11, 'x')));
  auto big = read_file(dir.path() / "big", 10);
  ASSERT_FALSE(big);
  EXPECT_FALSE(big.error().starts_with("not found"));
}

TEST(DataDir, FollowsXdgAndFallsBackToHome) {
  TempDir dir;
  {
    // Nothing has created the "xdg" folder yet, so the call has to make the parent as well as the
    // last folder. The inner scope ends this override before the next one begins.
    ScopedEnv xdg("XDG_DATA_HOME", (dir.path() / "xdg").c_str());
    auto made = ensure_data_dir();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, dir.path() / "xdg" / "app.vantrel");
    EXPECT_EQ(testing::file_mode(*made), 0700u);
  }
  // The XDG rules accept absolute paths only, so a relative value counts as unset and HOME
  // decides.
  ScopedEnv xdg("XDG_DATA_HOME", "relative/path");
  ScopedEnv home("HOME", dir.path().c_str());
  EXPECT_EQ(data_dir_path(), dir.path() / ".local" / "share" / "app.vantrel");
}

// A link is refused even though its target is a proper folder, and a plain file is refused too. An
// existing folder that is merely too open is accepted and narrowed from 0755 to 0700.
TEST(DataDir, RefusesLinksAndFilesAndNarrowsRights) {
  TempDir dir;
  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "link");
  auto linked = ensure_private_dir(dir.path() / "link");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("symbolic link"), std::string::npos);

  ASSERT_TRUE(write_file_atomic(dir.path() / "file", "x"));
  EXPECT_FALSE(ensure_private_dir(dir.path() / "file"));

  fs::create_directory(dir.path() / "open");
  ::chmod((dir.path() / "open").c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(dir.path() / "open"));
  EXPECT_EQ(testing::file_mode(dir.path() / "open"), 0700u);
}

TEST(DataDir, RefusesAFolderOfAnotherUser) {
  // Giving a folder to another user takes root's rights, so an ordinary run can't set up this
  // case.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  TempDir dir;
  auto theirs = dir.path() / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto result = ensure_private_dir(theirs);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("another user"), std::string::npos);
}

// An exception that destroys the holder marks the lock as poisoned, but nothing is rolled back:
// the half-done push stays, which is why the size is 2. The lock can still be taken, and the new
// holder can ask whether it was poisoned.
TEST(GuardedValue, HolderThatUnwindsPoisonsTheLock) {
  Guarded<std::vector<int>> guarded;
  guarded.lock()->push_back(1);
  EXPECT_FALSE(guarded.poisoned());
  try {
    auto held = guarded.lock();
    held->push_back(2);
    throw std::runtime_error("half done");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(guarded.poisoned());
  auto later = guarded.lock();
  EXPECT_TRUE(later.poisoned());
  EXPECT_EQ(later->size(), 2u);
}

// Here the lock is both taken and released while an exception is already in flight. Asking only
// whether an exception is active on release would blame this holder; what matters is whether one
// began while the lock was held.
TEST(GuardedValue, LockTakenDuringUnwindingIsNotBlamed) {
  Guarded<int> guarded(0);
  struct TouchOnUnwind {
    Guarded<int>& g;
    ~TouchOnUnwind() { *g.lock() += 1; }
  };
  try {
    TouchOnUnwind touch{guarded};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(guarded.poisoned());
  EXPECT_EQ(*guarded.lock(), 1);
}

// Linux keeps 15 bytes of a thread name plus the terminating zero. In the last case 14 letters fit
// and the two-byte "ö" would be split at byte 15, so it is dropped whole.
TEST(NamedThreads, NamesAreCutToTheKernelLimit) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"stats-sampler", "stats-sampler"},
      {"pipelines-scheduler", "pipelines-sched"},
      {"signature-checker", "signature-check"},
      {"abcdefghijklmnöp", "abcdefghijklmn"},  // no half of "ö"
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(thread_name(name), expected);
    std::string seen;
    auto t = spawn_named(name, [&] { seen = current_thread_name(); });
    ASSERT_TRUE(t);
    // The join must come before the read of seen, which is a plain string written by the thread.
    t->join();
    EXPECT_EQ(seen, expected);
  }
}

// Pinned to one, two or all of the cores it may use, a thread counts those.
TEST(NamedThreads, UsableCoresAreTheAffinityMask) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cores.push_back(cpu);
  }
  EXPECT_EQ(usable_cores(), cores.size());
  for (std::size_t wanted : {std::size_t{1}, std::size_t{2}}) {
    // A machine or container with a single usable core can't try the pair.
    if (cores.size() < wanted) continue;
    unsigned seen = 0;
    // Affinity is set on a separate thread, so the test thread keeps its own mask for the next
    // round and for later tests.
    std::thread pinned([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < wanted; ++i) CPU_SET(cores[i], &some);
      // A fatal failure here returns from the lambda only; seen then stays 0 and the comparison
      // after the join fails too.
      ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
      seen = usable_cores();
    });
    pinned.join();
    EXPECT_EQ(seen, wanted);
  }
}

TEST(Clocks, SystemWallTimeIsMillisecondsSince1970) {
  std::uint64_t now = wall_ms();
  // The bounds lie in 2020 and 2096, so a count of seconds (about a thousand times smaller) or of
  // microseconds would fall outside them.
  EXPECT_GT(now, 1'600'000'000'000u);
  EXPECT_LT(now, 4'000'000'000'000u);
  EXPECT_EQ(system_clock().now_ms() / 60000, now / 60000);
}

// The waiter is due at 500 ms and the sleeper at 1000 ms of fake time. Advancing by 499, 1 and 500
// shows that neither wakes early and that each wakes exactly when due.
TEST(Clocks, FakeClockReleasesSleepsAndWaitsOnlyWhenAdvanced) {
  testing::FakeClock clock;
  const auto start = clock.monotonic();
  std::atomic<bool> slept{false};
  std::thread sleeper([&] {
    clock.sleep_for(1000ms);
    slept = true;
  });
  std::mutex m;
  std::condition_variable cv;
  // -1 means still waiting, 0 means timed out with the condition false, 1 means the condition
  // held.
  std::atomic<int> waited{-1};
  std::thread waiter([&] {
    std::unique_lock lock(m);
    waited = clock.wait_for(lock, cv, 500ms, [] { return false; }) ? 1 : 0;
  });
  // Both threads must be blocked before time moves; one that began later would count its limit
  // from the later time.
  ASSERT_TRUE(clock.wait_for_waiters(2));
  clock.advance(499ms);
  // Real time passes here, to give a wrongly released thread the chance to show itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(slept);
  EXPECT_EQ(waited, -1);
  clock.advance(1ms);
  waiter.join();
  EXPECT_EQ(waited, 0);
  EXPECT_FALSE(slept);
  clock.advance(500ms);
  sleeper.join();
  EXPECT_TRUE(slept);
  EXPECT_EQ(clock.monotonic() - start, 1000ms);
  EXPECT_EQ(clock.now_ms(), 1'700'000'001'000u);
}

TEST(Clocks, FakeWaitEndsWhenItsConditionHolds) {
  testing::FakeClock clock;
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::thread waiter([&] {
    std::unique_lock lock(m);
    EXPECT_TRUE(clock.wait_for(lock, cv, 3600s, [&] { return ready; }));
  });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  {
    // The flag changes under the mutex that guards the waiter's check; otherwise the notification
    // could fall between that check and the wait and be lost.
    std::lock_guard lock(m);
    ready = true;
  }
  cv.notify_all();
  waiter.join();
}

TEST(Diagnostics, OneLineWithThePartPrefix) {
  std::vector<std::string> lines;
  set_diag_sink([&](std::string_view line) { lines.emplace_back(line); });
  diag("pipelines", "can't save run 1: disk full");
  // The sink refers to the local lines, so it must be replaced before they go out of scope.
  set_diag_sink({});
  EXPECT_EQ(lines, std::vector<std::string>{"pipelines: can't save run 1: disk full"});
}

TEST(StartGate, HoldsWorkUntilOpenedThenRunsItOnceInOrder) {
  StartGate gate;
  std::vector<std::string> ran;
  gate.after_open([&] { ran.push_back("sampler"); });
  gate.after_open([&] { ran.push_back("checks"); });
  EXPECT_TRUE(ran.empty());
  // The held work runs inside open() itself, so the order can be read right after it without
  // waiting.
  gate.open();
  EXPECT_EQ(ran, (std::vector<std::string>{"sampler", "checks"}));
  // A second answer runs nothing again; work that comes later runs at once.
  gate.open();
  gate.after_open([&] { ran.push_back("late"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"sampler", "checks", "late"}));
}

}  // namespace
}  // namespace vantrel
