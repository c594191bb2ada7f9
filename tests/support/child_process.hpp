// A program the test starts and talks to through pipes; ended by its pid
// (SIGKILL, then reaped) when the object goes, if still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_budget.hpp"

namespace vantrel::testing {

class ChildProcess {
 public:
  // Starts argv[0] (searched in PATH) with pipes on its standard input and
  // output; standard error is inherited. None when it can't be started.
  static std::optional<ChildProcess> start(const std::vector<std::string>& argv);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool write_line(const std::string& line);
  bool write_bytes(std::string_view bytes);
  // Ends its standard input.
  void close_input();
  // The next line of its output without the line feed, or none at the end or
  // after `limit` (by default, when the test's budget ends).
  std::optional<std::string> read_line(std::chrono::milliseconds limit = time_left());
  // Exactly `count` bytes of its output, or none at the end or after `limit`.
  std::optional<std::string> read_bytes(std::size_t count, std::chrono::milliseconds limit = time_left());
  // SIGKILL and reap; the exit status as waitpid gives it.
  int kill_and_wait();
  // Waits for it to end by itself; none after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // How it ended ("exited with code 1"), leaving it to be reaped; none while it runs.
  std::optional<std::string> exit_description() const;

 private:
  ChildProcess(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  // Reads more output into buffered_ within the deadline; false at the end or on time.
  bool fill(std::chrono::steady_clock::time_point deadline);

  std::string buffered_;
};

}  // namespace vantrel::testing
