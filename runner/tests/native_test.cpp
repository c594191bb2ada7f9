// The compiled tier against the interpreter on one module: every way a run
// stops, with the same kind and description, and fuel, the epoch deadline
// and the memory limit meaning the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wasm/wasm.hpp"

extern const unsigned char embedded_traps_artifact[];
extern const std::size_t embedded_traps_artifact_size;
extern "C" const vt_native_module* traps_native_module();

namespace vantrel::wasm {
namespace {

struct Tiers {
  Engine engine;
  Module compiled;
  Module interpreted;
};

// Built on first use and then shared, so both modules belong to the one engine that run() makes
// its stores from. The same artifact bytes are loaded twice, and the difference is whether the
// native module is passed along. A failed load throws out of the initializer, which leaves the
// static unset.
const Tiers& tiers() {
  static const Tiers t = [] {
    EngineConfig config;
    config.consume_fuel = true;
    config.epoch_interruption = true;
    auto engine = Engine::create(config);
    std::span<const uint8_t> artifact(embedded_traps_artifact, embedded_traps_artifact_size);
    auto compiled = Module::load(*engine, artifact, traps_native_module());
    auto interpreted = Module::load(*engine, artifact);
    if (!compiled || !interpreted) throw std::runtime_error("the traps fixture does not load");
    return Tiers{*engine, *compiled, *interpreted};
  }();
  return t;
}

struct Call {
  const char* name;
  int32_t arg;
};

// What the two tiers are compared on.
struct Outcome {
  std::vector<std::string> answers;  // each call's value, or the error that ended the run
  uint64_t fuel_left = 0;
  bool memory_hit = false;
};

// Makes a new store, limiter and instance, so fuel, memory growth and the deadline don't carry
// over from one run to the next. The calls within one list do share them, which is how a "grow"
// shows up in a later "size".
Outcome run(const Module& module, const std::vector<Call>& calls, uint64_t fuel = 1'000'000'000,
        uint64_t ticks = 1'000'000) {
  const Tiers& t = tiers();
  // A WebAssembly page is 65536 bytes, so this allows two pages.
  MemoryLimiter limiter(2 * 65536);
  Store store(t.engine);
  store.set_limiter(&limiter);
  (void)store.set_fuel(fuel);
  store.set_epoch_deadline(ticks);
  auto instance = Linker().instantiate(store, module);
  if (!instance) return {{"instantiate: " + instance.error().message}};
  Outcome r;
  for (const auto& c : calls) {
    auto f = typed_func<int32_t(int32_t)>(*instance, c.name);
    if (!f) return {{f.error().message}};
    auto v = f->call(store, c.arg);
    // The first error ends the run, so answers can be shorter than calls: {"div", 7}, {"div", 0}
    // gives "1" and then the trap. The prefix tells a trap from any other error.
    if (!v) {
      r.answers.push_back((v.error().trap ? "trap: " : "error: ") + v.error().message);
      break;
    }
    r.answers.push_back(std::to_string(*v));
  }
  r.fuel_left = *store.fuel();
  r.memory_hit = limiter.hit();
  return r;
}

TEST(CompiledTier, LoadsOnlyBesideItsOwnArtifact) {
  EXPECT_TRUE(tiers().compiled.compiled());
  EXPECT_FALSE(tiers().interpreted.compiled());
  std::vector<uint8_t> other(embedded_traps_artifact, embedded_traps_artifact + embedded_traps_artifact_size);
  // One flipped bit makes these bytes differ from those the native module carries. The load must
  // still succeed, but as an interpreted module.
  other[20] ^= 1;  // a header field the loader does not read
  auto m = Module::load(tiers().engine, other, traps_native_module());
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_FALSE(m->compiled());
}

TEST(CompiledTier, StopsAsTheInterpreterDoes) {
  struct Case {
    std::vector<Call> calls;
    std::vector<std::string> answers;
  } cases[] = {
      {{{"sum", 100}, {"store_load", 9}, {"load", 65532}}, {"5050", "9", "0"}},
      {{{"load", 65533}}, {"trap: out of bounds memory access"}},
      {{{"load", -1}}, {"trap: out of bounds memory access"}},
      {{{"store_load", 65529}}, {"trap: out of bounds memory access"}},
      {{{"div", 7}, {"div", 0}}, {"1", "trap: integer divide by zero"}},
      {{{"overflow", -1}}, {"trap: integer overflow"}},
      {{{"convert", 0}}, {"trap: invalid conversion to integer"}},
      {{{"unreachable", 0}}, {"trap: unreachable executed"}},
      {{{"indirect", 0}, {"indirect", 1}}, {"1", "trap: indirect call signature mismatch"}},
      {{{"indirect", 2}}, {"trap: uninitialized element: null function in table"}},
      {{{"indirect", 3}}, {"trap: undefined element: table index out of bounds"}},
      {{{"recurse", 0}}, {"trap: call stack exhausted"}},
      // The limiter allows two pages: the second growth is refused.
      {{{"grow", 1}, {"grow", 1}, {"size", 0}, {"grow", 0}}, {"1", "-1", "2", "2"}},
  };
  // Both tiers are held to the written answers, not just to each other, so a mistake they share
  // would show. For load, 65532 + 4 = 65536 is the end of the first page, so 65533 is the first
  // address that traps; sum of 100 is 100 * 101 / 2 = 5050.
  for (const auto& c : cases) {
    Outcome compiled = run(tiers().compiled, c.calls);
    Outcome interpreted = run(tiers().interpreted, c.calls);
    EXPECT_EQ(compiled.answers, c.answers) << c.calls[0].name;
    EXPECT_EQ(interpreted.answers, c.answers) << c.calls[0].name;
    EXPECT_EQ(compiled.memory_hit, interpreted.memory_hit) << c.calls[0].name;
  }
}

TEST(CompiledTier, FuelAndTheDeadlineStopALoop) {
  for (const Module* m : {&tiers().compiled, &tiers().interpreted}) {
    Outcome out = run(*m, {{"spin", 0}}, 10'000);
    EXPECT_EQ(out.answers, std::vector<std::string>{"trap: all fuel consumed"});
    EXPECT_EQ(out.fuel_left, 0u);
    // With no fuel at all, even the shortest loop must stop before it answers.
    Outcome none = run(*m, {{"sum", 1}}, 0);
    EXPECT_EQ(none.answers, std::vector<std::string>{"trap: all fuel consumed"});
    EXPECT_EQ(none.fuel_left, 0u);
    // Nothing here advances the epoch, so the deadline is put zero ticks away, already reached
    // when the call starts. The ample fuel, some of it left over, shows that fuel wasn't what
    // stopped the loop.
    Outcome late = run(*m, {{"spin", 0}}, 1'000'000'000, 0);
    EXPECT_EQ(late.answers, std::vector<std::string>{"trap: interrupted: the epoch deadline was reached"});
    EXPECT_GT(late.fuel_left, 0u);
  }
  // A loop costs about as much on both tiers.
  uint64_t budget = 1'000'000;
  // Fuel used is the budget less what is left. The ratio may lie between 0.75 and 1.25, since the
  // tiers needn't charge exactly alike.
  uint64_t compiled = budget - run(tiers().compiled, {{"sum", 10'000}}, budget).fuel_left;
  uint64_t interpreted = budget - run(tiers().interpreted, {{"sum", 10'000}}, budget).fuel_left;
  EXPECT_NEAR(static_cast<double>(compiled) / static_cast<double>(interpreted), 1.0, 0.25);
}

// Both tiers count frames, whatever a frame holds, and refuse the same call.
TEST(CompiledTier, StopsAtTheSameDepthAsTheInterpreter) {
  // An argument of n takes n + 1 frames: with a limit of 1000, 999 would be answered and 1000
  // refused.
  const auto deepest = static_cast<int32_t>(tiers().engine.config().max_call_depth) - 1;  // the first call is a frame
  for (const char* name : {"depth", "fat_depth", "heavy"}) {
    for (const Module* m : {&tiers().compiled, &tiers().interpreted}) {
      EXPECT_EQ(run(*m, {{name, deepest}}).answers, std::vector<std::string>{std::to_string(deepest)}) << name;
      EXPECT_EQ(run(*m, {{name, deepest + 1}}).answers, std::vector<std::string>{"trap: call stack exhausted"})
          << name;
    }
  }
}

// A thread with too little stack for the depth limit: the compiled code
// stops short of its end, leaving the reserve, and the thread goes on.
TEST(CompiledTier, ATooSmallNativeStackStopsTheCallNotTheProcess) {
  const auto deepest = static_cast<int32_t>(tiers().engine.config().max_call_depth) - 1;
  Outcome small, roomy;
  // The body's return value comes back inside ran, while the outcome is written through the
  // captured reference.
  auto ran = run_on_native_stack(2 * native_stack_reserve, [&] {
    // The "sum" after it must not run, since run() stops at the first trap; hence the single
    // answer expected below.
    small = run(tiers().compiled, {{"heavy", deepest}, {"sum", 10}});
    return 0;
  });
  ASSERT_TRUE(ran) << ran.error().message;
  // The same calls on 64 MiB reach the full depth, which shows that the small stack, not the depth
  // limit, stopped the first attempt.
  ran = run_on_native_stack(64 << 20, [&] {
    roomy = run(tiers().compiled, {{"heavy", deepest}, {"sum", 10}});
    return 7;
  });
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(*ran, 7);
  EXPECT_EQ(small.answers, std::vector<std::string>{"trap: call stack exhausted"});
  EXPECT_EQ(roomy.answers, (std::vector<std::string>{std::to_string(deepest), "55"}));
}

}  // namespace
}  // namespace vantrel::wasm
