// The custom step on the whole production path: the host's sandbox slot
// bound to the client of the real vantrel-sandbox built beside the tests.
// The slot notes each request on its way, so the limits a step chose can be
// read without waiting them out.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <regex>

#include <nlohmann/json.hpp>

#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/sandbox_client.hpp"
#include "pipelines/nodes/custom/custom_step.hpp"
#include "pipelines/store/store.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::nodes {
namespace {

// These tests drive custom_run from the step's settings and input through to what a script
// returns, or to the sentence a user reads when it fails. The fixture fills the host's sandbox
// slot with a function that stores a copy of the request and then hands it to the real client, so
// a test can check both the result and what was sent. The output() and failure() helpers reduce a
// result to a value or a sentence, and last_request() shows the newest request, so it must be read
// after the run it is about. A second fixture replaces the runner with fixed answers for failures
// that no script can bring about.
class CustomRun : public ::testing::Test {
 protected:
  CustomRun() {
    // The client is made once per test and kept inside the slot's function. That function also
    // holds this, so the slot must not be called once the fixture is gone.
    host_->slots().sandbox.set([this, client = SandboxClient::make(VANTREL_SANDBOX_PROGRAM, clock_)](
                                   const SandboxRequest& request) {
      {
        // The lock covers only the append and is released before the client runs, so a long script
        // never holds up requests(). Recording first also means that a request is kept even when
        // its script is stopped.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      return client->run(request);
    });
    context_.host = host_;
  }

  std::expected<StepOutput, StepError> run(Json settings, const Json& input) {
    // A declared list of outputs is filled in only when the test gives none, so most scripts here
    // just return a number n. Tests of the outputs list pass their own.
    if (!settings.contains("outputs")) settings["outputs"] = "n: number";
    return custom_run(context_, settings, input);
  }
  // The output of a run that should succeed.
  Json output(Json settings, const Json& input) {
    auto result = run(std::move(settings), input);
    if (!result) {
      ADD_FAILURE() << result.error().message;
      // Json null stands in for the missing output, so the caller's comparison with an expected
      // object fails too instead of reading a bad result.
      return nullptr;
    }
    // get_if gives a null pointer when the result holds another alternative, such as an outcome on
    // a different port.
    auto* plain = std::get_if<StepOutput::Output>(&result->result);
    if (!plain) {
      ADD_FAILURE() << "not an output on the default port";
      return nullptr;
    }
    return plain->value;
  }
  // The sentence of a run that should fail; never retryable.
  std::string failure(Json settings, const Json& input) {
    auto result = run(std::move(settings), input);
    if (result) {
      ADD_FAILURE() << "the step went on";
      return {};
    }
    EXPECT_FALSE(result.error().retryable);
    return result.error().message;
  }
  std::vector<SandboxRequest> requests() {
    // The list is copied under the lock, so callers can look through it without holding mutex_.
    std::lock_guard lock(mutex_);
    return requests_;
  }
  SandboxRequest last_request() {
    auto all = requests();
    if (all.empty()) {
      ADD_FAILURE() << "nothing reached the sandbox";
      return {};
    }
    return all.back();
  }

  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  // Members are initialised in the order they are declared, and this line dereferences clock_, so
  // clock_ has to stay above it.
  std::shared_ptr<PipelineHost> host_ = std::make_shared<PipelineHost>(PipelinesStore::pending(), *clock_);
  RunContext context_;
  std::mutex mutex_;
  std::vector<SandboxRequest> requests_;
};

// A field that is absent and a field of the wrong type get different sentences. Input that isn't
// an object, such as "hello", counts as having no fields. Null doesn't satisfy even the type any.
// With {"b": 1} for "a: text, b: text" the sentence is about the missing a, although b has the
// wrong type as well.
TEST_F(CustomRun, DeclaredInputsAreCheckedBeforeTheScriptRuns) {
  const std::string source = "export function run(input) { return { n: 1 } }";
  struct Case {
    std::string inputs;
    Json input;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"text: text", Json::object(), "It reads {{text}}, but the step before didn't pass it on."},
      {"text: text", "hello", "It reads {{text}}, but the step before didn't pass it on."},
      {"amount: number", {{"amount", "5"}}, "It reads {{amount}} as number, but the step before passed something else."},
      {"x", {{"x", nullptr}}, "It reads {{x}} as any, but the step before passed something else."},
      {"a: text, b: list", {{"a", "ok"}, {"b", 1}}, "It reads {{b}} as list, but the step before passed something else."},
      {"a: text, b: text", {{"b", 1}}, "It reads {{a}}, but the step before didn't pass it on."},
      {"1a", {{"a", 1}}, "“1a” isn't a field name (letters, digits and _; starting with a letter)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure({{"source", source}, {"inputs", c.inputs}}, c.input), c.sentence) << c.inputs;
  }
  // A faulty outputs list stops the step just as early as a faulty inputs list.
  EXPECT_EQ(failure({{"source", source}, {"outputs", "a, a"}}, Json::object()), "“a” is listed twice");
  // One check at the end covers every run above: none of them may have sent a request.
  EXPECT_TRUE(requests().empty());
}

// How the result is merged depends on the input. An object keeps its fields, and returned fields
// replace those of the same name, so n goes from 41 to 42 while keep stays. A string or a list is
// placed under "input", and null adds nothing. Returned fields that aren't declared, such as
// extra, are dropped.
TEST_F(CustomRun, TheOutputIsTheInputWithTheDeclaredFieldsOnly) {
  EXPECT_EQ(output({{"source", "export function run(input) { return { n: input.length, extra: true } }"}}, "hello"),
            (Json{{"input", "hello"}, {"n", 5}}));
  EXPECT_EQ(output({{"source", "export function run(input) { return { n: 1, extra: true } }"}}, nullptr),
            (Json{{"n", 1}}));
  EXPECT_EQ(output({{"source", "export function run(input) { return { n: input.n + 1, note: 'x' } }"},
                    {"inputs", "n: number"},
                    {"outputs", "n: number, note"}},
                   Json{{"n", 41}, {"keep", true}}),
            (Json{{"keep", true}, {"n", 42}, {"note", "x"}}));
  EXPECT_EQ(output({{"source", "export function run(input) { return { n: input[1] } }"}}, Json::array({1, 2})),
            (Json{{"input", Json::array({1, 2})}, {"n", 2}}));
}

// Each log call becomes one entry with its arguments joined by a space, so log('done', 2) gives
// "done 2". The new list replaces a scriptLog that came with the input; a script that logs nothing
// leaves the earlier one as it was.
TEST_F(CustomRun, WhatTheScriptLoggedIsKeptInOrder) {
  const Json settings = {{"source", "export function run() { log('checked 3 rows'); log('done', 2); return { n: 1 } }"}};
  EXPECT_EQ(output(settings, Json{{"scriptLog", "earlier"}}),
            (Json{{"n", 1}, {"scriptLog", Json::array({"checked 3 rows", "done 2"})}}));
  EXPECT_EQ(output({{"source", "export function run() { return { n: 1 } }"}}, Json{{"scriptLog", "earlier"}}),
            (Json{{"n", 1}, {"scriptLog", "earlier"}}));
}

// A declared field that is missing is told apart from one of the wrong type. No conversion is
// tried, so the string '1' fails as a number, and a returned null fails even as any.
TEST_F(CustomRun, ReturnedFieldsAreCheckedAgainstTheList) {
  EXPECT_EQ(failure({{"source", "export function run() { return { m: 1 } }"}}, Json::object()),
            "run() didn't return {{n}}, which it's listed to add.");
  EXPECT_EQ(failure({{"source", "export function run() { return { n: '1' } }"}}, Json::object()),
            "run() returned {{n}}, but not as number as listed.");
  EXPECT_EQ(failure({{"source", "export function run() { return { n: null } }"}, {"outputs", "n"}}, Json::object()),
            "run() returned {{n}}, but not as any as listed.");
}

TEST_F(CustomRun, AFailedScriptKeepsTheRunnersSentenceAndItsLastLog) {
  // Only the newest entry is quoted, so row 1 must not be the one that appears at the end.
  const std::string thrown = failure(
      {{"source", "export function run() { log('row 1'); log('row 2'); throw new Error('bad row') }"}}, Json::object());
  EXPECT_TRUE(thrown.starts_with("Error: bad row")) << thrown;
  EXPECT_TRUE(thrown.ends_with(" (last log: row 2)")) << thrown;
  EXPECT_EQ(failure({{"source", "export function run() { throw new Error('bad row') }"}}, Json::object()),
            "Error: bad row");
  // Stopped by the runner at 100 ms, or by the fuel those 100 ms come with,
  // whichever it meets first: its own sentence, without the last log.
  const std::string stopped =
      failure({{"source", "export function run() { log('spinning'); for (;;) {} }"}, {"timeLimit", 0}}, Json::object());
  EXPECT_TRUE(stopped == "Stopped: it used its time limit (0.1 s)." || stopped == "Stopped: it used its instruction budget.")
      << stopped;
  // A timeLimit of 0 is raised to the 100 ms minimum. Fuel is 10,000,000 for each millisecond,
  // which makes 1,000,000,000 here.
  EXPECT_EQ(last_request().ms, 100u);
  EXPECT_EQ(last_request().fuel, 1'000'000'000u);
}

// Whole numbers are held to 1 through 10 s, with 0 becoming 100 ms, and to 8 through 64 MB.
// Anything else (a fraction, a negative number, a string) falls back to the default of 2,000 ms or
// 32 MB. The largest 64-bit value must end at 10,000 ms: read as signed it would be -1 and take
// the default, and multiplied by 1,000 before the cap it would overflow.
TEST_F(CustomRun, LimitsComeFromTheSettingsHeldToTheirRange) {
  struct Case {
    Json settings;
    std::uint64_t ms;
    std::uint32_t memory_mb;
  };
  const std::vector<Case> cases = {
      {Json::object(), 2'000, 32},
      {{{"timeLimit", 0}}, 100, 32},
      {{{"timeLimit", 1}}, 1'000, 32},
      {{{"timeLimit", 1.5}}, 2'000, 32},
      {{{"timeLimit", -3}}, 2'000, 32},
      {{{"timeLimit", "5"}}, 2'000, 32},
      {{{"timeLimit", 10}}, 10'000, 32},
      {{{"timeLimit", 25}}, 10'000, 32},
      {{{"timeLimit", 18446744073709551615ull}}, 10'000, 32},
      {{{"memoryMb", 4}}, 2'000, 8},
      {{{"memoryMb", 40}}, 2'000, 40},
      {{{"memoryMb", 100}}, 2'000, 64},
      {{{"memoryMb", 12.5}}, 2'000, 32},
  };
  // Each case is copied because the source is added to its settings.
  for (auto c : cases) {
    c.settings["source"] = "export function run() { return { n: 1 } }";
    EXPECT_EQ(output(c.settings, Json::object()), (Json{{"n", 1}})) << c.settings;
    const SandboxRequest sent = last_request();
    EXPECT_EQ(sent.ms, c.ms) << c.settings;
    EXPECT_EQ(sent.fuel, c.ms * 10'000'000) << c.settings;
    EXPECT_EQ(sent.memory_mb, c.memory_mb) << c.settings;
    EXPECT_FALSE(sent.files);
  }
  // The runner holds the script to them.
  const std::string hungry = "export function run() { const a = []; for (;;) a.push(new Array(1e5).fill(1)); }";
  EXPECT_EQ(failure({{"source", hungry}, {"memoryMb", 4}, {"timeLimit", 10}}, Json::object()),
            "Stopped: it used its memory limit (8 MB).");
  EXPECT_EQ(failure({{"source", hungry}, {"memoryMb", 100}, {"timeLimit", 10}}, Json::object()),
            "Stopped: it used its memory limit (64 MB).");
}

TEST_F(CustomRun, AScriptReadsTheIncomingFileThroughAHandle) {
  testing::TempDir home;
  // HOME points at the temporary directory, so "~/x.txt" resolves to the file written next. The
  // env object is destroyed before home, as it is declared after it.
  testing::ScopedEnv env("HOME", home.path().c_str());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // script reads it.
  std::ofstream(home.path() / "x.txt") << "the file's text";
  // The script first tries a made-up handle of the right shape, which must be refused, then reads
  // through the handle added to its input. It returns that handle too, but the field isn't
  // declared.
  const Json settings = {
      {"source",
       "export function run(input) {\n"
       "  let refused = '';\n"
       "  try { files.read({ handle: 'fh_0123456789abcdef' }) } catch (e) { refused = e.message }\n"
       "  return { text: files.read(input), handle: input.handle, refused }\n"
       "}"},
      {"readFiles", true},
      {"outputs", "text: text, refused: text"}};
  const Json input = {{"path", "~/x.txt"}, {"name", "x.txt"}};
  const Json out = output(settings, input);
  // No handle appears here: the one added for the script stays out of the step's output.
  EXPECT_EQ(out, (Json{{"path", "~/x.txt"}, {"name", "x.txt"}, {"text", "the file's text"},
                       {"refused", "That isn't a file from the step before."}}));

  const SandboxRequest sent = last_request();
  EXPECT_TRUE(sent.files);
  ASSERT_EQ(sent.file_handles.size(), 1u);
  const auto& [handle, path] = *sent.file_handles.begin();
  EXPECT_TRUE(std::regex_match(handle, std::regex("fh_[0-9a-f]{16}"))) << handle;
  // The script sees only the handle and the path as written; the expanded path travels in the map
  // beside the input.
  EXPECT_EQ(path, (home.path() / "x.txt").string());
  EXPECT_EQ(sent.input, (Json{{"path", "~/x.txt"}, {"name", "x.txt"}, {"handle", handle}}));

  // A list of files: each object element gets its own handle; nothing nested.
  const Json list = Json::array({{{"path", "~/x.txt"}}, {{"path", "/tmp/y.txt"}, {"inner", {{"path", "z"}}}}, "~/w"});
  // The output carries the list as it came in, without the handles that were added to the copy
  // sent to the sandbox.
  EXPECT_EQ(output({{"source", "export function run() { return { n: 1 } }"}, {"readFiles", true}}, list),
            (Json{{"input", list}, {"n", 1}}));
  const SandboxRequest listed = last_request();
  // Three elements give two handles: the plain string "~/w" gets none, even though it looks like a
  // path.
  ASSERT_EQ(listed.file_handles.size(), 2u);
  EXPECT_TRUE(listed.input[0].contains("handle"));
  EXPECT_TRUE(listed.input[1].contains("handle"));
  EXPECT_FALSE(listed.input[1]["inner"].contains("handle"));
  EXPECT_NE(listed.input[0]["handle"], listed.input[1]["handle"]);

  // Without readFiles the script gets the input as it came, and no files.
  EXPECT_EQ(output({{"source", "export function run() { return { n: 1 } }"}}, input), (Json{{"path", "~/x.txt"}, {"name", "x.txt"}, {"n", 1}}));
  EXPECT_EQ(last_request().input, input);
  EXPECT_TRUE(last_request().file_handles.empty());
}

// A host whose sandbox answers what the test says; for the runner's answers
// that a real script can't provoke.
class AnsweringSandbox : public ::testing::Test {
 protected:
  // Runs a trivial script against a sandbox that gives back this result whatever the request, and
  // returns the sentence. "went on" marks a run that unexpectedly succeeded, so the comparison in
  // the test fails with a readable text.
  std::string failure_of(runner::RunResult result) {
    auto host = std::make_shared<PipelineHost>(PipelinesStore::pending(), clock_);
    host->slots().sandbox.set([result](const SandboxRequest&) -> SandboxOutcome { return result; });
    RunContext context;
    context.host = host;
    auto outcome = custom_run(context, {{"source", "export function run() {}"}, {"outputs", "n"}}, Json::object());
    return outcome ? std::string("went on") : outcome.error().message;
  }
  testing::FakeClock clock_;
};

// One result object is changed step by step, so the logs set for the script failure are still
// there in the later cases. A missing message and an empty one both become "It failed.". The last
// log is added to a script failure but not to an output failure, whose sentence stands alone.
TEST_F(AnsweringSandbox, AFailureWithoutAMessage) {
  runner::RunResult result;
  result.failure = runner::FailureKind::internal;
  EXPECT_EQ(failure_of(result), "It failed.");
  result.failure = runner::FailureKind::script;
  result.logs = {"first", "last"};
  EXPECT_EQ(failure_of(result), "It failed. (last log: last)");
  result.message = "";
  EXPECT_EQ(failure_of(result), "It failed. (last log: last)");
  result.failure = runner::FailureKind::output;
  result.message = "Stopped: its output is 320 KB; the limit is 256 KB.";
  EXPECT_EQ(failure_of(result), "Stopped: its output is 320 KB; the limit is 256 KB.");
}

TEST_F(AnsweringSandbox, TheHostsOwnSentenceReachesTheUser) {
  auto host = std::make_shared<PipelineHost>(PipelinesStore::pending(), clock_);
  RunContext context;
  context.host = host;
  auto unbound = custom_run(context, {{"source", "export function run() {}"}, {"outputs", "n"}}, Json::object());
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().message, kSandboxNotReady);
  // The slot is filled on the same host and context that just failed, so the step has to look it
  // up on each run.
  host->slots().sandbox.set([](const SandboxRequest&) -> SandboxOutcome { return std::unexpected(kRunnerStopped); });
  auto stopped = custom_run(context, {{"source", "export function run() {}"}, {"outputs", "n"}}, Json::object());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, kRunnerStopped);
  EXPECT_FALSE(stopped.error().retryable);
}

}  // namespace
}  // namespace vantrel::nodes
