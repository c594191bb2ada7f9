/*
 * Tests what becomes of a guest's answer and how scripts behave in the real guest. The first group
 * uses fixtures: a FakeReader supplies the exact bytes, the guest hands them back as its answer,
 * and run_script turns them into an output or a failure. That reaches answers the real guest would
 * hardly give. The second group runs JavaScript through run_js and checks input, logs, files,
 * promises and error texts as a caller sees them.
 */
#include "engine/guest_run.hpp"

#include <gtest/gtest.h>

#include "engine_support.hpp"

namespace vantrel::runner {
namespace {

using testing::default_limits;
using testing::FakeReader;
using testing::run_js;

// Asks for the files guest, so that a fixture can get its answer through the reader. Fixtures that
// never read a file can leave the reader null.
RunResult run_fixture(const GuestEngine& engine, const Json& input = nullptr, Limits limits = default_limits,
                      FileReader* reader = nullptr) {
  return run_script(engine, RunRequest{"", input, true, limits}, reader);
}

// Puts commas between the items but not after the last, so 3 times "1e2" is 1e2,1e2,1e2. With
// 50,000 items the text is 199,999 bytes, yet written back as 100.0 in an array it takes 250,000 +
// 49,999 + 2 = 300,001 bytes, which is 292 KB and too large.
std::string repeat_joined(const std::string& item, int times) {
  std::string out = item;
  for (int i = 1; i < times; ++i) out += "," + item;
  return out;
}

// A depth of 2 gives [[]]. The object around it in the cases adds one level, so 126 here makes an
// answer nested 127 deep.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Answers the guest leaves, as the file_answer guest hands them over byte
// for byte.
TEST(GuestAnswer, IsReadAsTheRunsOutcome) {
  const std::string memory_sentence = "Stopped: it used its memory limit (32 MB).";
  const std::string not_json = "The sandbox stopped it: the answer wasn't JSON";
  // Fills the answer to exactly 327,680 bytes, the most that is read: the JSON around the text
  // takes 28 bytes, leaving 327,652 for the text.
  const std::string read_pad(327'680 - std::string(R"({"error":"","kind":"script"})").size(), 'e');
  // The two quotes count towards the output, so this text is written as exactly 262,144 bytes, the
  // most that is allowed. One more letter is refused, and rounding down makes the message name 256
  // KB for both size and limit.
  const std::string ok_pad(262'144 - 2, 'o');
  // Two limits apply in turn: one on the raw answer before it is parsed, and a smaller one on the
  // output as it is written back. The input is null except in one case, where true makes the
  // fixture ask for memory it is refused; the same bad JSON then counts as a memory failure. A
  // surrogate without its partner becomes U+FFFD, one for each half, so two halves in the wrong
  // order give two.
  struct Case {
    std::string name, answer;
    Json input;
    std::optional<FailureKind> failure;
    std::string message;  // or the output's JSON text when no failure
  } cases[] = {
      {"ok null", R"({"ok":null})", nullptr, {}, "null"},
      {"ok keeps the last of a repeated key", R"({"ok":{"b":1,"a":2,"b":3}})", nullptr, {}, R"({"a":2,"b":3})"},
      {"not an object", "[1,2]", nullptr, FailureKind::internal, "it failed"},
      {"error without kind", R"({"error":"boom"})", nullptr, FailureKind::internal, "boom"},
      {"error that isn't text", R"({"error":5,"kind":"script"})", nullptr, FailureKind::script, "it failed"},
      {"script", R"({"error":"Error: x","kind":"script"})", nullptr, FailureKind::script, "Error: x"},
      {"output", R"({"error":"too big","kind":"output"})", nullptr, FailureKind::output, "too big"},
      {"memory uses our sentence", R"({"error":"x","kind":"memory"})", nullptr, FailureKind::memory,
       memory_sentence},
      {"stack uses our sentence", R"({"error":"x","kind":"stack"})", nullptr, FailureKind::stack,
       "Stopped: its recursion went too deep."},
      {"unknown kind", R"({"error":"e","kind":"time"})", nullptr, FailureKind::internal, "e"},
      {"whitespace after", "{\"ok\":1}  \n", nullptr, {}, "1"},
      {"text after", "{\"ok\":1}x", nullptr, FailureKind::internal, not_json},
      {"text after a refused growth", "{\"ok\":1}x", true, FailureKind::memory, memory_sentence},
      {"nested 127 deep", R"({"ok":)" + nested_arrays(126) + "}", nullptr, {}, nested_arrays(126)},
      {"nested 128 deep", R"({"ok":)" + nested_arrays(127) + "}", nullptr, FailureKind::internal, not_json},
      {"answer of 327,680 bytes is read", R"({"error":")" + read_pad + R"(","kind":"script"})", nullptr,
       FailureKind::script, read_pad},
      {"answer of 327,681 bytes is not", std::string(327'681, ' '), nullptr, FailureKind::output,
       "Stopped: its output is 320 KB; the limit is 256 KB."},
      {"output of 262,144 bytes", R"({"ok":")" + ok_pad + R"("})", nullptr, {}, '"' + ok_pad + '"'},
      {"output of 262,145 bytes", R"({"ok":")" + ok_pad + R"(o"})", nullptr, FailureKind::output,
       "Stopped: its output is 256 KB; the limit is 256 KB."},
      {"half a pair alone", R"({"ok":["\ud83d","x\udc4d","\uD83D","\ud83d\ud83d\udc4d","\udc4d\ud83d"]})", nullptr, {},
       "[\"\uFFFD\",\"x\uFFFD\",\"\uFFFD\",\"\uFFFD\U0001F44D\",\"\uFFFD\uFFFD\"]"},
      {"half a pair in a key", R"({"ok":{"\udbff":1}})", nullptr, {}, "{\"\uFFFD\":1}"},
      {"whole pairs and escaped backslashes stay", R"({"ok":["\ud83d\udc4d","\\ud83d"]})", nullptr, {},
       "[\"\U0001F44D\",\"\\\\ud83d\"]"},
      // Measured as we write it: 1e2 becomes 100.0.
      {"output measured as we write it", R"({"ok":[)" + repeat_joined("1e2", 50'000) + "]}", nullptr,
       FailureKind::output, "Stopped: its output is 292 KB; the limit is 256 KB."},
  };
  const GuestEngine engine = testing::fixture_engine("file_answer");
  for (const auto& c : cases) {
    // The handle is ignored, as the case alone decides the bytes. The lambda refers to the current
    // case and is used only within this turn of the loop.
    FakeReader reader([&](std::string_view) -> FakeReader::Answer { return c.answer; });
    RunResult r = run_fixture(engine, c.input, default_limits, &reader);
    EXPECT_EQ(r.failure, c.failure) << c.name;
    if (c.failure) {
      EXPECT_EQ(r.message, c.message) << c.name;
      EXPECT_TRUE(r.output.is_null()) << c.name;
    } else {
      // Compares the written text and not the parsed value, so the order of keys and the form of
      // numbers are checked as well.
      EXPECT_EQ(r.output.dump(), c.message) << c.name;
      EXPECT_FALSE(r.message) << c.name;
    }
  }
}

TEST(GuestAnswer, OutsideTheGuestsMemoryOrWithoutOne) {
  // Neither fixture leaves an answer that can be read. Both must end as an internal failure with a
  // reason, not as a crash of the host.
  struct Case {
    std::string fixture, message;
  } cases[] = {
      {"stray_answer", "The sandbox stopped it: the answer is out of bounds"},
      {"no_memory", "The sandbox stopped it: no memory"},
  };
  for (const auto& c : cases) {
    RunResult r = run_fixture(testing::fixture_engine(c.fixture));
    EXPECT_EQ(r.failure, FailureKind::internal) << c.fixture;
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(GuestAnswer, TheGuestGetsItsHeapLimit) {
  // The expected heap follows the same rule as heap_limit_for, but here it is the number the guest
  // really received. 5000 MB would need more than 32 bits, so it arrives as 4,294,967,295. The
  // wider signed type keeps that value from turning negative.
  struct Case {
    uint32_t memory_mb;
    int64_t heap;
  } cases[] = {{32, 25'165'824}, {9, 2'097'152}, {10, 2'097'152}, {11, 3'145'728}, {5000, 4'294'967'295}};
  const GuestEngine engine = testing::fixture_engine("heap_answer");
  for (const auto& c : cases) {
    RunResult r = run_fixture(engine, nullptr, {2000, c.memory_mb, 1'000'000});
    ASSERT_FALSE(r.failure) << *r.message;
    EXPECT_EQ(r.output, c.heap) << c.memory_mb;
  }
}

TEST(GuestRun, ScriptFailuresFromTheRealGuest) {
  // A thrown Error is reported as its name and message, a thrown string as its bare text. Failures
  // while the module loads or parses count as the script's own, just like those inside run. A
  // rejected promise is reported like a throw, and one that never settles like a result that isn't
  // an object.
  struct Case {
    std::string source, message;
  } cases[] = {
      {"export function walk(input) { return {} }",
       "the code must export a run function: export function run(input) { \u2026 }"},
      {"export const run = 5", "the code must export a run function: export function run(input) { \u2026 }"},
      {"export function run() { return 5 }", "run() must return an object, such as { total: 3 }"},
      {"export function run() { return 'text' }", "run() must return an object, such as { total: 3 }"},
      {"export function run() { return null }", "run() must return an object, such as { total: 3 }"},
      {"export function run() { return () => 1 }", "run() must return an object, such as { total: 3 }"},
      {"export function run() { throw 'no rows today' }", "no rows today"},
      {"export function run() { throw '\\ud800 half a character' }", "\uFFFD half a character"},
      {"export function run() { throw new TypeError('bad row') }", "TypeError: bad row"},
      {"throw new Error('at load')\nexport function run() { return {} }", "Error: at load"},
      {"export function run() { return { n: 1n } }", "TypeError: bigint are forbidden in JSON.stringify"},
      {"export function run( { return {} }", "SyntaxError: invalid destructuring target"},
      {"import x from 'other.js'\nexport function run() { return {} }", "ReferenceError: could not load module 'other.js'"},
      {"export async function run() { await 1; throw new RangeError('later') }", "RangeError: later"},
      // Nothing can settle it: there are no timers.
      {"export function run() { return new Promise(() => {}) }", "run() must return an object, such as { total: 3 }"},
  };
  for (const auto& c : cases) {
    RunResult r = run_js(c.source);
    EXPECT_EQ(r.failure, FailureKind::script) << c.source;
    EXPECT_EQ(r.message, c.message) << c.source;
  }
}

TEST(GuestRun, HandsTheInputToRunAndReturnsItsObject) {
  // Covers numbers with a fraction, text outside ASCII and a log call with several arguments in
  // one run.
  RunResult r = run_js(
      "export function run(input) {\n"
      "  log('rows', input.rows.length, { first: input.rows[0] });\n"
      "  return { total: input.rows.reduce((a, b) => a + b, 0), names: ['é', '\\u{1F600}'], at: 'step.js' };\n"
      "}",
      Json{{"rows", {1, 2, 3.5}}});
  ASSERT_FALSE(r.failure) << *r.message;
  EXPECT_EQ(r.output, (Json{{"at", "step.js"}, {"names", {"é", "\U0001F600"}}, {"total", 6.5}}));
  // One log call makes one line: its arguments are joined by spaces, with text as it is and
  // objects as JSON.
  EXPECT_EQ(r.logs, std::vector<std::string>{R"(rows 3 {"first":1})"});
}

// Text cut in the middle of a character: the guest writes the lone half as
// an escape, and it reaches the output as U+FFFD.
TEST(GuestRun, HalfACharacterInTheOutputBecomesTheReplacementCharacter) {
  // JavaScript counts in UTF-16 units. "Great job " takes 10 and the emoji the next two, so
  // cutting at 11 keeps only its first half.
  auto [compiled, interpreted] = testing::run_js_on_both_tiers(
      "export function run(input) { return { result: input.text.slice(0, 11) } }",
      Json{{"text", "Great job \U0001F44D thanks"}});
  for (const RunResult* r : {&compiled, &interpreted}) {
    ASSERT_FALSE(r->failure) << *r->message;
    EXPECT_EQ(r->output, (Json{{"result", "Great job \uFFFD"}}));
  }
}

TEST(GuestRun, AnAsyncRunIsWaitedFor) {
  // Both the await and the promise that run itself returns have to be settled before the answer is
  // written.
  RunResult r = run_js("export async function run(input) { const n = await Promise.resolve(input.n); return { n: n + 1 } }",
                       Json{{"n", 1}});
  ASSERT_FALSE(r.failure) << *r.message;
  EXPECT_EQ(r.output, (Json{{"n", 2}}));
}

TEST(GuestRun, OnlyTheFilesGuestHasFiles) {
  // One script serves both guests: typeof doesn't throw for a name that isn't defined. With files
  // it first tries a read without a handle, then a proper one.
  const std::string source =
      "export function run(input) {\n"
      "  if (typeof files === 'undefined') return { files: 'none' };\n"
      "  let error = '';\n"
      "  try { files.read({}) } catch (e) { error = e.message }\n"
      "  return { text: files.read(input), error };\n"
      "}";
  FakeReader reader([](std::string_view handle) -> FakeReader::Answer { return "text of " + std::string(handle); });
  // The plain guest gets the reader too, so it is the choice of guest, not a missing reader, that
  // keeps files away from the script.
  RunResult plain = run_js(source, Json{{"handle", "fh_0123"}}, default_limits, false, &reader);
  ASSERT_FALSE(plain.failure) << *plain.message;
  EXPECT_EQ(plain.output, (Json{{"files", "none"}}));
  EXPECT_TRUE(reader.handles.empty());

  RunResult files = run_js(source, Json{{"handle", "fh_0123"}}, default_limits, true, &reader);
  ASSERT_FALSE(files.failure) << *files.message;
  EXPECT_EQ(files.output, (Json{{"text", "text of fh_0123"},
                                {"error", "files.read needs a file from the step before (its handle)"}}));
  // Only one handle was seen, so the read without a handle was refused before it reached the
  // reader.
  EXPECT_EQ(reader.handles, std::vector<std::string>{"fh_0123"});
}

TEST(GuestRun, AFileThatCantBeReadIsThrownToTheScript) {
  FakeReader reader([](std::string_view) -> FakeReader::Answer { return std::unexpected("That file is gone."); });
  // The reader's error text becomes the message of an ordinary JavaScript error, which the script
  // can catch and carry on from.
  RunResult caught = run_js(
      "export function run(i) { try { files.read(i) } catch (e) { return { why: e.message } } }",
      Json{{"handle", "fh_1"}}, default_limits, true, &reader);
  EXPECT_EQ(caught.output, (Json{{"why", "That file is gone."}}));
  RunResult uncaught = run_js("export function run(i) { return { text: files.read(i) } }",
                              Json{{"handle", "fh_1"}}, default_limits, true, &reader);
  EXPECT_EQ(uncaught.failure, FailureKind::script);
  // Uncaught, it is reported like any thrown Error, with the name in front of the reader's text.
  EXPECT_EQ(uncaught.message, "Error: That file is gone.");
}

TEST(GuestRun, OutputOverTheLimitFromTheRealGuest) {
  // 300 * 1024 letters plus the 8 bytes of JSON around them make 307,208 bytes, shown as 300 KB.
  RunResult r = run_js("export function run() { return { s: 'x'.repeat(300 * 1024) } }");
  EXPECT_EQ(r.failure, FailureKind::output);
  // The wording differs from the "Stopped:" sentence used for a file_answer output that is too
  // large. It is the guest's own text, passed on unchanged like the "too big" case above.
  EXPECT_EQ(r.message, "its output is 300 KB; the limit is 256 KB");
}

}  // namespace
}  // namespace vantrel::runner
