// Quitting real processes: zenity windows on a virtual display, children
// that ignore SIGTERM, another account's process and the namespace's init.
// Run only as pid 1's descendant in a PID namespace of its own (see the
// ctest entry), so nothing outside it can be signalled.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "actions/actions.hpp"
#include "actions/approve.hpp"
#include "collectors/monitor_states.hpp"
#include "history/history.hpp"
#include "platform/process_table.hpp"
#include "support/pid_namespace.hpp"
#include "support/quit_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/test_budget.hpp"

namespace vantrel::actions {
namespace {

namespace fs = std::filesystem;

// The command line of "sleep 1000", as /proc holds it.
const std::string kSleeping("sleep\0" "1000\0", 11);

class InsideANamespace : public ::testing::Environment {
 public:
  void SetUp() override { testing::require_own_pid_namespace(); }
};
const auto* const kNamespaceCheck = ::testing::AddGlobalTestEnvironment(new InsideANamespace);

pid_t start_process(std::vector<std::string> argv, bool ignore_term = false, const fs::path& out = "/dev/null") {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (ignore_term) ::signal(SIGTERM, SIG_IGN);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool alive(pid_t pid) {
  auto facts = platform::read_process_facts(static_cast<std::uint32_t>(pid));
  return facts && !facts->zombie;
}

// A killed process drops its program before it turns into a zombie, and the
// program counts it gone from then on; on a busy machine the rest can lag.
bool ends_soon(pid_t pid) {
  return testing::wait_until([&] { return !alive(pid); });
}

// The process runs `command_line` (as /proc holds it): what it did before
// its exec (a signal ignored, an account changed) is done.
bool runs(pid_t pid, std::string_view command_line) {
  return testing::wait_until([&] { return file_text(fmt::format("/proc/{}/cmdline", pid)) == command_line; });
}

void end_process(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

class QuitInNamespace : public testing::QuitRig {
 protected:
  ~QuitInNamespace() override {
    for (pid_t pid : started_) end_process(pid);
  }
  pid_t start(std::vector<std::string> argv, bool ignore_term = false, const fs::path& out = "/dev/null") {
    pid_t pid = start_process(std::move(argv), ignore_term, out);
    started_.push_back(pid);
    return pid;
  }
  void wait_for_window(pid_t pid) {
    const auto seconds = std::chrono::duration<double>(testing::time_left()).count();
    const int code =
        std::system(fmt::format("/usr/bin/python3 {}/wait_window.py {} {:.1f}", VANTREL_QUIT_NS_DIR, pid, seconds).c_str());
    ASSERT_EQ(code, 0) << "no window of " << pid;
  }

  std::vector<pid_t> started_;
};

TEST_F(QuitInNamespace, AZenityWindowClosesWithoutASignal) {
  const pid_t zenity = start({"zenity", "--info", "--text=Saved?"});
  wait_for_window(zenity);
  app("zenity", "Zenity", {zenity});
  // strace watches every signal this program sends while it approves.
  const fs::path trace = dir_.path() / "signals.txt";
  const pid_t tracer = start({"strace", "-f", "-qq", "-e", "trace=kill,tkill,tgkill,pidfd_send_signal", "-e",
                              "signal=none", "-o",
                              trace.string(), "-p", std::to_string(::getpid())});
  ASSERT_TRUE(testing::wait_until([&] { return file_text("/proc/self/status").find("TracerPid:\t0\n") == std::string::npos; }))
      << "strace never attached";
  Json view = approve_quit("zenity", "Zenity");
  ::kill(tracer, SIGINT);
  ::waitpid(tracer, nullptr, 0);
  EXPECT_EQ(view["status"], "done");
  EXPECT_EQ(view["detail"], "Zenity quit.");
  EXPECT_TRUE(ends_soon(zenity));
  EXPECT_TRUE(fs::exists(trace));
  // Only the tracer's own stop is there.
  EXPECT_EQ(file_text(trace).find("pidfd_send_signal"), std::string::npos) << file_text(trace);
  EXPECT_EQ(file_text(trace).find("SIGTERM"), std::string::npos) << file_text(trace);
  EXPECT_NE(file_text(trace).find("SIGINT"), std::string::npos) << file_text(trace);
}

TEST_F(QuitInNamespace, AnotherClientsWindowNamingTheTargetStaysOpen) {
  const pid_t target = start({"sleep", "1000"});
  const fs::path said = dir_.path() / "window.txt";
  const pid_t liar = start({"/usr/bin/python3", std::string(VANTREL_QUIT_NS_DIR) + "/false_pid_window.py", std::to_string(target)},
                           false, said);
  ASSERT_TRUE(testing::wait_until([&] { return file_text(said).find("mapped") != std::string::npos; }))
      << "the other client's window never showed";
  app("sleep", "Sleep", {target});
  Json view = approve_quit("sleep", "Sleep");
  EXPECT_EQ(view["detail"], "Sleep quit.");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(alive(liar));
  EXPECT_EQ(file_text(said).find("closed"), std::string::npos);
}

TEST_F(QuitInNamespace, AStubbornChildIsForceQuitAndALaterCopyKept) {
  const pid_t stubborn = start({"sleep", "1000"}, true);
  ASSERT_TRUE(runs(stubborn, kSleeping));
  app("sleep", "Sleep", {stubborn});
  // It ignores the request: only the wait's length is at stake here.
  context_.quit_wait = std::chrono::seconds(1);
  Json view = approve_quit("sleep", "Sleep");
  EXPECT_EQ(view["status"], "stillRunning");
  EXPECT_EQ(view["detail"],
            "Sleep hasn't quit yet. It may be asking you to save something, so check its windows. Force quit ends it "
            "without saving.");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const pid_t copy = start({"sleep", "1000"}, true);
  ASSERT_TRUE(runs(copy, kSleeping));
  app("sleep", "Sleep", {stubborn, copy});
  auto forced = actions_force_quit(actions_, *history_, latest_, view["id"].get<std::string>(), context_);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(Json::parse(forced->text)["detail"], "Sleep was force quit.");
  EXPECT_TRUE(ends_soon(stubborn));
  EXPECT_TRUE(alive(copy));
}

TEST_F(QuitInNamespace, AnotherAccountAndInitAreRefusedAndLive) {
  const pid_t nobody = start({"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "sleep", "1000"});
  ASSERT_TRUE(runs(nobody, kSleeping));
  app("nobody", "Sleep", {nobody});
  Json view = approve_quit("nobody", "Sleep");
  EXPECT_EQ(view["status"], "refused");
  EXPECT_EQ(view["detail"], kAnotherAccount);
  EXPECT_TRUE(alive(nobody));
  app("init", "Init", {1});
  EXPECT_EQ(approve_quit("init", "Init")["status"], "refused");
  EXPECT_TRUE(alive(1));
}

TEST_F(QuitInNamespace, APidFreedAndReusedGetsNoSignal) {
  const pid_t first = start({"sleep", "1000"});
  ASSERT_TRUE(runs(first, kSleeping));
  app("sleep", "Sleep", {first});
  const auto& snapshot_app = (*latest_.snapshot.lock())->apps.back();
  const std::vector<QuitTarget> targets = quit_targets_of(snapshot_app, context_);
  ASSERT_EQ(targets.size(), 1u);
  end_process(first);
  // A process is told from an earlier one of its pid by its start time in
  // clock ticks: the copy must start in a later tick than the first did.
  const auto ticks_now = [&] {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const std::uint64_t ticks = context_.ticks_per_second;
    return static_cast<std::uint64_t>(now.tv_sec) * ticks + static_cast<std::uint64_t>(now.tv_nsec) * ticks / 1'000'000'000;
  };
  ASSERT_TRUE(testing::wait_until([&] { return ticks_now() > targets[0].pin.start_ticks; }, std::chrono::milliseconds(1)));
  // The namespace hands out the next pid after this one: the same number again.
  std::ofstream("/proc/sys/kernel/ns_last_pid") << (first - 1);
  const pid_t again = start({"sleep", "1000"});
  ASSERT_EQ(again, first);
  EXPECT_EQ(ask_app_to_quit(targets[0], context_), true);
  EXPECT_EQ(force_kill(targets, context_), std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(alive(again));
  EXPECT_TRUE(wait_until_gone(targets, testing::time_left(), context_));
}

}  // namespace
}  // namespace vantrel::actions
