// The limits a run is subject to, on the built-in guests running QuickJS.
#include <gtest/gtest.h>

#include <thread>

#include "engine_support.hpp"
#include "tests/deep_nesting.hpp"

namespace vantrel::runner {
namespace {

using testing::default_limits;
using testing::run_js;

// Never ends by itself, so the run's outcome depends only on which limit is reached first.
constexpr const char* forever = "export function run() { for (;;) {} }";

// A failed run has a kind, a message and a null output. The ASSERT leaves only this helper, not
// the test that calls it, but it does keep the lines below from reading a message that isn't
// there.
void expect_failure(const RunResult& r, FailureKind kind, const std::string& message) {
  ASSERT_TRUE(r.failure) << r.output.dump();
  EXPECT_EQ(*r.failure, kind) << *r.message;
  EXPECT_EQ(r.message, message);
  EXPECT_TRUE(r.output.is_null());
}

TEST(GuestLimits, TimeStopsALoopWithItsSecondsInTheSentence) {
  struct Case {
    uint64_t ms;
    std::string message;
  } cases[] = {
      {0, "Stopped: it used its time limit (0 s)."},
      {1500, "Stopped: it used its time limit (1.5 s)."},
      {2000, "Stopped: it used its time limit (2 s)."},
  };
  for (const auto& c : cases) {
    // The fuel is far more than the loop can burn in two seconds, so time is the limit that
    // strikes. The elapsed time may not be shorter than the limit, which would mean the deadline
    // came early.
    RunResult r = run_js(forever, nullptr, {c.ms, 32, 100'000'000'000});
    expect_failure(r, FailureKind::time, c.message);
    EXPECT_GE(r.elapsed_ms, c.ms);
  }
}

TEST(GuestLimits, NoFuelStopsAtTheFirstCheck) {
  // With no fuel even a trivial script is stopped, and the use is reported as 0.
  RunResult r = run_js("export function run() { return {} }", nullptr, {2000, 32, 0});
  expect_failure(r, FailureKind::fuel, "Stopped: it used its instruction budget.");
  EXPECT_EQ(r.fuel_used, 0u);
}

TEST(GuestLimits, AFuelStopUsesTheWholeBudgetAndAnEndedRunLess) {
  // Ten seconds is plenty for five million units, so fuel runs out first. A fuel stop reports
  // exactly the budget, with nothing left over and nothing beyond it.
  RunResult stopped = run_js(forever, nullptr, {10'000, 32, 5'000'000});
  expect_failure(stopped, FailureKind::fuel, "Stopped: it used its instruction budget.");
  EXPECT_EQ(stopped.fuel_used, 5'000'000u);

  RunResult ended = run_js("export function run() { return { n: 1 } }", nullptr, {10'000, 32, 5'000'000});
  ASSERT_FALSE(ended.failure) << *ended.message;
  EXPECT_GT(ended.fuel_used, 0u);
  EXPECT_LT(ended.fuel_used, 5'000'000u);
}

TEST(GuestLimits, TooLittleMemoryForTheGuestItself) {
  // A limit of 0 MB leaves no room even for the memory the guest starts with, so the failure comes
  // before any script runs. It must still read as a memory failure, not an internal one.
  RunResult r = run_js("export function run() { return {} }", nullptr, {2000, 0, 1'000'000'000});
  expect_failure(r, FailureKind::memory, "Stopped: it used its memory limit (0 MB).");
}

TEST(GuestLimits, TheLeastMemoryAStepMayAskForStillRunsAScript) {
  // At 8 MB nothing is left after the 8 MB set aside, so the heap is the 2 MB minimum.
  RunResult r = run_js("export function run(i) { return { n: i.n + 1 } }", Json{{"n", 1}}, {2000, 8, 1'000'000'000});
  ASSERT_FALSE(r.failure) << *r.message;
  EXPECT_EQ(r.output, (Json{{"n", 2}}));
}

TEST(GuestLimits, DeepRecursionStopsWithTheStackSentence) {
  for (const char* source : {
           "function f(n) { return f(n + 1) + 1 } export function run() { return { n: f(0) } }",
           // Caught by the script: the engine's own error still ends it
           // once nothing catches it any more.
           "function f(n) { return f(n + 1) + 1 }\n"
           "export function run() { try { f(0) } catch (e) { throw e } }",
       }) {
    expect_failure(run_js(source), FailureKind::stack, "Stopped: its recursion went too deep.");
  }
}

// Every way a script nests deeply ends alike on both tiers: caught, with
// the engine's own error; uncaught, with the stack sentence.
TEST(GuestLimits, DeepNestingEndsAlikeOnBothTiers) {
  const auto ways = deep_nesting_scripts();
  // More time, memory and fuel than the defaults, since building 100,000 nested arrays or a
  // million brackets must not hit another limit before the stack does.
  const Limits roomy{60'000, 64, 100'000'000'000};
  for (const auto& way : ways) {
    // Each way becomes the body of run, so the functions it declares are local to it. Nothing
    // catches the error here.
    auto [compiled, interpreted] =
        testing::run_js_on_both_tiers("export function run() { " + way + "; return {} }", nullptr, roomy);
    expect_failure(compiled, FailureKind::stack, "Stopped: its recursion went too deep.");
    expect_failure(interpreted, FailureKind::stack, "Stopped: its recursion went too deep.");

    // The same way inside a try. The script may now end normally with the error's text as output,
    // so the tiers are compared with each other instead of with one fixed outcome.
    std::tie(compiled, interpreted) = testing::run_js_on_both_tiers(
        "export function run() { try { " + way + " } catch (e) { return { e: String(e) } } return {} }", nullptr,
        roomy);
    EXPECT_EQ(compiled.failure, interpreted.failure) << way;
    EXPECT_EQ(compiled.message, interpreted.message) << way;
    EXPECT_EQ(compiled.output, interpreted.output) << way;
    // Takes whichever text the run left, the message or the output. It has to show that the stack
    // was the cause, either in the engine's own words or in the sentence.
    const std::string what = compiled.failure ? *compiled.message : compiled.output.dump();
    EXPECT_TRUE(what.find("stack overflow") != std::string::npos || what == "Stopped: its recursion went too deep.")
        << way << ": " << what;
  }
}

TEST(GuestLimits, ABigArrayStopsAtTheMemoryLimit) {
  // Three ways past 16 MB: many elements, where 5,000,000 numbers of 8 bytes make 40 MB; small
  // pieces that add up without end; and a single request for 40 MB.
  struct Case {
    const char* source;
  } cases[] = {
      {"export function run() { const a = new Array(5_000_000).fill(1.5); return { n: a.length } }"},
      {"export function run() { const a = []; for (;;) a.push('x'.repeat(1000) + a.length) }"},
      {"export function run() { return { n: new Uint8Array(40 * 1024 * 1024).length } }"},
  };
  for (const auto& c : cases)
    expect_failure(run_js(c.source, nullptr, {10'000, 16, 100'000'000'000}), FailureKind::memory,
                   "Stopped: it used its memory limit (16 MB).");
}

TEST(GuestLimits, EachRunsDeadlineCountsFromItsOwnStart) {
  const GuestEngine& engine = testing::builtin_engine();
  // A long-lived runner: the epoch is far past where it started.
  for (int i = 0; i < 100'000; ++i) engine.engine.increment_epoch();
  // The loop must finish within 1000 ms, about 101 ticks. If deadlines counted from the engine's
  // start, the 100,000 ticks above would stop it at once.
  RunResult first = run_js("export function run() { let s = 0; for (let i = 0; i < 1e5; ++i) s += i; return { s } }",
                           nullptr, {1000, 32, 100'000'000'000});
  ASSERT_FALSE(first.failure) << *first.message;
  // The second run shows that the deadline still works after the jump and isn't merely switched
  // off.
  RunResult second = run_js(forever, nullptr, {50, 32, 100'000'000'000});
  expect_failure(second, FailureKind::time, "Stopped: it used its time limit (0.05 s).");
  EXPECT_GE(second.elapsed_ms, 50u);
}

TEST(GuestLimits, AFileAnswerAfterTheDeadlineStopsWithTime) {
  // The deadline leaves a loaded machine time to reach the read; the answer comes well after it.
  testing::FakeReader slow([](std::string_view) -> testing::FakeReader::Answer {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    return "late";
  });
  // The reader isn't cut short: it answers after 1200 ms, well past the 500 ms limit. The run must
  // then end with time and not return "late", although the script has nothing left to do but
  // return.
  RunResult r = run_js("export function run(i) { return { text: files.read(i) } }", Json{{"handle", "fh_1"}},
                       {500, 32, 100'000'000'000}, true, &slow);
  expect_failure(r, FailureKind::time, "Stopped: it used its time limit (0.5 s).");
  // The reader was asked exactly once, so the stop came after the read had begun.
  EXPECT_EQ(slow.handles, std::vector<std::string>{"fh_1"});
}

}  // namespace
}  // namespace vantrel::runner
