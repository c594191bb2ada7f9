// Real signals to real processes: these run only as pid 1 of a fresh pid
// namespace (ctest starts them under `unshare --pid --fork --mount-proc`),
// where every process but this one is a child the test started itself.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <thread>

#include "actions/policy.hpp"

namespace vantrel::actions {
namespace {

using namespace std::chrono_literals;

// The system's own control, with facts the test may amend and the signals counted.
class CountingControl final : public platform::ProcessControl {
 public:
  std::optional<platform::ProcessFacts> facts(std::uint32_t pid) override {
    auto facts = platform::system_process_control().facts(pid);
    if (facts && amend) amend(*facts);
    return facts;
  }
  std::expected<UniqueFd, int> open(std::uint32_t pid) override { return platform::system_process_control().open(pid); }
  std::expected<void, int> signal(int pidfd, int signal) override {
    ++signals;
    return platform::system_process_control().signal(pidfd, signal);
  }

  std::function<void(platform::ProcessFacts&)> amend;
  int signals = 0;
};

class OwnProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getpid() != 1) GTEST_SKIP() << "runs only as pid 1 of its own pid namespace";
  }
  void TearDown() override {
    for (pid_t child : children_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }

  // A child that runs `sleep 60`, optionally as another user first.
  pid_t start_sleep(std::optional<uid_t> as_user = std::nullopt) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (as_user && ::setuid(*as_user) != 0) ::_exit(3);
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(4);
    }
    children_.push_back(child);
    // Until the exec shows in its name.
    for (int i = 0; i < 500; ++i) {
      auto facts = platform::read_process_facts(static_cast<std::uint32_t>(child));
      if (facts && facts->name == "sleep" && (!as_user || facts->uid == *as_user)) break;
      std::this_thread::sleep_for(2ms);
    }
    return child;
  }
  bool alive(pid_t child) {
    int status = 0;
    return ::waitpid(child, &status, WNOHANG) == 0;
  }
  int ended_by(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    std::erase(children_, child);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  std::optional<std::string> end(pid_t pid, std::string_view name, int signal = SIGTERM) {
    return ensure_own_process(static_cast<std::uint32_t>(pid), name, signal, control_,
                              static_cast<std::uint32_t>(::getuid()));
  }

  CountingControl control_;
  std::vector<pid_t> children_;
};

TEST_F(OwnProcess, OurOwnChildEnds) {
  const pid_t child = start_sleep();
  EXPECT_EQ(end(child, "sleep"), std::nullopt);
  EXPECT_EQ(ended_by(child), SIGTERM);
  const pid_t killed = start_sleep();
  EXPECT_EQ(ensure_own_process(static_cast<std::uint32_t>(killed), "sleep", SIGKILL), std::nullopt);
  EXPECT_EQ(ended_by(killed), SIGKILL);
}

TEST_F(OwnProcess, PidOneIsRefused) {
  EXPECT_EQ(end(1, "vantrel_tests"),
            "vantrel_tests is a system-critical process. Ending it can freeze the computer, log you out or restart "
            "it, so Vantrel never ends it.");
  EXPECT_EQ(control_.signals, 0);
}

TEST_F(OwnProcess, AnotherUsersChildIsRefusedAndLives) {
  const pid_t child = start_sleep(65534);
  EXPECT_EQ(end(child, "sleep"), "Another account on this computer runs it.");
  EXPECT_EQ(control_.signals, 0);
  EXPECT_TRUE(alive(child));
}

TEST_F(OwnProcess, GoneOrChangedProcessesGetNoSignal) {
  // Ended and reaped: its pid names nothing.
  const pid_t gone = start_sleep();
  ::kill(gone, SIGKILL);
  ended_by(gone);
  EXPECT_EQ(end(gone, "sleep"), std::nullopt);

  // The pid runs another program than the one judged.
  const pid_t changed = start_sleep();
  EXPECT_EQ(end(changed, "vantrel_tests"), std::nullopt);
  EXPECT_EQ(control_.signals, 0);
  EXPECT_TRUE(alive(changed));
}

TEST_F(OwnProcess, KernelThreadsAndSystemServicesAreRefused) {
  const pid_t child = start_sleep();
  control_.amend = [](platform::ProcessFacts& facts) { facts.kernel_thread = true; };
  EXPECT_EQ(end(child, "sleep"),
            "sleep is a system-critical process. Ending it can freeze the computer, log you out or restart it, so "
            "Vantrel never ends it.");
  control_.amend = [](platform::ProcessFacts& facts) { facts.cgroup = "/system.slice/cups.service"; };
  EXPECT_EQ(end(child, "sleep"),
            "sleep is part of Linux. It's started again when it's needed, so Vantrel doesn't end it.");
  // A later process under the same pid: its start time differs.
  int reads = 0;
  control_.amend = [&](platform::ProcessFacts& facts) {
    if (++reads > 1) facts.start_ticks += 1;
  };
  EXPECT_EQ(end(child, "sleep"), std::nullopt);
  EXPECT_EQ(control_.signals, 0);
  EXPECT_TRUE(alive(child));
}

}  // namespace
}  // namespace vantrel::actions
