// A short-lived outside program (the speech and sound players): started with
// pipes where asked, followed through a pidfd so that no signal or wait can
// reach another process that took over its pid, and always reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"

namespace vantrel::platform {

struct HelperStreams {
  bool input = false;   // a pipe to its standard input; otherwise /dev/null
  bool output = false;  // a pipe from its standard output; otherwise /dev/null
  bool errors = true;   // a pipe from its standard error; otherwise /dev/null
};

class HelperProcess {
 public:
  // argv[0] is the program's path. The error is the system's reason.
  static std::expected<HelperProcess, std::string> start(const std::vector<std::string>& argv,
                                                         HelperStreams streams);

  HelperProcess(HelperProcess&& other) noexcept;
  HelperProcess& operator=(HelperProcess&& other) = delete;
  HelperProcess(const HelperProcess&) = delete;
  // Kills and reaps it unless it has ended.
  ~HelperProcess();

  int pid() const { return pid_; }
  UniqueFd& input() { return input_; }
  UniqueFd& output() { return output_; }
  UniqueFd& errors() { return errors_; }
  // Writes all of `bytes` to its standard input and closes it; a child that
  // went away meanwhile is not an error here (its exit says what happened).
  void write_input_and_close(std::string_view bytes);

  // Without blocking: none while it runs, else its wait status (reaped). The
  // error is the system's reason for a failing question.
  std::expected<std::optional<int>, std::string> poll_exit();
  // The same, after waiting up to `limit` for it to end.
  std::expected<std::optional<int>, std::string> wait_exit(std::chrono::milliseconds limit);
  // SIGKILL through the pidfd, then waits for it.
  void kill_and_reap();

 private:
  HelperProcess() = default;
  int pid_ = -1;
  UniqueFd pidfd_;
  bool reaped_ = false;
  UniqueFd input_;
  UniqueFd output_;
  UniqueFd errors_;
};

// Reads what is left in `fd` up to its end, keeping at most `limit` bytes.
std::string read_to_end(int fd, std::size_t limit);

// Whether a wait status says it exited with 0.
bool exited_cleanly(int status);

}  // namespace vantrel::platform
