#include "mcp/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/thread.hpp"

extern char** environ;

namespace vantrel::mcp {
namespace {
namespace child_detail {

// The kernel sends the parent-death signal when the thread that started the
// child ends, not the process. Children are therefore started from one
// thread that lives as long as the program.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: its thread must outlive every child
    return *spawner;
  }

  void run(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    auto done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      if (!started_) {
        auto thread = spawn_named("mcp-spawn", [this] { work(); });
        if (!thread) {
          task();  // no thread to be had: start from here rather than not at all
          return;
        }
        thread->detach();
        started_ = true;
      }
      queue_.push_back(std::move(task));
    }
    ready_.notify_one();
    done.wait();
  }

 private:
  void work() {
    for (;;) {
      std::packaged_task<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<void()>> queue_;
  bool started_ = false;
};

struct SpawnPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int child_in = -1;
  int child_out = -1;
  int child_err = -1;
  pid_t parent = 0;
  int error_fd = -1;  // closed by the exec
};

[[noreturn]] void fail_child(const SpawnPlan& plan, int error) {
  [[maybe_unused]] auto written = ::write(plan.error_fd, &error, sizeof error);
  ::_exit(127);
}

// Runs in the child between vfork and exec, on the parent's memory: system
// calls only. The failure goes back through a pipe rather than that memory,
// which a vfork that is a plain fork (as under ThreadSanitizer) doesn't share.
[[noreturn]] __attribute__((noinline)) void child_main(SpawnPlan& plan) {
  if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(plan, errno);
  if (::getppid() != plan.parent) ::_exit(127);  // the parent is already gone
  if (::dup2(plan.child_in, 0) < 0 || ::dup2(plan.child_out, 1) < 0 || ::dup2(plan.child_err, 2) < 0) {
    fail_child(plan, errno);
  }
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &plain, nullptr);
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail_child(plan, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail_child(plan, errno);
}

// A pipe whose ends sit above the standard descriptors, so the child's dup2
// calls can't overwrite one another.
std::expected<std::pair<UniqueFd, UniqueFd>, int> high_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.get() > 2) continue;
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(errno);
    end.reset(moved);
  }
  return std::pair(std::move(ends[0]), std::move(ends[1]));
}

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace child_detail
}  // namespace

using namespace child_detail;

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

std::expected<ChildProcess, std::string> ChildProcess::start(const ChildCommand& command) {
  auto in = high_pipe();
  auto out = in ? high_pipe() : std::unexpected(in.error());
  auto err = out ? high_pipe() : std::unexpected(out.error());
  auto failure = err ? high_pipe() : std::unexpected(err.error());
  if (!failure) return std::unexpected(std::string(std::strerror(failure.error())));

  std::vector<std::string> argv_text;
  argv_text.push_back(command.program.string());
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = command.environment.value_or(std::vector<std::string>());
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string cwd = command.working_dir.string();
  const std::string program = command.program.string();

  SpawnPlan plan;
  plan.path = program.c_str();
  plan.argv = argv.data();
  plan.envp = command.environment ? envp.data() : environ;
  plan.cwd = cwd.empty() ? nullptr : cwd.c_str();
  plan.child_in = in->first.get();
  plan.child_out = out->second.get();
  plan.child_err = err->second.get();
  plan.error_fd = failure->second.get();

  pid_t pid = -1;
  int spawn_error = 0;
  Spawner::instance().run([&] {
    plan.parent = ::getpid();
    // No handler of ours may run in the child while it shares our memory.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = ::vfork();
    if (pid == 0) child_main(plan);
    spawn_error = pid < 0 ? errno : 0;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  });
  if (pid < 0) return std::unexpected(std::string(std::strerror(spawn_error)));
  // Our end closed, the pipe ends when the child execs or exits.
  failure->second.reset();
  int error = 0;
  ssize_t got;
  while ((got = ::read(failure->first.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (got == sizeof error) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::string(std::strerror(error)));
  }

  ChildProcess child;
  child.pid_ = pid;
  child.reaped_ = false;
  child.stdin_ = std::move(in->second);
  child.stdout_ = std::move(out->first);
  child.stderr_ = std::move(err->first);
  child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // A server that stops reading must not hold up a writer that is closing it.
  ::fcntl(child.stdin_.get(), F_SETFL, ::fcntl(child.stdin_.get(), F_GETFL) | O_NONBLOCK);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      pidfd_(std::move(other.pidfd_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    pidfd_ = std::move(other.pidfd_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (!reaped_) end(system_clock());
}

bool ChildProcess::wait_exit(Clock& clock, std::chrono::milliseconds limit) const {
  const auto until = clock.monotonic() + limit;
  for (;;) {
    if (exit_description()) return true;
    if (clock.monotonic() >= until) return false;
    // Short slices: the clock may be a test's, moved from another thread.
    if (pidfd_) {
      pollfd fd{pidfd_.get(), POLLIN, 0};
      ::poll(&fd, 1, 20);
    } else {
      ::poll(nullptr, 0, 10);
    }
  }
}

void ChildProcess::end_now() {
  if (reaped_) return;
  stdin_.reset();
  reap();
}

void ChildProcess::end(Clock& clock) {
  if (reaped_) return;
  stdin_.reset();
  if (!wait_exit(clock, kChildGrace)) {
    ::kill(-pid_, SIGTERM);
    if (!wait_exit(clock, kChildGrace)) ::kill(-pid_, SIGKILL);
  }
  reap();
}

void ChildProcess::reap() {
  // Helpers the server started go with it. Until the child is reaped its pid
  // holds the group's number, so this can't reach a stranger.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  stdout_.reset();
  stderr_.reset();
  pidfd_.reset();
}

std::optional<std::string> exit_description(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid) {
    return std::nullopt;
  }
  if (info.si_code == CLD_EXITED) return fmt::format("exited with code {}", info.si_status);
  return fmt::format("was stopped by signal {}", info.si_status);
}

std::optional<std::string> ChildProcess::exit_description() const {
  if (reaped_ || pid_ <= 0) return std::nullopt;
  return mcp::exit_description(pid_);
}

}  // namespace vantrel::mcp
