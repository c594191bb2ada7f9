/*
 * Starts an outside program with pipes or /dev/null on its standard streams and follows it until
 * it is reaped. start makes the pipes, spawns the child, opens a pidfd for it and keeps the
 * parent's pipe ends. poll_exit, wait_exit and kill_and_reap go through that pidfd and share
 * reaped_: once it is set, the exit status has been collected, the first two answer ECHILD and the
 * last does nothing. The destructor kills a child that still runs, so the object has to be kept
 * for as long as the child is needed.
 */
#include "platform/helper_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

extern char** environ;

namespace vantrel::platform {
namespace {

std::string helper_reason(int error) { return std::error_code(error, std::system_category()).message(); }

struct HelperPipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<HelperPipe, int> make_helper_pipe() {
  int fds[2];
  // Close-on-exec keeps both ends out of every program started, this child included; it gets only
  // the copies dup2 makes, which don't carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return HelperPipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

std::expected<HelperProcess, std::string> HelperProcess::start(const std::vector<std::string>& argv,
                                                               HelperStreams streams) {
  if (argv.empty()) return std::unexpected(helper_reason(EINVAL));
  std::optional<HelperPipe> in, out, err;
  // If a later pipe fails, the earlier ones are closed as the optionals go out of scope.
  for (auto [wanted, pipe] : {std::pair{streams.input, &in}, {streams.output, &out}, {streams.errors, &err}}) {
    if (!wanted) continue;
    auto made = make_helper_pipe();
    if (!made) return std::unexpected(helper_reason(made.error()));
    *pipe = std::move(*made);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in) {
    posix_spawn_file_actions_adddup2(&actions, in->read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out) {
    posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err) {
    posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The child starts with no blocked or ignored signals of ours.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // posix_spawn wants writable char pointers, so they point into a copy that has to stay unchanged
  // until the call is over.
  std::vector<std::string> owned = argv;
  std::vector<char*> args;
  for (auto& arg : owned) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // The path is used as given, without a search through PATH. The error is the return value, not
  // errno.
  const int spawned = ::posix_spawn(&pid, owned[0].c_str(), &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected(helper_reason(spawned));

  HelperProcess process;
  process.pid_ = pid;
  // The pid can't have been reused yet: until it is reaped, even a child that has already ended
  // keeps it.
  process.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process.pidfd_.valid()) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    process.reaped_ = true;
    return std::unexpected(helper_reason(error));
  }
  // Only the parent's ends are kept. The child's ends close when start returns; a write end left
  // open here would keep output() from ever reaching its end.
  if (in) process.input_ = std::move(in->write);
  if (out) process.output_ = std::move(out->read);
  if (err) process.errors_ = std::move(err->read);
  return process;
}

// Marks the source as reaped, so that its destructor leaves the child to the new owner.
HelperProcess::HelperProcess(HelperProcess&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::move(other.pidfd_)),
      reaped_(std::exchange(other.reaped_, true)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      errors_(std::move(other.errors_)) {}

HelperProcess::~HelperProcess() { kill_and_reap(); }

std::expected<std::optional<int>, std::string> HelperProcess::poll_exit() {
  if (reaped_) return std::unexpected(helper_reason(ECHILD));
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0) {
    const int error = errno;
    if (error == EINTR) return std::optional<int>();
    return std::unexpected(helper_reason(error));
  }
  // With WNOHANG, waitid also succeeds while the child runs, and then leaves si_pid at 0.
  if (info.si_pid == 0) return std::optional<int>();
  reaped_ = true;
  int status = 0;
  if (info.si_code == CLD_EXITED) {
    // Rebuilds the status word that WIFEXITED and WEXITSTATUS take apart: exit code 3 becomes
    // 0x300, and signal 9 becomes 9.
    status = (info.si_status & 0xff) << 8;
  } else {
    status = info.si_status & 0x7f;  // the signal that ended it
  }
  return std::optional<int>(status);
}

std::expected<std::optional<int>, std::string> HelperProcess::wait_exit(std::chrono::milliseconds limit) {
  if (reaped_) return std::unexpected(helper_reason(ECHILD));
  // The pidfd reads ready once the process has ended.
  pollfd ended{pidfd_.get(), POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Worked out anew after each interruption, so signals don't stretch the limit. Rounded up, 0.4
    // ms left waits 1 ms instead of spinning; below zero it is held at 0, as poll takes a negative
    // time to mean forever.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int ready = ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready >= 0 || errno != EINTR) break;
  }
  return poll_exit();
}

void HelperProcess::write_input_and_close(std::string_view bytes) {
  if (!input_.valid()) return;
  // A write to a pipe whose reader is gone raises SIGPIPE, which would end
  // the program: blocked for this thread while writing, and one raised is taken back.
  sigset_t pipe_only;
  sigset_t old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigset_t pending_before;
  sigpending(&pending_before);
  const bool written = write_all(input_.get(), bytes);
  // A SIGPIPE that was pending before the write isn't ours to take, so it is left for its own
  // handling.
  if (!written && errno == EPIPE && !sigismember(&pending_before, SIGPIPE)) {
    timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Closing is what gives the child the end of its input.
  input_.reset();
}

void HelperProcess::kill_and_reap() {
  if (reaped_ || !pidfd_.valid()) return;
  ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  input_.reset();
  while (true) {
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) == 0 || errno != EINTR) break;
  }
  reaped_ = true;
}

std::string read_to_end(int fd, std::size_t limit) {
  std::string out;
  if (fd < 0) return out;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Past the limit, reading goes on but the bytes are dropped, so the writer doesn't stall on a
    // full pipe. With a limit of 5000, two full reads keep 4096 and then 904 bytes.
    const std::size_t room = limit > out.size() ? limit - out.size() : 0;
    out.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
  }
  return out;
}

bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace vantrel::platform
