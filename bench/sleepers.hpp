// Sleeping children a benchmark starts to fill the process table, and their
// end by pid.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace vantrel::bench {

// A child running "sleep 600"; it ends with the benchmark, however that ends.
inline pid_t start_sleeper() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

inline void end_sleepers(const std::vector<pid_t>& sleepers) {
  for (pid_t pid : sleepers) ::kill(pid, SIGKILL);
  for (pid_t pid : sleepers) ::waitpid(pid, nullptr, 0);
}

}  // namespace vantrel::bench
