/*
 * Checks the client that runs user scripts in a separate runner process, from starting the runner
 * to replacing it. One fixture uses the real runner program and covers results, limits, file
 * access and reuse; the other writes a small node script that misbehaves on demand. Both give the
 * client a fake clock, so its own deadlines move only when a test advances them, while processes
 * and scripts run in real time. A run's outer result says whether the runner answered; a script's
 * own failure is inside that answer. Process ids and /proc show whether a runner was kept, ended
 * or reaped.
 */
#include "pipelines/kinds/sandbox_client.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// After the files come the time in ms, the fuel, the memory in MB and a flag that is true just in
// the file-reading test. The order of fuel and memory differs from runner::Limits, which takes
// memory first.
const SandboxRequest kEcho{"export function run(input) { return { n: input.n } }", Json{{"n", 1}}, {}, 2000,
                           100'000'000, 64, false};

// Whether the process is gone for good: ended and reaped, no zombie left.
bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Waits (in real time) until the process has ended, reaped or not. The
// runner has more than one thread: its first one can be a zombie while the
// others are still going down, and the process ends with the last of them.
bool ended(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  // 500 rounds of 10 ms give the process about 5 seconds.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat(proc / "stat");
    std::string line;
    // No readable stat line means the process was already reaped, which counts as ended too.
    if (!std::getline(stat, line)) return true;
    // The program name stands in brackets and may itself hold spaces or brackets, so the search is
    // for the last one. In "12 (a b) Z 1" the state is two characters after it: Z.
    auto state = line.substr(line.rfind(')') + 2, 1);
    // The process can vanish between the two reads. With an error code the iterator then equals
    // the end and the count is 0, instead of an exception that would break the test.
    std::error_code error;
    const auto tasks = std::distance(std::filesystem::directory_iterator(proc / "task", error),
                                     std::filesystem::directory_iterator());
    if ((state == "Z" || state == "X") && tasks <= 1) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Polls for about 5 seconds of real time, for effects that happen on another thread after the fake
// clock has been moved.
bool eventually(const std::function<bool()>& check) {
  for (int i = 0; i < 500; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string write_file(const std::filesystem::path& path, std::string_view bytes) {
  // The stream is a temporary, so it is closed and its bytes are on file before the path is
  // returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

class RealRunner : public ::testing::Test {
 protected:
  // Must stay above client_: members are set up in order of declaration, and the client is made
  // with this clock.
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<SandboxClient> client_ = SandboxClient::make(VANTREL_SANDBOX_PROGRAM, clock_);
  testing::TempDir dir_;
};

TEST_F(RealRunner, OneRunnerServesRunsThatArriveTogether) {
  // The first run starts the runner, so its id is known before two more runs arrive at once from
  // separate threads.
  ASSERT_TRUE(client_->run(kEcho));
  const auto pid = client_->runner_pid();
  ASSERT_TRUE(pid);
  auto second = std::async(std::launch::async, [&] { return client_->run(kEcho); });
  auto third = std::async(std::launch::async, [&] { return client_->run(kEcho); });
  auto a = second.get();
  auto b = third.get();
  // The text after << is evaluated only when the check fails, so error() is not called on a result
  // that holds a value.
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->output, (Json{{"n", 1}}));
  // Ids count up by one per run from 1, across threads, so three runs leave 3.
  EXPECT_EQ(client_->last_run_id(), 3u);
  EXPECT_EQ(client_->runner_pid(), pid);
}

TEST_F(RealRunner, AScriptThatOverstaysItsTimeGetsTheRunnersSentence) {
  // The fuel is set very high so that the endless loop meets the 1500 ms limit first.
  SandboxRequest spin{"export function run() { for (;;) {} }", nullptr, {}, 1500, 1'000'000'000'000, 64, false};
  auto result = client_->run(spin);
  // The run as a whole succeeded, since the runner answered; that the script was stopped is told
  // by failure and message.
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->failure, runner::FailureKind::time);
  EXPECT_EQ(result->message, "Stopped: it used its time limit (1.5 s).");
  // At least the full limit, and less than a second over it. The fake clock is never advanced
  // here, so the stop can't come from a client deadline.
  EXPECT_GE(result->elapsed_ms, 1500u);
  EXPECT_LT(result->elapsed_ms, 2500u);
  // The runner stopped the script itself and is kept.
  EXPECT_TRUE(client_->runner_pid());
}

TEST_F(RealRunner, ScriptsReadOnlyTheFilesTheStepBeforeHandedOn) {
  const auto root = dir_.path();
  const std::string small = write_file(root / "notes.txt", "hello");
  // 1'048'576 bytes is exactly 1 MB and is read; the next file has one byte more and is refused.
  const std::string whole = write_file(root / "whole.txt", std::string(1'048'576, 'a'));
  const std::string over = write_file(root / "over.txt", std::string(1'048'577, 'a'));
  const std::string binary = write_file(root / "image.bin", "\xff\xfe\x00 text");
  std::filesystem::create_directory(root / "folder");
  std::filesystem::create_directory(root / ".ssh");
  write_file(root / ".ssh" / "id", "secret");
  // The link has a harmless name in a visible folder but leads into .ssh. The expected message
  // names the target, so links are followed before the hidden-folder rule is applied.
  std::filesystem::create_symlink(root / ".ssh" / "id", root / "key");

  // The script catches the read error and returns its text, so refusals can be compared as output
  // like the successful reads.
  SandboxRequest request{
      "export function run(input) {\n"
      "  try { const text = files.read({ handle: input.h }); return { length: text.length, start: text.slice(0, 5) } }\n"
      "  catch (e) { return { error: e.message } }\n"
      "}",
      nullptr,
      {{"fh_small", small},
       {"fh_whole", whole},
       {"fh_over", over},
       {"fh_binary", binary},
       {"fh_folder", (root / "folder").string()},
       {"fh_key", (root / "key").string()}},
      5000,
      10'000'000'000,
      64,
      true};
  // A file can be named by its handle or by the full path it was handed on with. A bare
  // "notes.txt" matches neither and is refused, although the file exists.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"fh_small", {{"length", 5}, {"start", "hello"}}},
      {small, {{"length", 5}, {"start", "hello"}}},
      {"notes.txt", {{"error", "That isn't a file from the step before."}}},
      {"fh_whole", {{"length", 1'048'576}, {"start", "aaaaa"}}},
      {"fh_over", {{"error", over + " is 1024 KB; custom steps read files up to 1 MB."}}},
      {"fh_binary", {{"error", binary + " isn't a text file."}}},
      {"fh_folder", {{"error", (root / "folder").string() + " isn't a file."}}},
      {"fh_key",
       {{"error", "Pipelines don't read or write in hidden folders (" + (root / ".ssh" / "id").string() + ")."}}},
  };
  for (const auto& [handle, want] : cases) {
    request.input = Json{{"h", handle}};
    auto result = client_->run(request);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->output, want) << handle << ": " << result->message.value_or("");
  }
}

TEST_F(RealRunner, ARunnerKilledWhileIdleIsReplacedQuietly) {
  ASSERT_TRUE(client_->run(kEcho));
  const pid_t first = *client_->runner_pid();
  ::kill(first, SIGKILL);
  // Without this wait the next run could still meet a runner that is going down. It can't ask for
  // gone here: the dead process stays a zombie until the client, its parent, reaps it, which the
  // last check confirms.
  ASSERT_TRUE(ended(first));
  auto result = client_->run(kEcho);
  ASSERT_TRUE(result) << result.error();
  EXPECT_NE(client_->runner_pid(), first);
  EXPECT_TRUE(gone(first));
}

TEST_F(RealRunner, AnIdleRunnerStopsAfterAMinute) {
  ASSERT_TRUE(client_->run(kEcho));
  const pid_t pid = *client_->runner_pid();
  // The idle timer has to be waiting on the clock before time moves; otherwise it would start
  // counting after the advance and the sums below would be off.
  ASSERT_TRUE(clock_->wait_for_waiters(1));
  clock_->advance(59'999ms);
  // A short real pause gives a timer that fires too early the chance to show itself. At 59'999 ms
  // the runner must still be there; 1 ms more makes the 60'000.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(client_->runner_pid(), pid);
  clock_->advance(1ms);
  ASSERT_TRUE(eventually([&] { return !client_->runner_pid(); }));
  EXPECT_TRUE(gone(pid));
}

// A stand-in runner in node, started the way the client starts any runner:
// no arguments, no environment.
class FakeRunner : public ::testing::Test {
 protected:
  std::filesystem::path runner(const std::string& mode) {
    auto path = dir_.path() / "fake-runner";
    // With no arguments or environment to carry them, the mode and the paths are written into the
    // script itself. Json dump quotes them, so special characters stay valid in JavaScript. The
    // pid is saved before the fixture is called, so it is known even for a runner that quits at
    // once.
    std::ofstream(path) << "#!" << VANTREL_NODE_PROGRAM << "\n"
                        << "require('fs').writeFileSync(" << Json((dir_.path() / "pid").string()).dump()
                        << ", String(process.pid));\n"
                        << "require(" << Json(std::string(VANTREL_TESTS_DIR) + "/pipelines/fixtures/fake_runner.cjs").dump()
                        << ")(" << Json(mode).dump() << ");\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  pid_t last_pid() {
    std::ifstream in(dir_.path() / "pid");
    // Stays -1 when no runner has written the file yet. Each start overwrites it, so the value is
    // that of the latest runner.
    pid_t pid = -1;
    in >> pid;
    return pid;
  }

  testing::TempDir dir_;
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
};

TEST_F(FakeRunner, ARunnerWithoutItsProtectionNeverRunsAScript) {
  auto client = SandboxClient::make(runner("unsandboxed"), clock_);
  auto result = client->run(kEcho);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kRunnerUnprotected);
  // Still 0: the client refused before giving the run a number, and the runner was ended and
  // reaped by the time run returned.
  EXPECT_EQ(client->last_run_id(), 0u);
  EXPECT_TRUE(gone(last_pid()));
}

TEST_F(FakeRunner, ASilentRunnerIsKilledFiveSecondsAfterItsTimeLimit) {
  auto client = SandboxClient::make(runner("silent"), clock_);
  SandboxRequest request = kEcho;
  request.ms = 1000;
  // run blocks until it has an answer or gives up, so it needs its own thread while this one moves
  // the clock.
  auto pending = std::async(std::launch::async, [&] { return client->run(request); });
  ASSERT_TRUE(clock_->wait_for_waiters(1));
  // The deadline is the 1000 ms limit plus 5000 ms, so 5'999 ms must leave the run pending and the
  // next 1 ms must end it. The waits on the future are in real time.
  clock_->advance(5'999ms);
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  clock_->advance(1ms);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kRunnerStopped);
  EXPECT_FALSE(client->runner_pid());
  EXPECT_TRUE(gone(last_pid()));
}

TEST_F(FakeRunner, AnAnswerThatIsntThisRunsStopsTheRunAndTheRunnerIsReplaced) {
  for (const char* mode : {"stale", "garbage", "ready", "huge", "quits"}) {
    // Each mode gets a new client, because the script at the shared path is rewritten for each
    // one.
    auto client = SandboxClient::make(runner(mode), clock_);
    auto result = client->run(kEcho);
    ASSERT_FALSE(result) << mode;
    EXPECT_EQ(result.error(), kRunnerStopped) << mode;
    const pid_t first = last_pid();
    EXPECT_TRUE(gone(first)) << mode;
    if (std::string_view(mode) == "stale") {
      // The next run starts a new runner.
      EXPECT_FALSE(client->run(kEcho));
      EXPECT_NE(last_pid(), first);
    }
  }
}

TEST_F(FakeRunner, AFrameOfFourMebibytesIsSentAndOneByteMoreIsNot) {
  const auto record = dir_.path() / "frames";
  auto client = SandboxClient::make(runner("record:" + record.string()), clock_);
  // Builds a request whose encoded message is exactly body bytes long. The message is first
  // measured with an empty input, then filled up with x, each of which takes one byte. If the
  // empty one took 150 bytes, 4'194'154 would be added.
  auto request_of = [&](std::size_t body) {
    SandboxRequest request = kEcho;
    request.input = "";
    // The run id is part of the message and its digits count, so it has to be the one the next run
    // will get. Call this right before the run it is meant for.
    const runner::RunMessage empty{client->last_run_id() + 1, request.source, request.input, request.files,
                                   runner::Limits{request.ms, request.memory_mb, request.fuel}};
    request.input = std::string(body - runner::encode(empty).size(), 'x');
    return request;
  };
  auto sent = client->run(request_of(4'194'304));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->output, (Json{{"bytes", 4'194'304}}));
  auto refused = client->run(request_of(4'194'305));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRunnerStopped);
  std::ifstream in(record);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One line, from the first run: the message of 4'194'305 bytes was refused before any of it was
  // recorded by the runner.
  EXPECT_EQ(all, "4194304\n");
}

}  // namespace
}  // namespace vantrel
