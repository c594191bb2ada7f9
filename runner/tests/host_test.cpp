// Host functions and globals linked into a guest by (module, name, type),
// guest memory seen from a host function, and typed calls.
#include "wasm_test_support.hpp"

namespace vantrel::wasm {
namespace {

using testing::call;
using testing::instantiate;
using testing::load_fixture;

// Linking compares these types with the ones the guest's imports declare. The two i32 of log are
// an address and a length in guest memory.
const FuncType log_type{{ValType::i32, ValType::i32}, {}};
const FuncType random_type{{}, {ValType::f64}};

// The store holds a pointer to this struct, and host functions reach it through
// caller.data<HostData>(). It has to outlive the calls made in that store.
struct HostData {
  std::vector<std::string> lines;
  double random = 0.25;
};

// "log" copies its text out of the calling guest's memory.
Result<void> log_line(Caller& caller, std::span<const Value> params, std::span<Value>) {
  auto memory = caller.instance().memory("memory");
  if (!memory) return std::unexpected(Error::text("the guest has no memory"));
  // Going through uint32_t keeps addresses from 2^31 up positive; widening the i32 directly would
  // sign-extend them. In 64 bits the sum below can't wrap, even for two values of 0xffffffff.
  uint64_t address = static_cast<uint32_t>(params[0].as_i32());
  uint64_t length = static_cast<uint32_t>(params[1].as_i32());
  // Because of this check the read below stays in range, and its result is used without a test.
  if (address + length > memory->size()) return std::unexpected(Error::text("out of bounds"));
  auto bytes = memory->read(address, length);
  caller.data<HostData>().lines.emplace_back(bytes->begin(), bytes->end());
  return {};
}

Result<void> random_value(Caller& caller, std::span<const Value>, std::span<Value> results) {
  results[0] = Value::f64(caller.data<HostData>().random);
  return {};
}

// Everything host.wat imports; tests swap in their own "log".
Linker host_linker(HostFunc log = log_line, int32_t base = 42) {
  // EXPECT is used here because gtest's ASSERT macros only work in functions that return void.
  Linker linker;
  EXPECT_TRUE(linker.define_func("vantrel:node/host", "log", log_type, std::move(log)).has_value());
  EXPECT_TRUE(linker.define_func("vantrel:node/host", "random", random_type, random_value).has_value());
  // The last argument makes the global mutable. The linker owns this one counter, so instances
  // linked through the same linker share it.
  EXPECT_TRUE(linker.define_global("env", "counter", Value::i32(0), true).has_value());
  EXPECT_TRUE(linker.define_global("env", "base", Value::i32(base), false).has_value());
  return linker;
}

class Host : public ::testing::Test {
 protected:
  // Members are built in this order: the store needs the engine from loaded_ and the address of
  // data_, so both come first.
  testing::Loaded loaded_ = load_fixture("host");
  HostData data_;
  Store store_{loaded_.engine, &data_};
  Linker linker_ = host_linker();

  void SetUp() override { ASSERT_TRUE(store_.set_fuel(1'000'000).has_value()); }
};

TEST_F(Host, HostFunctionReadsTheCallersMemory) {
  auto instance = instantiate(store_, loaded_.module, linker_);
  ASSERT_TRUE(call(store_, instance, "say_hello").has_value());
  EXPECT_EQ(data_.lines, std::vector<std::string>{"hello"});
}

// Values the guest keeps across a host call must survive it. Random is fixed at 0.25, so the
// results are exact and can be compared as doubles.
TEST_F(Host, GuestCarriesOnWithItsOwnStackAfterHostCalls) {
  auto instance = instantiate(store_, loaded_.module, linker_);
  EXPECT_EQ((*call(store_, instance, "log_then_continue"))[0].as_i32(), 8);
  EXPECT_EQ((*call(store_, instance, "random_sum"))[0].as_f64(), 0.5);
  EXPECT_EQ((*call(store_, instance, "random_indirect"))[0].as_f64(), 0.25);
}

// 65530 + 10 = 65540 lies past the end of the single 65,536-byte page. The text error passes
// through unchanged with no trap kind, nothing is logged, and the same instance can still be
// called.
TEST_F(Host, HostFailureEndsTheCallAsAnErrorWithoutTrap) {
  auto instance = instantiate(store_, loaded_.module, linker_);
  auto r = call(store_, instance, "log_range", {Value::i32(65530), Value::i32(10)});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().trap.has_value());
  EXPECT_EQ(r.error().message, "out of bounds");
  EXPECT_TRUE(data_.lines.empty());
  EXPECT_TRUE(call(store_, instance, "say_hello").has_value());
}

// This log writes 8 bytes starting 4 before the end and returns the failure from write as it is.
// The trap kind then reaches the caller, unlike the plain text error that log_line returns.
TEST_F(Host, HostCanEndTheCallWithATrap) {
  Linker traps = host_linker(
      [](Caller& caller, std::span<const Value>, std::span<Value>) -> Result<void> {
        auto memory = caller.instance().memory("memory");
        std::vector<uint8_t> bytes(8, 1);
        return memory->write(memory->size() - 4, bytes);
      },
      0);
  auto instance = instantiate(store_, loaded_.module, traps);
  auto r = call(store_, instance, "say_hello");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().trap, TrapKind::memory_out_of_bounds);
}

// The env globals are left out of this linker too, yet the error names the mistyped function. The
// message gives the type the guest wants first, then the host's.
TEST_F(Host, MissingOrMistypedImportsFailToLink) {
  Linker wrong;
  ASSERT_TRUE(wrong.define_func("vantrel:node/host", "log", log_type, log_line).has_value());
  ASSERT_TRUE(wrong.define_func("vantrel:node/host", "random", FuncType{{ValType::i32}, {ValType::f64}},
                                random_value).has_value());
  auto r = wrong.instantiate(store_, loaded_.module);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "import \"vantrel:node/host\" \"random\" has type () -> f64 but the host function has type (i32) -> f64");

  auto missing = load_fixture("no_imports");
  Store store(missing.engine);
  auto m = Linker().instantiate(store, missing.module);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message, "import \"env\" \"missing\" is not defined");
}

TEST_F(Host, NamesAreDefinedOnce) {
  auto again = linker_.define_func("vantrel:node/host", "log", log_type, log_line);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message.find("already defined"), std::string::npos);
}

// Two instances bump the linker's one counter, so the second sees 2. The start value of 42 is the
// default base of host_linker, read from the immutable global.
TEST_F(Host, ImportedMutableGlobalIsSharedAndConstantsInitialiseGlobals) {
  auto first = instantiate(store_, loaded_.module, linker_);
  auto second = instantiate(store_, loaded_.module, linker_);
  EXPECT_EQ((*call(store_, first, "bump"))[0].as_i32(), 1);
  EXPECT_EQ((*call(store_, second, "bump"))[0].as_i32(), 2);
  EXPECT_EQ((*call(store_, first, "start_value"))[0].as_i32(), 42);
}

TEST_F(Host, TypedFuncsCheckTheSignatureOnce) {
  auto instance = instantiate(store_, loaded_.module, linker_);
  auto run = typed_func<int64_t(int32_t, int32_t, int32_t, int32_t)>(instance, "run");
  ASSERT_TRUE(run.has_value()) << run.error().message;
  // The guest packs its first two arguments into one i64: the address 0x1000 in the high half and
  // the length 17 in the low half.
  EXPECT_EQ(run->call(store_, 0x1000, 17, 0, 262144), (int64_t{0x1000} << 32) | 17);

  auto wrong = typed_func<int32_t(int32_t)>(instance, "run");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message,
            "export \"run\": the function has type (i32, i32, i32, i32) -> i64, expected (i32) -> i32");
  EXPECT_FALSE(typed_func<void()>(instance, "absent").has_value());

  // An untyped call has no signature fixed in advance, so the wrong number of arguments is refused
  // at the call itself.
  auto untyped = instance.func("run");
  EXPECT_FALSE(untyped->call(store_, std::vector<Value>{Value::i32(1)}).has_value());
}

// A host call that blocks past the deadline (a slow file read): the guest
// stops as soon as it resumes, even without reaching a loop or a call.
TEST(HostWait, CountsTowardTheDeadline) {
  auto loaded = load_fixture("host");
  HostData data;
  Store store(loaded.engine, &data);
  ASSERT_TRUE(store.set_fuel(1'000'000).has_value());
  // Five steps in one host call pass a deadline of two. Fuel is ample, so only the deadline can
  // end the run.
  store.set_epoch_deadline(2);
  // The lambda keeps its own Engine. Copies share one epoch; otherwise the steps it makes wouldn't
  // reach the store.
  Engine engine = loaded.engine;
  Linker slow = host_linker(
      [engine](Caller&, std::span<const Value>, std::span<Value>) -> Result<void> {
        for (int i = 0; i < 5; ++i) engine.increment_epoch();
        return {};
      },
      0);
  auto instance = instantiate(store, loaded.module, slow);
  auto r = call(store, instance, "say_hello");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().trap, TrapKind::interrupt);
}

}  // namespace
}  // namespace vantrel::wasm
