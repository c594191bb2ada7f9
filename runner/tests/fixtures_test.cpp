// Known answers and trap kinds from the fixtures that the differential
// tests also run in node and wasm-interp; here they are checked without
// either reference, and every trap kind a guest can cause is covered.
#include "wasm_test_support.hpp"

#include <cmath>

// The module's bytes are linked into the test program under these two symbols, so loading them
// needs no file.
extern const unsigned char embedded_calls_artifact[];
extern const std::size_t embedded_calls_artifact_size;

namespace vantrel::wasm {
namespace {

using testing::call;
using testing::instantiate;
using testing::load_fixture;

// Exactly one of bits and trap is set. The test looks at trap first and otherwise dereferences
// bits without a check, so build entries with value() or trap() below.
struct Expect {
  const char* fixture;
  const char* function;
  std::optional<uint64_t> bits;  // the result's raw bits
  std::optional<TrapKind> trap;
};

// An i32 result is held zero-extended in the 64 bits: -1 is written 0xffffffff, not as sixteen f
// digits.
Expect value(const char* f, const char* fn, uint64_t bits) { return {f, fn, bits, std::nullopt}; }
Expect trap(const char* f, const char* fn, TrapKind kind) { return {f, fn, std::nullopt, kind}; }

class FixtureCase : public ::testing::TestWithParam<Expect> {};

// Each case gets its own store and instance, so state left by one case can't change another. A
// trap must match in kind and also carry that kind's standard description as its message.
TEST_P(FixtureCase, GivesTheKnownAnswer) {
  const Expect& e = GetParam();
  auto loaded = load_fixture(e.fixture);
  Store store(loaded.engine);
  ASSERT_TRUE(store.set_fuel(10'000'000'000).has_value());
  auto instance = instantiate(store, loaded.module);
  // Some exports depend on earlier ones (memory growth): run them in order.
  for (const auto& x : loaded.module.exports()) {
    // Stops before the function under test, so that it runs once, on the state its predecessors
    // left. For example, size_after expects 2 pages, which holds only once grow_one has run.
    if (x.name == e.function) break;
    // Exports with parameters are skipped, since no arguments are at hand. The result is ignored
    // because some of these exports trap on purpose.
    if (x.kind == ExternKind::func && instance.func(x.name)->type().params.empty())
      (void)call(store, instance, x.name);
  }
  auto r = call(store, instance, e.function);
  if (e.trap) {
    ASSERT_FALSE(r.has_value()) << e.function << " returned";
    ASSERT_TRUE(r.error().trap.has_value()) << r.error().message;
    EXPECT_EQ(*r.error().trap, *e.trap) << r.error().message;
    EXPECT_EQ(r.error().message, trap_description(*e.trap));
  } else {
    ASSERT_TRUE(r.has_value()) << e.function << ": " << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    // Comparing raw bits tells apart what a float comparison can't: f32_min_zeros must give
    // 0x80000000, which is -0.0 and would equal 0.0, and a NaN never equals itself.
    EXPECT_EQ((*r)[0].bits(), *e.bits) << e.function;
  }
}

// The name generator joins fixture and function, as in calls_fib_20, so a pair may be listed only
// once: gtest refuses duplicate names. Signed results appear as their bits: load16_s gives
// 0xfffffeff, the 16-bit 0xfeff sign-extended to -257.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, FixtureCase,
    ::testing::Values(
        value("calls", "fib_20", 6765), value("calls", "fact_20", 2432902008176640000ull),
        value("calls", "indirect_double", 42), value("calls", "locals_zeroed", 0),
        value("calls", "after_overflow", 610), value("control", "loop_sum", 4950),
        value("control", "while_loop", 55), value("control", "count_up_unsigned", 0x80000000),
        value("control", "br_table_value_outer", 8), value("control", "br_table_value_inner", 99),
        value("control", "br_if_drops_below", 3), value("control", "br_if_keeps_below", 1),
        value("control", "return_drops_below", 4), value("control", "nested_loops", 191),
        value("control", "max_unsigned", 0xfffffffb), value("globals", "inc_g_again", 20),
        value("memory", "load_i32", 0x04030201), value("memory", "load16_s", 0xfffffeff),
        value("memory", "store_narrowing", 0xddeeff00bbcc77aaull), value("memory", "grow_one", 1),
        value("memory", "size_after", 2), value("memory", "grow_beyond_max", 0xffffffff),
        value("integers", "rem_s_min_by_minus_one", 0), value("integers", "shl_modulo", 6),
        value("integers", "extend_after_wrap", 0xfffffffe), value("floats", "f32_min_zeros", 0x80000000),
        value("floats", "f32_abs_nan_bits", 0x7fa00001), value("floats", "f32_nearest_half_even", 0x40000000),
        value("floats", "i32_trunc_f64_s_edge", 0x80000000), value("floats", "f32_rounding_quiets_nan", 15),
        value("floats", "f64_rounding_quiets_nan", 15),
        trap("calls", "stack_overflow", TrapKind::stack_overflow),
        trap("calls", "indirect_null", TrapKind::null_function),
        trap("calls", "indirect_out_of_range", TrapKind::table_out_of_bounds),
        trap("calls", "indirect_wrong_params", TrapKind::signature_mismatch),
        trap("control", "unreachable_trap", TrapKind::unreachable),
        trap("memory", "load_offset_wraps_not", TrapKind::memory_out_of_bounds),
        trap("memory", "store_past_end", TrapKind::memory_out_of_bounds),
        trap("integers", "div_u_by_zero", TrapKind::integer_divide_by_zero),
        trap("integers", "div_s_overflow", TrapKind::integer_overflow),
        trap("floats", "i32_trunc_f32_s_overflow", TrapKind::integer_overflow),
        trap("floats", "i64_trunc_f64_u_nan", TrapKind::invalid_conversion)),
    [](const auto& info) { return std::string(info.param.fixture) + "_" + info.param.function; });

// Loads the module straight from the linked-in array instead of through load_fixture, then runs it
// to show that its code works from there. The answer, 6765, is the one the calls fixture gives for
// the same export.
TEST(EmbeddedArtifact, LoadsFromTheExecutableImage) {
  auto engine = Engine::create(testing::sandbox_config());
  ASSERT_TRUE(engine.has_value());
  auto module = Module::load(*engine, {embedded_calls_artifact, embedded_calls_artifact_size});
  ASSERT_TRUE(module.has_value()) << module.error().message;
  Store store(*engine);
  ASSERT_TRUE(store.set_fuel(1'000'000).has_value());
  auto instance = instantiate(store, *module);
  auto fib = typed_func<int32_t()>(instance, "fib_20");
  ASSERT_TRUE(fib.has_value()) << fib.error().message;
  EXPECT_EQ(fib->call(store), 6765);
}

// Both instances live in one store and come from one module, so only per-instance globals can keep
// them apart: inc_g takes the first from 10 to 15 while the second stays at 10.
TEST(Instances, DoNotShareState) {
  auto loaded = load_fixture("globals");
  Store store(loaded.engine);
  ASSERT_TRUE(store.set_fuel(1'000'000).has_value());
  auto first = instantiate(store, loaded.module);
  auto second = instantiate(store, loaded.module);
  ASSERT_TRUE(call(store, first, "inc_g").has_value());
  EXPECT_EQ((*call(store, first, "get_g"))[0].as_i32(), 15);
  EXPECT_EQ((*call(store, second, "get_g"))[0].as_i32(), 10);
  // The exported global is read from the host side, before and after the guest changes it, so the
  // host must see the live value and not a copy from instantiation.
  EXPECT_EQ(first.global("counter")->as_i32(), 0);
  ASSERT_TRUE(call(store, first, "bump_counter").has_value());
  EXPECT_EQ(first.global("counter")->as_i32(), 1);
}

}  // namespace
}  // namespace vantrel::wasm
