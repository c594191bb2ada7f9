// A server program started as a child with pipes for its three standard
// streams. It runs in a process group of its own and is killed by the kernel
// if this program dies first; ending it takes the whole group along, and the
// child is always reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "mcp/line_stream.hpp"

namespace vantrel::mcp {

struct ChildCommand {
  std::filesystem::path program;  // a file; see find_in_path for a bare name
  std::vector<std::string> args;  // after the program's own name; never split or interpreted
  // "NAME=value" each, the child's whole environment; none inherits this program's.
  std::optional<std::vector<std::string>> environment;
  std::filesystem::path working_dir;  // empty keeps this program's
};

// The first executable regular file called `name` in the folders of PATH.
std::optional<std::filesystem::path> find_in_path(std::string_view name);

// "exited with code 1" or "was stopped by signal 9" once the child `pid` of
// this process has gone, without reaping it; none while it runs.
std::optional<std::string> exit_description(pid_t pid);

// How long each step of ending a child waits for it to go.
inline constexpr std::chrono::milliseconds kChildGrace{2000};

class ChildProcess {
 public:
  // The error is the system's reason ("No such file or directory").
  static std::expected<ChildProcess, std::string> start(const ChildCommand& command);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Ends the child as end() does, on the system clock, unless that was done.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_.get(); }
  int stdout_fd() const { return stdout_.get(); }
  // The child's standard error, for the caller to read; empty after the first call.
  UniqueFd take_stderr() { return std::move(stderr_); }
  // Ends the child's input and nothing else.
  void close_stdin() { stdin_.reset(); }

  // Closes its standard input; if it hasn't gone kChildGrace later, SIGTERM
  // to its group; kChildGrace after that, SIGKILL. Then whatever is left of
  // the group is killed and the child reaped. Waits on `clock`.
  void end(Clock& clock);
  // Kills the child and its group at once and reaps it.
  void end_now();
  // Waits up to `limit` for the child to exit; true once it has.
  bool wait_exit_for(std::chrono::milliseconds limit) const { return wait_exit(system_clock(), limit); }

  // "exited with code 1" or "was stopped by signal 9" once the child has
  // gone, without reaping it; none while it runs.
  std::optional<std::string> exit_description() const;

 private:
  ChildProcess() = default;
  bool wait_exit(Clock& clock, std::chrono::milliseconds limit) const;
  // Kills what is left of the group and reaps the child.
  void reap();
  void release();

  pid_t pid_ = -1;
  bool reaped_ = true;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  UniqueFd pidfd_;
};

}  // namespace vantrel::mcp
