/*
 * Tests how the engine is built and how a run's limits are worked out, mostly below the level of
 * scripts. The build tests load good and damaged artifacts and compare the compiled guests with
 * interpreted ones. The table tests turn limits and errors into sizes, kinds and sentences. The
 * deadline and fuel tests use a fixture that loops until it is stopped, and they move the epoch by
 * hand, so the stop depends on counted ticks instead of the clock.
 */
#include "engine/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

#include "engine/guest_run.hpp"
#include "engine/guests.hpp"
#include "engine_support.hpp"

namespace vantrel::runner {
namespace {

using testing::builtin_engine;
using testing::fixture_artifact;

// Module and field are joined by a space, as in "env host_now_us". The set ignores the order of
// imports, so the comparison says only which ones exist.
std::set<std::string> import_names(const wasm::Module& module) {
  std::set<std::string> names;
  for (const auto& i : module.imports()) names.insert(i.module + " " + i.name);
  return names;
}

std::set<std::string> export_names(const wasm::Module& module) {
  std::set<std::string> names;
  for (const auto& e : module.exports()) names.insert(e.name);
  return names;
}

TEST(BuildEngine, LoadsBothBuiltInGuestsWithTheirImports) {
  const GuestEngine& engine = builtin_engine();
  std::set<std::string> host = {"vantrel:node/host log", "vantrel:node/host random", "env host_now_us"};
  EXPECT_EQ(import_names(engine.plain), host);
  // The files guest must have all of the plain guest's imports and just these two more. The
  // comparison is exact, so any new import has to be added here too.
  host.insert({"vantrel:node/files read", "vantrel:node/files take"});
  EXPECT_EQ(import_names(engine.files), host);
  for (const auto* guest : {&engine.plain, &engine.files})
    EXPECT_EQ(export_names(*guest), (std::set<std::string>{"memory", "alloc", "run"}));
}

TEST(BuildEngine, NamesTheGuestWhoseArtifactIsRefused) {
  std::vector<uint8_t> good(plain_guest_artifact().begin(), plain_guest_artifact().end());
  // Two kinds of damage: the first half of the artifact alone, and the full length with one middle
  // byte inverted.
  std::vector<uint8_t> cut(good.begin(), good.begin() + good.size() / 2);
  std::vector<uint8_t> flipped = good;
  flipped[flipped.size() / 2] ^= 0xff;
  // Precompiled for an engine without fuel metering.
  wasm::EngineConfig other = engine_config();
  other.consume_fuel = false;
  auto unmetered = wasm::precompile(other, testing::fixture_wasm("spin"));
  ASSERT_TRUE(unmetered);

  // Each pair has one bad artifact, and the expected prefix tells which side it is on. An empty
  // artifact and one precompiled with another configuration are refused in the same way as a
  // damaged one.
  struct Case {
    std::vector<uint8_t> plain, files;
    std::string prefix;
  } cases[] = {
      {cut, good, "the plain guest: "},
      {flipped, good, "the plain guest: "},
      {good, cut, "the files guest: "},
      {good, {}, "the files guest: "},
      {good, *unmetered, "the files guest: "},
  };
  for (const auto& c : cases) {
    auto built = build_engine(c.plain, c.files);
    ASSERT_FALSE(built) << c.prefix;
    EXPECT_TRUE(built.error().starts_with(c.prefix)) << built.error();
    // A longer message than the prefix means that a reason follows the guest's name.
    EXPECT_GT(built.error().size(), c.prefix.size()) << built.error();
  }
}

// Copies the bytes to a new address, which lets the next test show that a guest is recognised by
// its content and not by where it lies.
std::vector<uint8_t> bytes_of(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

TEST(BuildEngine, TheBuiltInGuestsRunCompiledFromTheirOwnBytesOnly) {
  EXPECT_TRUE(builtin_engine().plain.compiled());
  EXPECT_TRUE(builtin_engine().files.compiled());
  // The same bytes elsewhere are the same module.
  auto copied = build_engine(bytes_of(plain_guest_artifact()), bytes_of(files_guest_artifact()));
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_TRUE(copied->plain.compiled());
  EXPECT_TRUE(copied->files.compiled());

  // A header field the loader does not read, changed: the artifact still
  // loads, but it is not the one the native code was built beside.
  std::vector<uint8_t> other = bytes_of(plain_guest_artifact());
  // Flips the lowest bit of one byte.
  other[20] ^= 1;
  auto mixed = build_engine(other, files_guest_artifact());
  ASSERT_TRUE(mixed) << mixed.error();
  // Each guest is decided on its own: the changed plain guest falls back to the interpreter while
  // the files guest stays compiled. The run below then shows that the fallback still works, with
  // 41 + 1 giving 42.
  EXPECT_FALSE(mixed->plain.compiled());
  EXPECT_TRUE(mixed->files.compiled());
  RunResult r = run_script(*mixed, {"export function run(x) { return { n: x.n + 1 } }", Json{{"n", 41}}, false,
                                    testing::default_limits},
                           nullptr);
  ASSERT_FALSE(r.failure) << *r.message;
  EXPECT_EQ(r.output, (Json{{"n", 42}}));
  // Fixtures and other modules are never compiled.
  EXPECT_FALSE(testing::fixture_engine("spin").plain.compiled());
}

// The same script on both tiers: the compiled code counts its own units,
// one per statement of wasm2c's output, within a few per cent of the
// interpreter's one per instruction, so a budget means the same on both.
TEST(BuildEngine, FuelMeansTheSameCompiledAndInterpreted) {
  const GuestEngine& compiled = builtin_engine();
  auto interpreted_plain = wasm::Module::load(compiled.engine, plain_guest_artifact());
  ASSERT_TRUE(interpreted_plain);
  ASSERT_FALSE(interpreted_plain->compiled());
  // Only the plain guest is swapped, as the requests below pass false for files and never reach
  // the other one.
  GuestEngine interpreted{compiled.engine, *interpreted_plain, compiled.files};
  // The three scripts weigh different work: hardly more than start-up, many calls, and many
  // allocations with a sort.
  for (const char* source : {
           "export function run() { return { n: 1 } }",
           "function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2) }\n"
           "export function run() { return { n: fib(18) } }",
           "export function run() { const a = []; for (let i = 0; i < 2000; i++) a.push('x' + i);"
           " return { s: a.sort().join('').length } }",
       }) {
    RunRequest request{source, nullptr, false, testing::default_limits};
    RunResult native = run_script(compiled, request, nullptr);
    RunResult interp = run_script(interpreted, request, nullptr);
    ASSERT_FALSE(native.failure) << *native.message;
    ASSERT_FALSE(interp.failure) << *interp.message;
    EXPECT_EQ(native.output, interp.output);
    // Different counts show the run really went through the compiled code.
    EXPECT_NE(native.fuel_used, interp.fuel_used) << source;
    // The ratio may lie between 0.95 and 1.05. A change to how either tier counts has to keep
    // within that for each script, or the same budget would stop them at different points.
    double ratio = static_cast<double>(native.fuel_used) / static_cast<double>(interp.fuel_used);
    EXPECT_NEAR(ratio, 1.0, 0.05) << source;
  }
}

TEST(FailureMessage, SentencesForTheEngineKinds) {
  // The text matters only for the internal kind; the others build their sentence from the limits
  // and ignore the "x". Milliseconds are divided by 1000 and written without trailing zeros, so
  // 1500 gives 1.5 and 250 gives 0.25. The huge value must come out in full digits, not in
  // exponent form.
  struct Case {
    FailureKind kind;
    Limits limits;
    std::string text, message;
  } cases[] = {
      {FailureKind::time, {2000, 32, 1}, "x", "Stopped: it used its time limit (2 s)."},
      {FailureKind::time, {1500, 32, 1}, "x", "Stopped: it used its time limit (1.5 s)."},
      {FailureKind::time, {250, 32, 1}, "x", "Stopped: it used its time limit (0.25 s)."},
      {FailureKind::time, {0, 32, 1}, "x", "Stopped: it used its time limit (0 s)."},
      {FailureKind::time, {1, 32, 1}, "x", "Stopped: it used its time limit (0.001 s)."},
      {FailureKind::time, {123'456'789'000'000'000, 32, 1}, "x",
       "Stopped: it used its time limit (123456789000000 s)."},
      {FailureKind::fuel, {2000, 32, 1}, "x", "Stopped: it used its instruction budget."},
      {FailureKind::memory, {2000, 12, 1}, "x", "Stopped: it used its memory limit (12 MB)."},
      {FailureKind::stack, {2000, 32, 1}, "x", "Stopped: its recursion went too deep."},
      {FailureKind::internal, {2000, 32, 1}, "unreachable executed",
       "The sandbox stopped it: unreachable executed"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_message(c.kind, c.limits, c.text), c.message);
  // Sizes are rounded down to whole KB: 327,681 / 1024 is just over 320 and is shown as 320.
  EXPECT_EQ(output_too_large_message(327'681), "Stopped: its output is 320 KB; the limit is 256 KB.");
}

TEST(FailureKind, NamesAsTheRunnerWritesThem) {
  // These strings are compared exactly, so renaming a kind fails here.
  std::vector<std::string_view> names;
  for (auto kind : {FailureKind::time, FailureKind::fuel, FailureKind::memory, FailureKind::stack, FailureKind::output,
                    FailureKind::script, FailureKind::internal})
    names.push_back(failure_name(kind));
  EXPECT_EQ(names, (std::vector<std::string_view>{"time", "fuel", "memory", "stack", "output", "script", "internal"}));
}

TEST(ClassifyFailure, ByTrapThenByTheLimiter) {
  using wasm::Error;
  using wasm::TrapKind;
  // The flag says whether the limiter refused a growth. It turns an unreachable trap or a plain
  // error into a memory failure, since a guest that was denied memory often ends that way. A stack
  // overflow keeps its own kind even with the flag set. Of a text with several lines only the
  // first is kept, without its carriage return.
  struct Case {
    Error error;
    bool hit;
    FailureKind kind;
    std::string text;
  } cases[] = {
      {Error::of_trap(TrapKind::stack_overflow), false, FailureKind::stack, "call stack exhausted"},
      {Error::of_trap(TrapKind::stack_overflow), true, FailureKind::stack, "call stack exhausted"},
      {Error::of_trap(TrapKind::interrupt), true, FailureKind::time, "interrupted: the epoch deadline was reached"},
      {Error::of_trap(TrapKind::out_of_fuel), false, FailureKind::fuel, "all fuel consumed"},
      {Error::of_trap(TrapKind::unreachable), false, FailureKind::internal, "unreachable executed"},
      {Error::of_trap(TrapKind::unreachable), true, FailureKind::memory, "unreachable executed"},
      {Error::text("first line\r\nsecond line"), false, FailureKind::internal, "first line"},
      {Error::text("the answer wasn't JSON"), true, FailureKind::memory, "the answer wasn't JSON"},
  };
  for (const auto& c : cases) {
    Classified got = classify_failure(c.error, c.hit);
    EXPECT_EQ(got.kind, c.kind) << c.error.message;
    EXPECT_EQ(got.text, c.text);
  }
}

TEST(Limits, HeapAndMemoryFromMemoryMb) {
  // The heap is the memory limit less 8 MB, but at least 2 MB. So 32 MB leaves 24 MB, which is
  // 25,165,824 bytes, while 9 MB would leave 1 MB and is raised to 2 MB.
  struct Case {
    uint32_t memory_mb;
    uint32_t heap;
    uint64_t memory;
  } cases[] = {
      {32, 25'165'824, 33'554'432},
      {9, 2'097'152, 9'437'184},
      {10, 2'097'152, 10'485'760},
      {11, 3'145'728, 11'534'336},
      {0, 2'097'152, 0},
      {4103, 4'293'918'720, 4'302'307'328},
      // From here the heap would need 4 GiB or more, which neither the
      // 32-bit argument nor a 32-bit guest can have.
      {4104, 4'294'967'295, 4'294'967'296},
      {UINT32_MAX, 4'294'967'295, 4'294'967'296},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heap_limit_for(c.memory_mb), c.heap) << c.memory_mb;
    // The memory limit itself stops at 4 GiB: 4103 MB is 4,302,307,328 bytes, more than
    // 4,294,967,296, so the smaller number is expected although the heap for that row is still
    // below its own cap.
    EXPECT_EQ(memory_limit_bytes(c.memory_mb), std::min<uint64_t>(c.memory, 4'294'967'296)) << c.memory_mb;
  }
}

// The spin fixture loops until it is stopped: by fuel while the deadline
// is ahead, by the deadline once the epoch reaches it.
class Deadline : public ::testing::Test {
 protected:
  GuestEngine engine = testing::fixture_engine("spin");
  HostState host{0, nullptr};

  // Refills the fuel before each call, because the stores are made with none and an earlier spin
  // uses up what it got. The trap that comes back tells which limit stopped the loop.
  std::optional<wasm::TrapKind> spin(wasm::Store& store, const wasm::Instance& instance) {
    EXPECT_TRUE(store.set_fuel(100'000));
    auto result = instance.func("spin")->call(store, {});
    EXPECT_FALSE(result);
    return result ? std::nullopt : result.error().trap;
  }
};

TEST_F(Deadline, IsCeilOfATenthOfMsPlusOneTicksFromTheStoresStart) {
  // A tick stands for 10 ms. 2005 ms is 200.5 ticks, rounded up to 201, plus one makes 202; 0 ms
  // still gets one tick.
  struct Case {
    uint64_t ms, ticks;
  } cases[] = {{2000, 201}, {2005, 202}, {0, 1}, {9, 2}, {10, 2}};
  for (const auto& c : cases) {
    // Earlier runs moved the epoch on; the deadline counts from now.
    for (int i = 0; i < 37; ++i) engine.engine.increment_epoch();
    auto store = make_run_store(engine, host, {c.ms, 1, 0});
    auto instance = wasm::Linker().instantiate(*store, engine.plain);
    ASSERT_TRUE(instance);
    // Goes to one tick before the deadline, where only fuel can stop the loop. The single tick
    // after that must change the trap to an interrupt, which pins the deadline from both sides.
    for (uint64_t i = 0; i + 1 < c.ticks; ++i) engine.engine.increment_epoch();
    EXPECT_EQ(spin(*store, *instance), wasm::TrapKind::out_of_fuel) << c.ms;
    engine.engine.increment_epoch();
    EXPECT_EQ(spin(*store, *instance), wasm::TrapKind::interrupt) << c.ms;
  }
}

TEST(FuelUsed, CountsAgainstTheBudgetActuallyGiven) {
  GuestEngine engine = testing::fixture_engine("spin");
  HostState host(0, nullptr);
  // A new store has used nothing, whatever its budget. The last two budgets don't fit a signed
  // 64-bit number, so a plain subtraction from the requested budget would go wrong if the store
  // was given less.
  for (uint64_t budget : {uint64_t{0}, uint64_t{1000}, uint64_t{1} << 63, std::numeric_limits<uint64_t>::max()}) {
    Limits limits{1'000'000, 1, budget};
    auto store = make_run_store(engine, host, limits);
    EXPECT_EQ(fuel_used(*store, limits), 0u) << budget;
  }
  // The time limit of 1,000,000 ms is far away, so the 1000 units of fuel end the loop.
  Limits limits{1'000'000, 1, 1000};
  auto store = make_run_store(engine, host, limits);
  auto instance = wasm::Linker().instantiate(*store, engine.plain);
  ASSERT_TRUE(instance);
  auto stopped = instance->func("spin")->call(*store, {});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().trap, wasm::TrapKind::out_of_fuel);
  EXPECT_EQ(fuel_used(*store, limits), 1000u);
}

}  // namespace
}  // namespace vantrel::runner
