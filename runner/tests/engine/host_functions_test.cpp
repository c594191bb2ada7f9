/*
 * Calls the host functions a guest can import (log, read, take, random, now) through a probe
 * module that exports them, and checks what they return and what they leave in guest memory and in
 * the HostState. The fixture's helpers write bytes into guest memory, call an export by name, and
 * read memory back. A read leaves its text in the host and returns only a number; a following take
 * copies that text into the guest. The tests at the end call the random, clock and HostState code
 * directly, without a guest, and link one module that has no memory.
 */
#include "engine/host.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine_support.hpp"

namespace vantrel::runner {
namespace {

using testing::FakeReader;

// The host_probe guest: each host function exported as it is, so a test
// calls them with any address and length.
class HostFunctions : public ::testing::Test {
 protected:
  // Table tests call this again for each case, so a spent log budget or a text waiting to be taken
  // doesn't reach the next case. The host is replaced first because the store is built on it, and
  // the instance is made in that store.
  void SetUp() override {
    host = HostState(memory_limit_bytes(32), &reader);
    store = make_run_store(engine, host, testing::default_limits);
    auto made = add_host_functions(true).instantiate(*store, engine.files);
    ASSERT_TRUE(made) << made.error().message;
    instance = *made;
  }

  wasm::Memory memory() { return *instance->memory("memory"); }

  void put(uint32_t address, std::string_view bytes) {
    ASSERT_TRUE(memory().write(address, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
  }

  std::string at(uint32_t address, size_t length) {
    auto bytes = memory().read(address, length);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "?";
  }

  wasm::Result<std::vector<wasm::Value>> call(const char* name, std::vector<wasm::Value> args) {
    return instance->func(name)->call(*store, args);
  }

  wasm::Result<std::vector<wasm::Value>> log(std::string_view text) {
    put(0, text);
    return call("log", {wasm::Value::i32(0), wasm::Value::i32(static_cast<int32_t>(text.size()))});
  }

  // Gives the guest's raw result: a length of 0 or more for a text, or minus the length minus 1
  // for an error text. A call that fails outright also gives 0, but marks the test as failed.
  int64_t read(std::string_view handle) {
    put(0, handle);
    auto r = call("read", {wasm::Value::i32(0), wasm::Value::i32(static_cast<int32_t>(handle.size()))});
    EXPECT_TRUE(r);
    return r ? (*r)[0].as_i64() : 0;
  }

  std::string answer = "";
  std::optional<std::string> error;
  // The lambda looks at error and answer when the guest reads, so a test sets them before it calls
  // read. A set error wins over answer, even when it is empty.
  FakeReader reader{[this](std::string_view) -> FakeReader::Answer {
    if (error) return std::unexpected(*error);
    return answer;
  }};
  // Members are destroyed in reverse order, so the instance and the store go before the host,
  // engine and reader they were made with.
  GuestEngine engine = testing::fixture_engine("host_probe");
  HostState host{memory_limit_bytes(32), &reader};
  std::unique_ptr<wasm::Store> store;
  std::optional<wasm::Instance> instance;
};

// The budget is 4,096 bytes. Eight lines of 500 use 4,000, the ninth is cut to 96 bytes plus a
// three-byte ellipsis (4,099 in all), and the tenth is dropped. A single line over 4,096 bytes is
// cut there with no mark. An empty line counts as 1. A bad byte becomes the three-byte U+FFFD, so
// that line counts 5. When a two-byte character straddles the limit it is dropped whole: 4,095 + 3
// = 4,098.
TEST_F(HostFunctions, LogLinesWithinTheBudget) {
  std::string line500(500, 'a');
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> logs;
    uint64_t logged;
  } cases[] = {
      {"ten lines of 500 bytes",
       std::vector<std::string>(10, line500),
       {line500, line500, line500, line500, line500, line500, line500, line500, std::string(96, 'a') + "\u2026"},
       4099},
      {"one line of 5,000 bytes, cut unmarked", {std::string(5000, 'b'), "later"}, {std::string(4096, 'b')}, 4096},
      {"an empty line", {""}, {""}, 1},
      {"an invalid byte", {"a\xff" "b"}, {"a\uFFFD" "b"}, 5},
      {"a cut inside a character", {std::string(4095, 'c') + "\u00e9"}, {std::string(4095, 'c') + "\u2026"}, 4098},
  };
  for (const auto& c : cases) {
    SetUp();
    for (const auto& line : c.lines) ASSERT_TRUE(log(line)) << c.name;
    EXPECT_EQ(host.logs, c.logs) << c.name;
    EXPECT_EQ(host.logged, c.logged) << c.name;
  }
}

// The range starts 50 bytes before the end and is 100 long. The bounds check must come before any
// early return for a spent budget, and the failure is a plain error with no trap kind.
TEST_F(HostFunctions, ALogOutsideMemoryEndsTheRunEvenWithTheBudgetSpent) {
  ASSERT_TRUE(log(std::string(5000, 'x')));
  for (int i = 0; i < 2; ++i) {
    auto r = call("log", {wasm::Value::i32(static_cast<int32_t>(memory().size() - 50)), wasm::Value::i32(100)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "out of bounds");
    EXPECT_FALSE(r.error().trap);
  }
}

// Error lengths are shifted by one so that an empty error (-1) differs from an empty file (0).
// "gone" has 4 bytes and gives -5; the 21 bytes of the size message give -22.
TEST_F(HostFunctions, ReadThenTake) {
  struct Case {
    std::string name;
    std::optional<std::string> text, error;
    int64_t result;
    std::string taken;
  } cases[] = {
      {"a text of exactly 1 MiB", std::string(1'048'576, 't'), {}, 1'048'576, std::string(1'048'576, 't')},
      {"a text over 1 MiB", std::string(1'048'577, 't'), {}, -22, "the file is over 1 MB"},
      {"an error text", {}, "gone", -5, "gone"},
      {"an empty error text", {}, "", -1, ""},
      {"an empty file", "", {}, 0, ""},
  };
  for (const auto& c : cases) {
    SetUp();
    ASSERT_TRUE(call("take", {wasm::Value::i32(0)}));  // nothing read yet: nothing copied
    answer = c.text.value_or("");
    error = c.error;
    EXPECT_EQ(read("fh_1"), c.result) << c.name;
    ASSERT_GE(memory().size(), 65536 + c.taken.size() + 16);
    // The dashes show where the copy ends: the byte right after the taken text must still be a
    // dash.
    put(65536, std::string(c.taken.size() + 16, '-'));
    ASSERT_TRUE(call("take", {wasm::Value::i32(65536)})) << c.name;
    EXPECT_EQ(at(65536, c.taken.size() + 1), c.taken + "-") << c.name;
    // A second take copies nothing.
    put(65536, "=");
    ASSERT_TRUE(call("take", {wasm::Value::i32(65536)}));
    EXPECT_EQ(at(65536, 1), "=") << c.name;
  }
}

// Ten bytes at five before the end run over by five. Unlike log, take reports this as a memory
// trap.
TEST_F(HostFunctions, TakeBeyondMemoryEndsTheRun) {
  answer = "0123456789";
  EXPECT_EQ(read("fh_1"), 10);
  auto r = call("take", {wasm::Value::i32(static_cast<int32_t>(memory().size() - 5))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().trap, wasm::TrapKind::memory_out_of_bounds);
}

// Checks the handles as the reader received them: cut to 4,096 bytes, and with the invalid byte
// replaced. Both reads give 0 because the default answer is an empty text.
TEST_F(HostFunctions, HandlesAreCutAt4096Bytes) {
  EXPECT_EQ(read(std::string(5000, 'h')), 0);
  EXPECT_EQ(read("fh_\xff"), 0);
  EXPECT_EQ(reader.handles, (std::vector<std::string>{std::string(4096, 'h'), "fh_\uFFFD"}));
}

TEST_F(HostFunctions, RandomAndClock) {
  auto first = call("random", {});
  auto second = call("random", {});
  ASSERT_TRUE(first && second);
  for (double v : {(*first)[0].as_f64(), (*second)[0].as_f64()}) {
    EXPECT_GE(v, 0.0);
    EXPECT_LT(v, 1.0);
  }
  EXPECT_NE((*first)[0].as_f64(), (*second)[0].as_f64());
  auto now = call("now", {});
  ASSERT_TRUE(now);
  double us = (*now)[0].as_f64();
  // The clock gives microseconds, but only in whole seconds. The lower bound of 1.7e15 would catch
  // a value in seconds or milliseconds.
  EXPECT_EQ(std::fmod(us, 1e6), 0.0);
  EXPECT_GT(us, 1.7e15);
}

// Eight random bytes become 53 bits over 2^53. All ones give 1 - 2^-53, so 1.0 is never reached.
// Setting 0x08 in the second byte sets bit 11 of a little-endian word, the lowest bit that is
// kept, which gives 2^-53. A failed entropy source gives 0.
TEST(HostRandom, FiftyThreeBitsOrZero) {
  struct Case {
    bool (*entropy)(void*, size_t);
    double value;
  } cases[] = {
      {[](void* b, size_t n) { std::memset(b, 0xff, n); return true; }, 1.0 - 0x1p-53},
      {[](void* b, size_t n) { std::memset(b, 0, n); return true; }, 0.0},
      {[](void* b, size_t n) { std::memset(b, 0, n); static_cast<uint8_t*>(b)[1] = 0x08; return true; }, 0x1p-53},
      {[](void*, size_t) { return false; }, 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(random_unit(c.entropy), c.value);
}

// Fractions are dropped, so 100 ms and 900 ms past noon give the same value. Half a second before
// 1970 gives 0, not a negative time.
TEST(HostClock, WholeSecondsSince1970) {
  using namespace std::chrono;
  auto noon = sys_days{2024y / March / 1} + 12h;
  EXPECT_EQ(now_us_at(noon + 900ms), now_us_at(noon + 100ms));
  EXPECT_EQ(now_us_at(noon + 900ms), static_cast<double>(duration_cast<seconds>(noon.time_since_epoch()).count()) * 1e6);
  EXPECT_EQ(now_us_at(sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms), 0.0);
}

// A null reader follows the same protocol as a failed read: a negative length first, then the
// sentence through take.
TEST(HostState, WithoutAReaderEveryReadFails) {
  HostState host(0, nullptr);
  EXPECT_EQ(host.read({}), -static_cast<int64_t>(no_file_reader.size()) - 1);
  EXPECT_EQ(host.take(), no_file_reader);
}

TEST(HostFunctionsWithoutMemory, FailWithTheSentence) {
  GuestEngine engine = testing::fixture_engine("no_memory");
  HostState host(memory_limit_bytes(32), nullptr);
  auto store = make_run_store(engine, host, testing::default_limits);
  auto instance = add_host_functions(false).instantiate(*store, engine.plain);
  ASSERT_TRUE(instance);
  auto r = instance->func("log")->call(*store, std::vector{wasm::Value::i32(0), wasm::Value::i32(1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the guest has no memory");
}

}  // namespace
}  // namespace vantrel::runner
