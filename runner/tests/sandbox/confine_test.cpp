/*
 * Checks the sandbox's confinement by applying it in forked children and reading how they end. A
 * seccomp filter or Landlock rule can't be taken off a process again, so the test process itself
 * must never apply one. in_child runs the confining step, then the body, and hands back the raw
 * wait status, from which the tests tell death by SIGSYS from a normal exit.
 */
#include "sandbox/confine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace vantrel::runner {
namespace {

// Runs `body` in a forked child after `confine`; the child's wait status.
int in_child(const std::function<bool()>& confine, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // 100 marks a confinement that failed to apply. It is neither a signal nor a zero exit, so no
    // test here takes it for success.
    if (!confine()) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

bool filtered() { return load_system_call_filter().has_value(); }

TEST(SystemCallFilter, KillsAProcessThatReachesForFilesSocketsOrPrograms) {
  // The bodies return an exit code in case the forbidden call comes back, but the test accepts
  // nothing except SIGSYS. A call that merely fails with an error doesn't pass.
  const std::vector<std::pair<const char*, std::function<int()>>> reaches = {
      {"openat", [] { return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/etc/hostname", O_RDONLY)); }},
      {"socket", [] { return static_cast<int>(::syscall(SYS_socket, AF_INET, SOCK_STREAM, 0)); }},
      {"execve",
       [] {
         const char* argv[] = {"/bin/true", nullptr};
         const char* envp[] = {nullptr};
         return static_cast<int>(::syscall(SYS_execve, "/bin/true", argv, envp));
       }},
      {"fork", [] { return static_cast<int>(::fork()); }},
      {"write to another descriptor", [] { return static_cast<int>(::syscall(SYS_write, 3, "x", 1)); }},
      {"executable memory",
       [] { return ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ? 0 : 1; }},
  };
  for (const auto& [name, reach] : reaches) {
    int status = in_child(filtered, reach);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << name << ": status " << status;
  }
}

TEST(SystemCallFilter, LeavesWhatARunNeeds) {
  int status = in_child(filtered, [] {
    // A thread (clone3 refused, clone with CLONE_THREAD), memory, random
    // bytes and the clock.
    int answer = 1;
    // The answer turns to 0 only inside the thread, so the thread must really start, get its eight
    // bytes and be joined.
    std::thread ticker([&] {
      unsigned char bytes[8];
      if (::getrandom(bytes, sizeof bytes, 0) == 8) answer = 0;
    });
    ticker.join();
    // glibc serves a block this large with mmap and gives it back with munmap, so both calls are
    // tried under the filter.
    auto* block = new char[64 << 20];
    block[123] = 1;
    delete[] block;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return answer;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Landlock, LeavesNoFileToOpen) {
  // no_new_privs comes first, because the kernel lets an unprivileged process restrict itself with
  // Landlock only once it is set. An error counts as false and ends the child with 100.
  int status = in_child([] { return forbid_new_privileges() && restrict_files_and_network().value_or(false); },
                        [] {
                          int fd = ::open("/etc/hostname", O_RDONLY);
                          // EACCES is how Landlock refuses; a file that simply doesn't exist gives
                          // ENOENT and fails the test.
                          return fd < 0 && errno == EACCES ? 0 : 1;
                        });
  // A kernel without Landlock has nothing to check here.
  if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U) < 0) GTEST_SKIP() << "this kernel has no Landlock";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vantrel::runner
