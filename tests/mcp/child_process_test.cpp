/*
 * Starts real programs through ChildProcess and checks their whole life: environment, folder and
 * streams, failures to start, the death of the parent, and the staged ending. Most children are
 * small shell scripts whose output tells the test what they saw or which helper they started.
 * Their end is judged from outside, by waitpid for direct children and by process_running for
 * processes further down. Tests of the grace periods pass a FakeClock to end(), so those periods
 * pass only when the test moves it.
 */
#include "mcp/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/fake_clock.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::mcp {
namespace {

using testing::FakeClock;
using testing::process_running;

ChildCommand shell(std::string script) {
  return ChildCommand{"/bin/sh", {"-c", std::move(script)}, std::nullopt, {}};
}

// ECHILD means the pid is no longer a child waiting to be collected, so somebody has already
// reaped it. A running child gives 0 and a zombie gives its pid, both false here; in the zombie's
// case this very call reaps it.
bool reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

// Stops early on a read failure or at the end of the stream, so the result can be shorter than
// count. Each line may take ten seconds, which turns a silent child into a failed comparison
// instead of a hang.
std::vector<std::string> read_lines(int fd, std::size_t count) {
  LineReader reader(fd);
  std::vector<std::string> lines;
  while (lines.size() < count) {
    auto line = reader.next(kMaxMessageBytes, std::chrono::seconds(10));
    if (!line || !*line) break;
    lines.push_back(**line);
  }
  return lines;
}

TEST(McpChildProcess, RunsWithItsEnvironmentFolderAndStreams) {
  testing::TempDir dir;
  auto command = shell("read word; echo \"$word $GREETING\"; pwd; echo oops >&2");
  command.environment = std::vector<std::string>{"GREETING=hello"};
  command.working_dir = dir.path();
  auto child = ChildProcess::start(command);
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(::write(child->stdin_fd(), "say\n", 4), 4);
  // The shell prints its folder with symbolic links resolved, and the temporary path may contain
  // some, so the expected path is made canonical.
  EXPECT_EQ(read_lines(child->stdout_fd(), 2),
            (std::vector<std::string>{"say hello", std::filesystem::canonical(dir.path()).string()}));
  UniqueFd errors = child->take_stderr();
  EXPECT_EQ(read_lines(errors.get(), 1), std::vector<std::string>{"oops"});
  const pid_t pid = child->pid();
  child->end(system_clock());
  EXPECT_TRUE(reaped(pid));
}

TEST(McpChildProcess, AProgramThatCantStartSaysWhy) {
  auto missing = ChildProcess::start(ChildCommand{"/no/such/program", {}, std::nullopt, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  testing::TempDir dir;
  auto bad_folder = shell("true");
  // /bin/sh itself exists, so this failure can only come from the missing folder.
  bad_folder.working_dir = dir.path() / "gone";
  EXPECT_EQ(ChildProcess::start(bad_folder).error(), "No such file or directory");
}

TEST(McpChildProcess, OutlivesTheThreadThatStartedIt) {
  // The kernel's parent-death signal follows the starting thread, not the
  // process: a child started from a short-lived thread must not die with it.
  std::optional<ChildProcess> child;
  // exec replaces the shell, so the pid belongs to sleep itself. The join guarantees that the
  // starting thread is gone before anything is checked.
  std::thread([&] { child.emplace(std::move(*ChildProcess::start(shell("exec sleep 30")))); }).join();
  ASSERT_TRUE(child);
  // Leaves time for a wrongly tied death signal to arrive; checked at once, the child might still
  // look alive.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(process_running(child->pid()));
  EXPECT_EQ(child->exit_description(), std::nullopt);
  ::kill(child->pid(), SIGKILL);
}

// The children of `pid`, from every one of its threads.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  // Each task's children file lists only what that thread started, so all of them are read. With
  // the error code, a process that has already gone gives an empty list instead of an exception.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

TEST(McpChildProcess, DiesWithTheProgramThatStartedIt) {
  // mcp-probe starts a server that never answers, and is then killed outright.
  auto probe = ChildProcess::start(ChildCommand{VANTREL_MCP_PROBE, {"--", "/bin/sleep", "300"}, std::nullopt, {}});
  ASSERT_TRUE(probe) << probe.error();
  std::vector<pid_t> servers;
  // The probe needs time to start its server, so this polls for up to 500 × 10 ms, about five
  // seconds.
  for (int i = 0; i < 500 && servers.empty(); ++i) {
    servers = children_of(probe->pid());
    if (servers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_TRUE(process_running(servers[0]));
  ::kill(probe->pid(), SIGKILL);
  // SIGKILL gave the probe no chance to clean up, so the server's end can't depend on code the
  // probe runs on its way out. The server is not our child, so it is polled rather than waited
  // for.
  for (int i = 0; i < 500 && process_running(servers[0]); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(process_running(servers[0]));
}

TEST(McpChildProcess, EndingClosesInputThenTermsThenKillsTheWholeGroup) {
  FakeClock clock;
  // Deaf to its input closing and to SIGTERM, with a helper of its own.
  auto child = ChildProcess::start(shell("trap '' TERM; sleep 300 & echo $!; wait"));
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->pid();
  // The script prints the helper's pid after setting its trap, so once this line is read SIGTERM
  // is already ignored. The helper inherits that, as ignored signals stay ignored across exec.
  const auto lines = read_lines(child->stdout_fd(), 1);
  ASSERT_EQ(lines.size(), 1u);
  const pid_t helper = std::stoi(lines[0]);
  ASSERT_TRUE(process_running(helper));

  std::atomic<bool> ended{false};
  // end() blocks on the fake clock, which only this test's main thread moves, so it has to run
  // elsewhere.
  std::thread ender([&] {
    child->end(clock);
    ended = true;
  });
  clock.advance(std::chrono::milliseconds(1900));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(ended) << "still inside the grace after closing its input";
  // Moves in steps because a later grace period starts only once the one before has run out. The
  // bound is 400 × 500 ms, or 200 seconds of fake time, in about four real ones.
  for (int i = 0; i < 400 && !ended; ++i) {
    clock.advance(std::chrono::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ender.join();
  EXPECT_TRUE(reaped(pid));
  for (int i = 0; i < 100 && process_running(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(process_running(helper));
}

TEST(McpChildProcess, AChildThatLeavesWhenItsInputClosesIsNotKeptWaiting) {
  FakeClock clock;  // never moved: no grace period may pass
  auto child = ChildProcess::start(shell("exec cat"));
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  // Called on the test's own thread: if end() waited for a grace period here, nobody would move
  // the clock and the test would hang.
  child->end(clock);
  EXPECT_TRUE(reaped(pid));
}

}  // namespace
}  // namespace vantrel::mcp
