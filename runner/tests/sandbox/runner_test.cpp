// vantrel-sandbox itself, started with pipes and driven frame by frame.
#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "protocol/frames.hpp"
#include "protocol/messages.hpp"
#include "sandbox/sanitizer_build.hpp"
#include "tests/deep_nesting.hpp"

namespace vantrel::runner {
namespace {

using namespace std::chrono_literals;

// The payload must not be longer than max_frame_bytes: frame_bytes gives no value for a longer
// one, and the result is dereferenced unchecked.
std::string frame(std::string_view payload) { return *frame_bytes(payload); }

// The default limits are 2000 ms, 64 MB and a billion units of fuel, wide enough for the short
// scripts that are meant to succeed.
std::string run_frame(uint64_t id, std::string_view source, const Json& input = nullptr, bool files = false,
                      Limits limits = {2000, 64, 1'000'000'000}) {
  return frame(encode(ToRunner{RunMessage{id, std::string(source), input, files, limits}}));
}

// Compared as text, so the runner must write exactly this member order and spacing.
const std::string kReady = R"({"type":"ready","sandboxed":true})";
// The reply to a file message that arrives when no run is waiting for one. Its id is 0 whatever id
// the stray message carried.
const std::string kExpectedARun =
    R"({"type":"done","id":0,"result":{"output":null,"failure":"internal","message":"expected a run","logs":[],"elapsedMs":0,"fuelUsed":0}})";

// The runner with pipes on its three standard streams, killed and reaped if
// a test leaves it running.
class Runner {
 public:
  explicit Runner(const std::vector<std::string>& argv = {VANTREL_SANDBOX_PROGRAM}) {
    int in[2], out[2], err[2];
    // With O_CLOEXEC the child keeps just the copies made by dup2 below, which don't inherit the
    // flag. Otherwise it would hold the write end of its own input and never see that input end.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    // The pointers lead into argv's strings, which must live until posix_spawn returns. The cast
    // is there because posix_spawn takes pointers to non-const char.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char* envp[] = {nullptr};
    // posix_spawn doesn't search PATH, so the first argument must be a path to the program. The
    // child gets an empty environment.
    EXPECT_EQ(::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp), 0);
    // The child's ends are closed in this process next. While a write end of the output stayed
    // open here, reading it would never reach the end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    reader_ = std::make_unique<FrameReader>(out_);
  }
  ~Runner() {
    close_input();
    // A recorded status means the process was already reaped, and its pid may since have been
    // given to another process, so it must not be signalled then.
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  pid_t pid() const { return pid_; }
  // The result is dropped because the runner may already have ended, as some tests intend; they
  // judge it by its replies and exit status.
  void send(std::string_view bytes) { (void)write_whole(in_, bytes, true); }
  // The -1 lets this be called twice, as happens when a test closes the input and the destructor
  // follows.
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The next frame's payload; none at the end or after a while.
  std::optional<std::string> next(std::chrono::milliseconds wait = 20s) {
    auto got = reader_->next(wait);
    // An error, the end of the stream and a timeout all become an empty result.
    if (!got || !*got) return std::nullopt;
    return **got;
  }
  // The exit status once it ended by itself (its input may stay open).
  std::optional<int> exit_status(std::chrono::milliseconds limit = 20s) {
    // Polls every 5 ms instead of blocking, so a runner that hangs fails the test after the limit
    // and doesn't stall it for good.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Reaping works once per process, so the status is kept for later calls and for the
        // destructor.
        status_ = status;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    if (!status_) return std::nullopt;
    // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL gives 137, which
    // can't be mistaken for the statuses 0, 3 and 4 the tests expect.
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }
  // What the runner wrote after `frames`: nothing, once it has ended.
  bool wrote_nothing_more() { return !next(2s); }
  // Reads to the end of the stream, so it returns once the standard error is closed, normally
  // because the process has ended.
  std::string errors() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  // Held by pointer because it can be made only after the constructor knows out_.
  std::unique_ptr<FrameReader> reader_;
  // The raw wait status; empty until the process has been reaped by exit_status.
  std::optional<int> status_;
};

Json done_result(const std::optional<std::string>& payload, uint64_t id) {
  // A function that returns a value can't use ASSERT, so a missing payload is recorded as a
  // failure and null is returned, before anything is dereferenced.
  EXPECT_TRUE(payload);
  if (!payload) return nullptr;
  Json message = Json::parse(*payload);
  EXPECT_EQ(message["type"], "done");
  EXPECT_EQ(message["id"], id);
  return message["result"];
}

TEST(Runner, SaysReadyAndEndsQuietlyWhenItsInputEnds) {
  Runner runner;
  EXPECT_EQ(runner.next(), kReady);
  runner.close_input();
  EXPECT_EQ(runner.exit_status(), 0);
  EXPECT_TRUE(runner.wrote_nothing_more());
  EXPECT_EQ(runner.errors(), "");
}

TEST(Runner, EndsWithoutAReplyOnAnyBadFrameWhileIdle) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"part of a length, then the end", std::string("\x05\x00", 2)},
      {"a length over 4 MiB (its payload never comes)", std::string("\x01\x00\x40\x00", 4)},
      {"an empty frame", frame("")},
      {"not JSON", frame("run please")},
      {"a fractional limit", frame(R"({"type":"run","id":1,"source":"","input":1,"files":false,"limits":{"ms":2000.0,"memoryMb":1,"fuel":1}})")},
      {"the id twice", frame(R"({"type":"run","id":1,"id":1,"source":"","input":1,"files":false,"limits":{"ms":1,"memoryMb":1,"fuel":1}})")},
  };
  for (const auto& [name, bytes] : cases) {
    Runner runner;
    ASSERT_EQ(runner.next(), kReady);
    runner.send(bytes);
    // Two bytes of a length leave the runner waiting for the other two, so that case needs the end
    // of input. In the other cases the input stays open and the runner must end by itself.
    if (std::string_view(name).starts_with("part")) runner.close_input();
    EXPECT_EQ(runner.exit_status(), 0) << name;
    EXPECT_TRUE(runner.wrote_nothing_more()) << name;
  }
}

TEST(Runner, ServesManyRunsInOrderAndAnswersAStrayFileMessage) {
  Runner runner;
  ASSERT_EQ(runner.next(), kReady);
  // The type last and a member it doesn't know, and a payload of exactly 4 MiB.
  std::string last =
      R"({"id":2,"note":"x","source":"export function run(i) { log(i.w); return { w: i.w + 1 } }","input":{"w":2},"files":false,"limits":{"ms":2000,"memoryMb":64,"fuel":1000000000},"type":"run"})";
  // Whitespace after the JSON is allowed, so spaces bring the payload to the exact limit without
  // changing the message.
  last.append(max_frame_bytes - last.size(), ' ');
  // All three frames are sent before a reply is read. The runner has to take them one by one and
  // answer in the same order.
  runner.send(frame(R"({"type":"file","id":9,"text":"x"})") +
              run_frame(1, "export function run(i) { log('one'); return { v: i.v } }", Json{{"v", 1}}) + frame(last));
  EXPECT_EQ(runner.next(), kExpectedARun);
  Json first = done_result(runner.next(), 1);
  EXPECT_EQ(first["output"], (Json{{"v", 1}}));
  EXPECT_EQ(first["logs"], Json::array({"one"}));
  Json second = done_result(runner.next(), 2);
  EXPECT_EQ(second["output"], (Json{{"w", 3}}));
  EXPECT_EQ(second["logs"], Json::array({"2"}));
  EXPECT_TRUE(second["failure"].is_null());
  runner.close_input();
  EXPECT_EQ(runner.exit_status(), 0);
}

// Started with the smallest stack a shell is likely to give it, the runner
// still answers every deep nesting with the stack sentence, as with any
// other stack limit: its guests run on a stack of its own size.
TEST(Runner, DeepNestingUnderAOneMebibyteStackLimitIsAnsweredNotACrash) {
  const auto ways = deep_nesting_scripts();
  // The shell puts the argument after the script into $0, so it runs the sandbox program. exec
  // keeps the process id, so pid() names the runner and not the shell. ulimit counts in KiB: 1024
  // is the 1048576 bytes looked for below.
  Runner runner({"/bin/sh", "-c", "ulimit -s 1024 && exec \"$0\"", VANTREL_SANDBOX_PROGRAM});
  ASSERT_EQ(runner.next(), kReady);
  std::ifstream limits("/proc/" + std::to_string(runner.pid()) + "/limits");
  std::string stack_line;
  for (std::string line; std::getline(limits, line);)
    if (line.starts_with("Max stack size")) stack_line = line;
  // Makes sure the small limit really took effect. The spaces keep a longer number containing
  // these digits from matching.
  EXPECT_NE(stack_line.find(" 1048576 "), std::string::npos) << stack_line;
  uint64_t id = 0;
  for (const auto& way : ways) {
    // One runner serves all the ways, so it must also recover after each stop. The time and fuel
    // limits are wide so that the stack gives out first, and the 120 s wait below is longer than
    // the 60 s a run may take.
    runner.send(run_frame(++id, "export function run() { " + way + "; return {} }", nullptr, false,
                          {60'000, 64, 100'000'000'000}));
    Json result = done_result(runner.next(120s), id);
    EXPECT_EQ(result["failure"], "stack") << way;
    EXPECT_EQ(result["message"], "Stopped: its recursion went too deep.") << way;
  }
  runner.close_input();
  EXPECT_EQ(runner.exit_status(), 0);
}

TEST(Runner, IsConfinedBeforeItSaysReady) {
  Runner runner;
  ASSERT_EQ(runner.next(), kReady);
  std::ifstream status("/proc/" + std::to_string(runner.pid()) + "/status");
  std::set<std::string> lines;
  for (std::string line; std::getline(status, line);) lines.insert(line);
  // In /proc, mode 2 means a seccomp filter is in force. The file is read after the ready message,
  // so the confinement must be complete by then.
  EXPECT_TRUE(lines.contains("Seccomp:\t2"));
  EXPECT_TRUE(lines.contains("NoNewPrivs:\t1"));
  // No descriptor beyond its three standard streams.
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(runner.pid()) + "/fd")) {
    ++count;
  }
  EXPECT_EQ(count, 3);
}

// Whether this process may make a user namespace: what the runner is then expected to enter.
bool user_namespaces_allowed() {
  // Tried in a child, because a success would move the caller into the new namespace for good. The
  // kernel also refuses this call to a process with several threads, and a forked child has one.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::map<std::string, std::string> status_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::map<std::string, std::string> fields;
  for (std::string line; std::getline(status, line);) {
    // A line such as "CapEff:\t0000000000000000" is split into its name and the text after the
    // tab; lines without that separator are skipped.
    auto colon = line.find(":\t");
    if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return fields;
}

std::string namespace_of(pid_t pid, const char* kind) {
  // The link's text holds the kind and the namespace's inode number, so two processes share a
  // namespace exactly when the texts are equal.
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + kind).string();
}

TEST(Runner, StartedWithCapabilitiesDropsThemAllAndLeavesOurNamespaces) {
  std::vector<std::string> argv{VANTREL_SANDBOX_PROGRAM};
  if (::geteuid() != 0) {
    // Every capability, inside a user namespace of its own.
    if (!user_namespaces_allowed()) GTEST_SKIP() << "skipped: not root, and no user namespace can be made here";
    // unshare -r maps the user to root in a new user namespace, which grants every capability
    // there. It then replaces itself with the runner, so the process id is still the right one to
    // inspect.
    argv.insert(argv.begin(), {"/usr/bin/unshare", "-r"});
  }
  const bool own_user_namespace = user_namespaces_allowed();
  Runner runner(argv);
  ASSERT_EQ(runner.next(), kReady) << runner.errors();
  const auto fields = status_of(runner.pid());
  // Each set is a 64-bit mask in sixteen hex digits. The bounding set has to be empty too, or a
  // later execve could still gain capabilities from it.
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
    EXPECT_EQ(fields.at(set), "0000000000000000") << set;
  }
  if (own_user_namespace) {
    EXPECT_NE(namespace_of(runner.pid(), "user"), namespace_of(::getpid(), "user"));
    EXPECT_NE(namespace_of(runner.pid(), "mnt"), namespace_of(::getpid(), "mnt"));
  }
  // And it still serves runs.
  runner.send(run_frame(1, "export function run() { return { ok: true } }"));
  EXPECT_EQ(done_result(runner.next(), 1)["output"], (Json{{"ok", true}}));
  runner.close_input();
  EXPECT_EQ(runner.exit_status(), 0);
}

// Started under a filter that refuses one confinement step, the runner says
// why and ends before it would serve anything unconfined.
TEST(Runner, RefusesToServeWhenItCantConfineItself) {
  const std::vector<std::pair<int, std::string>> refusals = {
      {SCMP_SYS(prctl), "vantrel-runner: no_new_privs: Operation not permitted"},
      // libseccomp's own wording follows; one line all the same.
      {SCMP_SYS(seccomp), "vantrel-runner: seccomp: "},
  };
  for (const auto& [call, said] : refusals) {
    int out[2], err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // The filter allows everything except the one call, which fails with EPERM. Filters survive
      // execve, so the runner started below meets the refusal as it tries to confine itself.
      scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
      // 100 here and 101 after a failed execve mark trouble in the test's own set-up, apart from
      // the 3 expected of the runner.
      if (!ctx || seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), call, 0) != 0 || seccomp_load(ctx) != 0) ::_exit(100);
      const char* argv[] = {VANTREL_SANDBOX_PROGRAM, nullptr};
      const char* envp[] = {nullptr};
      ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
      ::_exit(101);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The child is waited for before its output is read, which works because a single line fits in
    // the pipe's buffer.
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto drain = [](int fd) {
      std::string all;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
      ::close(fd);
      return all;
    };
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << said << status;
    EXPECT_EQ(drain(out[0]), "") << said;
    const std::string diagnostic = drain(err[0]);
    EXPECT_TRUE(diagnostic.starts_with(said)) << diagnostic;
    // The first newline must be the last character, so the diagnostic is one complete line.
    EXPECT_EQ(diagnostic.find('\n'), diagnostic.size() - 1) << diagnostic;
  }
}

// A failed read is caught for each handle and noted as "! " and its message, so one refusal
// doesn't end the run.
const char* const kReader =
    "export function run(input) {\n"
    "  const out = [];\n"
    "  for (const h of input) { try { out.push(files.read({ handle: h })) } catch (e) { out.push('! ' + e.message) } }\n"
    "  return { out };\n"
    "}";

TEST(Runner, AsksForEachFileAndWaitsForItsAnswer) {
  Runner runner;
  ASSERT_EQ(runner.next(), kReady);
  runner.send(run_frame(5, kReader, Json::array({"fh_a", "fh_b", "fh_c"}), true));
  EXPECT_EQ(runner.next(), R"({"type":"readFile","id":5,"handle":"fh_a"})");
  // When both are given, the text wins and the error is ignored.
  runner.send(frame(R"({"type":"file","id":5,"text":"A","error":"ignored"})"));
  EXPECT_EQ(runner.next(), R"({"type":"readFile","id":5,"handle":"fh_b"})");
  // With an error alone, the script's read throws and carries that text as its message.
  runner.send(frame(R"({"type":"file","id":5,"error":"nope"})"));
  EXPECT_EQ(runner.next(), R"({"type":"readFile","id":5,"handle":"fh_c"})");
  // With neither, the read still fails, with the runner's own sentence in place of a message.
  runner.send(frame(R"({"type":"file","id":5})"));
  Json result = done_result(runner.next(), 5);
  EXPECT_EQ(result["output"], (Json{{"out", {"A", "! nope", "! couldn't read the file"}}}));
}

TEST(Runner, EndsWithStatusFourWhenAFileReadGetsAnythingElse) {
  // While a run waits for its file, nothing but a file message with the same id will do. A second
  // run isn't queued, and even the end of input, which is a quiet exit with 0 when idle, gives 4
  // here.
  const std::vector<std::pair<const char*, std::string>> answers = {
      {"a run", run_frame(6, "export function run() { return {} }")},
      {"a file for another run", frame(R"({"type":"file","id":6,"text":"x"})")},
      {"a bad frame", frame("{")},
      {"the end of input", ""},
  };
  for (const auto& [name, answer] : answers) {
    Runner runner;
    ASSERT_EQ(runner.next(), kReady);
    runner.send(run_frame(5, kReader, Json::array({"fh_a"}), true));
    ASSERT_EQ(runner.next(), R"({"type":"readFile","id":5,"handle":"fh_a"})") << name;
    // An empty answer stands for closing the input.
    if (answer.empty()) runner.close_input();
    runner.send(answer);
    EXPECT_EQ(runner.exit_status(), 4) << name;
    EXPECT_TRUE(runner.wrote_nothing_more()) << name;
  }
}

// The system calls the confined runner may make, as strace names them.
const std::set<std::string> kAllowed = {
    "read",          "write",        "futex",         "clock_gettime", "clock_getres", "gettimeofday",
    "clock_nanosleep", "nanosleep",  "sched_yield",   "getrandom",     "brk",          "munmap",
    "mremap",        "madvise",      "rt_sigprocmask", "rt_sigreturn", "rt_sigaction", "set_robust_list",
    "rseq",          "getpid",       "gettid",        "exit",          "exit_group",   "mmap",
    "mprotect",      "clone",        "clone3",        "tgkill",        "restart_syscall",
#ifdef VANTREL_RUNNER_ASAN
    // The sanitizer's own, allowed in its build only.
    "sched_getaffinity", "sigaltstack",
#endif
};

TEST(Runner, MakesOnlyAllowedSystemCallsThroughRunsOfEveryKind) {
  if (std::string(VANTREL_STRACE).empty()) GTEST_SKIP() << "strace isn't installed";
  Runner runner;
  ASSERT_EQ(runner.next(), kReady);
  // The runner's process id in the name keeps test runs going on side by side from sharing a log.
  std::filesystem::path log = std::filesystem::temp_directory_path() /
                              ("vantrel-runner-strace-" + std::to_string(runner.pid()) + ".txt");
  // The Runner class also starts strace, for its pipes and clean-up. strace attaches after the
  // ready message, so the calls that set up the confinement aren't in the log. -f follows the
  // threads the runner creates.
  Runner strace({VANTREL_STRACE, "-f", "-qq", "-o", log.string(), "-p", std::to_string(runner.pid())});
  // Attached once the runner names its tracer.
  bool attached = false;
  // Up to 1000 tries 10 ms apart, about ten seconds. The status file is opened anew each time to
  // get its current content, and a TracerPid of 0 means no tracer yet.
  for (int i = 0; i < 1000 && !attached; ++i) {
    std::ifstream status("/proc/" + std::to_string(runner.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("TracerPid:") && line != "TracerPid:\t0") attached = true;
    }
    if (!attached) std::this_thread::sleep_for(10ms);
  }
  if (!attached) GTEST_SKIP() << "strace can't attach here: " << strace.errors();

  // So much fuel that the runs meant to hit the time, memory or stack limit don't run out of it
  // first.
  const uint64_t lots = 1'000'000'000'000;
  // Runs 1 to 7 end in seven different ways: success, a thrown error, 100 ms of looping, 100,000
  // units of fuel, 16 MB of memory, endless recursion and an output that is too big. Run 8 adds a
  // file read, so its reply is handled separately.
  runner.send(run_frame(1, "export function run() { log('x'); return { ok: true } }") +
              run_frame(2, "export function run() { throw new Error('boom') }") +
              run_frame(3, "export function run() { for (;;) {} }", nullptr, false, {100, 64, lots}) +
              run_frame(4, "export function run() { for (;;) {} }", nullptr, false, {2000, 64, 100'000}) +
              run_frame(5, "export function run() { const a = []; for (;;) a.push('x'.repeat(1000)) }", nullptr,
                        false, {5000, 16, lots}) +
              run_frame(6, "function f(n) { return f(n + 1) + 1 } export function run() { return { x: f(0) } }",
                        nullptr, false, {5000, 64, lots}) +
              run_frame(7, "export function run() { return { x: 'y'.repeat(300000) } }") +
              run_frame(8, kReader, Json::array({"fh_a"}), true));
  std::vector<std::string> kinds;
  // dump() keeps the JSON form, so a success reads null while a failure kind keeps its quotes.
  for (uint64_t id = 1; id <= 7; ++id) kinds.push_back(done_result(runner.next(), id)["failure"].dump());
  EXPECT_EQ(kinds, (std::vector<std::string>{"null", "\"script\"", "\"time\"", "\"fuel\"", "\"memory\"",
                                             "\"stack\"", "\"output\""}));
  ASSERT_EQ(runner.next(), R"({"type":"readFile","id":8,"handle":"fh_a"})");
  runner.send(frame(R"({"type":"file","id":8,"text":"A"})"));
  EXPECT_EQ(done_result(runner.next(), 8)["output"], (Json{{"out", {"A"}}}));
  runner.close_input();
  EXPECT_EQ(runner.exit_status(), 0);
  // Waiting for strace to end makes the log complete before it is read.
  EXPECT_EQ(strace.exit_status(), 0);

  std::ifstream in(log);
  std::set<std::string> seen;
  // A log line starts with a process id, then the call's name and a parenthesis, as in "1234
  // read(0". Lines for signals, exits and resumed calls don't match; a resumed call was already
  // counted at its start.
  std::regex call(R"(^\d+\s+([a-z0-9_]+)\()");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, call)) seen.insert(m[1]);
  }
  std::filesystem::remove(log);
  // An empty or unreadable log would make the loop below pass without checking anything, so two
  // calls that must occur are looked for first.
  EXPECT_TRUE(seen.contains("read") && seen.contains("write"));
  for (const auto& name : seen) EXPECT_TRUE(kAllowed.contains(name)) << name;
}

}  // namespace
}  // namespace vantrel::runner
