// The limits a store puts on a guest: fuel, the epoch deadline, memory and
// table growth through the limiter, and the call depth limit.
#include "wasm_test_support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace vantrel::wasm {
namespace {

using testing::call;
using testing::instantiate;
using testing::load_fixture;

// Gives nullopt both for success and for an error without a trap, so comparing it with a kind
// fails in either case.
std::optional<TrapKind> trap_of(const Result<std::vector<Value>>& r) {
  return r.has_value() ? std::nullopt : r.error().trap;
}

class Limits : public ::testing::Test {
 protected:
  // Each test loads its own engine. The epoch belongs to the engine and keeps rising through a
  // test, across all the stores made from it.
  testing::Loaded loaded_ = load_fixture("limits");
};

// Runs the export in a new store and returns the budget minus what is left. The figure includes
// the fixed cost of the call, so compare two runs to get the cost of a loop, and keep n small
// enough to stay under the budget.
uint64_t fuel_used_by(const testing::Loaded& loaded, const char* name, int32_t n) {
  Store store(loaded.engine);
  const uint64_t budget = 1'000'000;
  EXPECT_TRUE(store.set_fuel(budget).has_value());
  auto instance = instantiate(store, loaded.module);
  auto r = call(store, instance, name, {Value::i32(n)});
  EXPECT_TRUE(r.has_value());
  return budget - *store.fuel();
}

// Loops whose back edge is a br (sum) or a br_if (sum_down), and the
// instructions one iteration executes.
struct LoopCase {
  const char* name;
  uint64_t per_iteration;
};
constexpr LoopCase loops[] = {{"sum", 13}, {"sum_down", 9}};

// Subtracting two runs cancels the fixed cost. For sum, ten more iterations cost 130, which is 13
// each; equal steps from 10 to 20 and from 20 to 30 show that the cost is linear.
TEST_F(Limits, FuelGrowsWithTheInstructionsExecuted) {
  for (const LoopCase& c : loops) {
    uint64_t f10 = fuel_used_by(loaded_, c.name, 10);
    uint64_t f20 = fuel_used_by(loaded_, c.name, 20);
    uint64_t f30 = fuel_used_by(loaded_, c.name, 30);
    EXPECT_GT(f10, 0u) << c.name;
    EXPECT_EQ(f20 - f10, f30 - f20) << c.name;
    EXPECT_EQ((f20 - f10) / 10, c.per_iteration) << c.name;
  }
}

// Using exactly the last unit isn't a trap: the run ends with 0 left. With one unit less it traps,
// and the store must again report 0, not a negative balance turned into a huge unsigned number.
TEST_F(Limits, ExactBudgetSucceedsAndOneLessTraps) {
  for (const LoopCase& c : loops) {
    uint64_t needed = fuel_used_by(loaded_, c.name, 50);
    {
      Store store(loaded_.engine);
      ASSERT_TRUE(store.set_fuel(needed).has_value());
      auto instance = instantiate(store, loaded_.module);
      EXPECT_TRUE(call(store, instance, c.name, {Value::i32(50)}).has_value()) << c.name;
      EXPECT_EQ(*store.fuel(), 0u) << c.name;
    }
    Store store(loaded_.engine);
    ASSERT_TRUE(store.set_fuel(needed - 1).has_value());
    auto instance = instantiate(store, loaded_.module);
    EXPECT_EQ(trap_of(call(store, instance, c.name, {Value::i32(50)})), TrapKind::out_of_fuel) << c.name;
    EXPECT_EQ(*store.fuel(), 0u) << c.name;
  }
}

TEST_F(Limits, ZeroFuelTrapsAtTheFirstCheck) {
  Store store(loaded_.engine);
  ASSERT_TRUE(store.set_fuel(0).has_value());
  auto instance = instantiate(store, loaded_.module);
  auto r = call(store, instance, "sum", {Value::i32(1)});
  EXPECT_EQ(trap_of(r), TrapKind::out_of_fuel);
  EXPECT_EQ(r.error().message, "all fuel consumed");
}

// No deadline is set, so fuel is the only thing that can end these loops. A kind of loop whose
// back edge weren't metered would hang the test here.
TEST_F(Limits, EndlessLoopsStopWhenFuelRunsOut) {
  for (const char* name : {"spin", "spin_calls", "spin_if"}) {
    Store store(loaded_.engine);
    ASSERT_TRUE(store.set_fuel(100'000).has_value());
    auto instance = instantiate(store, loaded_.module);
    EXPECT_EQ(trap_of(call(store, instance, name)), TrapKind::out_of_fuel) << name;
    EXPECT_EQ(*store.fuel(), 0u);
  }
}

// A budget over INT64_MAX is cut down, not refused. Other tests rely on this when they pass
// UINT64_MAX to take fuel out of play.
TEST_F(Limits, FuelBudgetIsCappedAtInt64Max) {
  Store store(loaded_.engine);
  ASSERT_TRUE(store.set_fuel(UINT64_MAX).has_value());
  EXPECT_EQ(*store.fuel(), static_cast<uint64_t>(INT64_MAX));
}

// The default config has metering off. Both setting and reading fuel then return an error, so a
// caller can't believe in a limit that isn't there.
TEST(FuelOff, StoreRefusesFuelWhenTheEngineDoesNotMeterIt) {
  EngineConfig config;
  auto engine = Engine::create(config);
  ASSERT_TRUE(engine.has_value());
  Store store(*engine);
  EXPECT_FALSE(store.set_fuel(10).has_value());
  EXPECT_FALSE(store.fuel().has_value());
}

TEST_F(Limits, ReachedDeadlineInterruptsAtFunctionEntry) {
  Store store(loaded_.engine);
  ASSERT_TRUE(store.set_fuel(1'000'000).has_value());
  store.set_epoch_deadline(1);
  auto instance = instantiate(store, loaded_.module);
  // The deadline was one step ahead, and this step reaches it. Reaching it is enough; the epoch
  // needn't go past it.
  loaded_.engine.increment_epoch();
  auto r = call(store, instance, "sum", {Value::i32(3)});
  EXPECT_EQ(trap_of(r), TrapKind::interrupt);
}

// The deadline is relative. Were it absolute, an epoch of 5 would already be past 1 and the call
// would be interrupted; instead it returns 0 + 1 + 2 = 3.
TEST_F(Limits, DeadlineCountsFromTheEpochAtSetUp) {
  for (int i = 0; i < 5; ++i) loaded_.engine.increment_epoch();
  Store store(loaded_.engine);
  ASSERT_TRUE(store.set_fuel(1'000'000).has_value());
  store.set_epoch_deadline(1);
  auto instance = instantiate(store, loaded_.module);
  auto r = call(store, instance, "sum", {Value::i32(3)});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)[0].as_i32(), 3);
}

// The sandbox's shape: a ticker thread advances the epoch while the guest runs.
TEST_F(Limits, TickerThreadInterruptsEndlessLoops) {
  for (const char* name : {"spin", "spin_calls", "spin_if"}) {
    Store store(loaded_.engine);
    // Fuel is set as high as it goes so that the loop can't end as out_of_fuel before the third
    // tick.
    ASSERT_TRUE(store.set_fuel(UINT64_MAX).has_value());
    store.set_epoch_deadline(3);
    auto instance = instantiate(store, loaded_.module);
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        loaded_.engine.increment_epoch();
      }
    });
    auto r = call(store, instance, name);
    // Relaxed order is enough, since the flag guards no other data. The join must come before the
    // thread object goes out of scope, as destroying a joinable std::thread ends the program.
    stop.store(true, std::memory_order_relaxed);
    ticker.join();
    EXPECT_EQ(trap_of(r), TrapKind::interrupt) << name;
  }
}

// The limit is 3 pages. The export returns the old size in pages, or -1 on refusal: 1 + 2 = 3 fits
// and returns 1, while one more page would make 4, returns -1 and sets hit.
TEST_F(Limits, MemoryGrowthBeyondTheLimitFailsAndIsRemembered) {
  Store store(loaded_.engine);
  ASSERT_TRUE(store.set_fuel(1'000'000).has_value());
  MemoryLimiter limiter(3 * 65536);
  store.set_limiter(&limiter);
  auto instance = instantiate(store, loaded_.module);
  EXPECT_EQ((*call(store, instance, "grow", {Value::i32(2)}))[0].as_i32(), 1);
  EXPECT_FALSE(limiter.hit());
  EXPECT_EQ((*call(store, instance, "grow", {Value::i32(1)}))[0].as_i32(), -1);
  EXPECT_TRUE(limiter.hit());
  // The guest carries on with the memory it has.
  EXPECT_EQ((*call(store, instance, "size"))[0].as_i32(), 3);
  EXPECT_EQ((*call(store, instance, "poke_last"))[0].as_i32(), 123);
  EXPECT_EQ(instance.memory("memory")->size(), 3u * 65536);
}

// The engine hands a finished instance's memory block to the next one:
// nothing the last guest wrote may show through, at first or once grown.
TEST_F(Limits, NextInstanceSeesNoneOfTheLastOnesMemory) {
  {
    Store store(loaded_.engine);
    ASSERT_TRUE(store.set_fuel(1'000'000).has_value());
    auto instance = instantiate(store, loaded_.module);
    EXPECT_EQ((*call(store, instance, "grow", {Value::i32(3)}))[0].as_i32(), 1);
    auto memory = instance.memory("memory");
    // Every byte of the 4 pages is made non-zero from the host. The scope then ends, so the
    // instance and its store are gone before the next ones are made.
    std::memset(memory->data(), 0xab, memory->size());
  }
  Store store(loaded_.engine);
  ASSERT_TRUE(store.set_fuel(1'000'000).has_value());
  auto instance = instantiate(store, loaded_.module);
  auto memory = instance.memory("memory");
  // Data and size are read anew at each call, so after a grow the check covers the new pages as
  // well.
  auto zero = [&] {
    return std::all_of(memory->data(), memory->data() + memory->size(), [](uint8_t b) { return b == 0; });
  };
  EXPECT_TRUE(zero());
  EXPECT_EQ((*call(store, instance, "grow", {Value::i32(1)}))[0].as_i32(), 1);
  EXPECT_TRUE(zero());
  // This brings the memory to 4 pages, as large as the dirty block was, so every byte the last
  // instance wrote has been checked.
  EXPECT_EQ((*call(store, instance, "grow", {Value::i32(2)}))[0].as_i32(), 2);
  EXPECT_EQ(memory->size(), 4u * 65536);
  EXPECT_TRUE(zero());
}

// The limiter allows 4 GiB, so only the module's own maximum can refuse: 1 + 100 pages is too
// many, 1 + 99 fits. Hit stays false because it stands for the host's limit, not for one the guest
// set itself.
TEST_F(Limits, ModuleMaximumRefusesGrowthWithoutTouchingHit) {
  Store store(loaded_.engine);
  ASSERT_TRUE(store.set_fuel(1'000'000).has_value());
  MemoryLimiter limiter(uint64_t{1} << 32);
  store.set_limiter(&limiter);
  auto instance = instantiate(store, loaded_.module);
  EXPECT_EQ((*call(store, instance, "grow", {Value::i32(100)}))[0].as_i32(), -1);
  EXPECT_EQ((*call(store, instance, "grow", {Value::i32(99)}))[0].as_i32(), 1);
  EXPECT_FALSE(limiter.hit());
}

// The limiter is also asked about the memory a module starts with. The refusal is a link error
// with no trap kind, and hit tells the host that memory was the cause.
TEST(LimiterAtInstantiation, InitialMemoryOverTheLimitRefusesTheInstance) {
  auto loaded = load_fixture("big_memory");
  Store store(loaded.engine);
  MemoryLimiter limiter(1024 * 1024);
  store.set_limiter(&limiter);
  auto instance = Linker().instantiate(store, loaded.module);
  ASSERT_FALSE(instance.has_value());
  EXPECT_FALSE(instance.error().trap.has_value());
  EXPECT_TRUE(limiter.hit());
}

// The table cap applies apart from the byte limit: the refused table leaves hit false, so hit
// still means memory alone. Sharing one limiter between the two stores lets the last check cover
// both.
TEST(LimiterAtInstantiation, TablesAreCappedAtTenThousandElements) {
  auto at_limit = load_fixture("table_at_limit");
  auto over = load_fixture("big_table");
  Store store(at_limit.engine);
  MemoryLimiter limiter(1024 * 1024);
  store.set_limiter(&limiter);
  EXPECT_TRUE(Linker().instantiate(store, at_limit.module).has_value());
  Store store2(over.engine);
  store2.set_limiter(&limiter);
  EXPECT_FALSE(Linker().instantiate(store2, over.module).has_value());
  EXPECT_FALSE(limiter.hit());
}

// After an overflow the depth count must be back where it was, or the last call, only about 100
// deep, would fail too.
TEST_F(Limits, StackOverflowTrapsAndTheStoreStaysUsable) {
  Store store(loaded_.engine);
  ASSERT_TRUE(store.set_fuel(UINT64_MAX).has_value());
  auto instance = instantiate(store, loaded_.module);
  EXPECT_EQ((*call(store, instance, "depth", {Value::i32(3000)}))[0].as_i32(), 3000);
  auto r = call(store, instance, "forever", {Value::i32(0)});
  EXPECT_EQ(trap_of(r), TrapKind::stack_overflow);
  EXPECT_EQ(r.error().message, "call stack exhausted");
  EXPECT_EQ((*call(store, instance, "depth", {Value::i32(100)}))[0].as_i32(), 100);
}

// The limit counts frames: one with forty locals more counts as one.
TEST_F(Limits, TheDepthLimitCountsFramesWhateverTheyHold) {
  Store store(loaded_.engine);
  ASSERT_TRUE(store.set_fuel(UINT64_MAX).has_value());
  auto instance = instantiate(store, loaded_.module);
  // A call with argument n needs n + 1 frames, so the deepest that fits is the limit minus 1. With
  // a limit of 300, 299 works and 300 overflows.
  const auto deepest = static_cast<int32_t>(loaded_.engine.config().max_call_depth) - 1;
  for (const char* name : {"depth", "fat_depth"}) {
    EXPECT_EQ((*call(store, instance, name, {Value::i32(deepest)}))[0].as_i32(), deepest) << name;
    EXPECT_EQ(trap_of(call(store, instance, name, {Value::i32(deepest + 1)})), TrapKind::stack_overflow) << name;
  }
}

TEST(StackBudget, ASmallerLimitOverflowsSooner) {
  EngineConfig config = testing::sandbox_config();
  config.max_call_depth = 300;
  auto loaded = load_fixture("limits", config);
  Store store(loaded.engine);
  ASSERT_TRUE(store.set_fuel(UINT64_MAX).has_value());
  auto instance = instantiate(store, loaded.module);
  EXPECT_TRUE(call(store, instance, "depth", {Value::i32(299)}).has_value());
  EXPECT_EQ(trap_of(call(store, instance, "depth", {Value::i32(300)})), TrapKind::stack_overflow);
  // A depth limit of 0 or of 1,000,001 is refused when the engine is created, before any module is
  // loaded.
  for (uint64_t outside : {uint64_t{0}, uint64_t{1'000'001}}) {
    config.max_call_depth = outside;
    EXPECT_FALSE(Engine::create(config)) << outside;
  }
}

}  // namespace
}  // namespace vantrel::wasm
