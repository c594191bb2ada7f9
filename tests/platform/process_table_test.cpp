#include "platform/process_table.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "collectors/apps.hpp"
#include "platform/system_stats.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_budget.hpp"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::wait_until;

// A name longer than the kernel's 15 bytes.
constexpr char kLongName[] = "vantrel-test-sleeper";

struct PsRow {
  std::uint32_t ppid = 0;
  std::uint32_t uid = 0;
  std::uint64_t rss_kib = 0;
  std::string comm;
};

std::map<std::uint32_t, PsRow> ps_rows() {
  std::map<std::uint32_t, PsRow> rows;
  auto out = testing::run_command("ps -eo pid=,ppid=,uid=,rss=,comm=");
  if (!out) return rows;
  std::istringstream lines(*out);
  std::uint32_t pid = 0;
  PsRow row;
  while (lines >> pid >> row.ppid >> row.uid >> row.rss_kib) {
    std::getline(lines >> std::ws, row.comm);
    rows[pid] = row;
  }
  return rows;
}

const ProcessEntry* find(const ProcessTable& table, pid_t pid) {
  for (const auto& e : table.processes()) {
    if (e.pid == static_cast<std::uint32_t>(pid)) return &e;
  }
  return nullptr;
}

double cpu_seconds(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Somewhere the kernel counts written bytes: not tmpfs.
fs::path disk_folder(const fs::path& temp) {
  struct statfs st {};
  if (::statfs(temp.c_str(), &st) == 0 && st.f_type != TMPFS_MAGIC) return temp;
  return fs::current_path();
}

TEST(ProcTable, AgreesWithPsAndMeasuresCpuAndDisk) {
  testing::TempDir dir;
  auto sleeper_path = dir.path() / kLongName;
  fs::copy_file("/bin/sleep", sleeper_path);
  auto written = disk_folder(dir.path()) / ("vantrel-test-written-" + std::to_string(::getpid()));
  auto sleeper = ChildProcess::start({sleeper_path.string(), "60"});
  auto busy = ChildProcess::start({"sh", "-c", "while :; do :; done"});
  auto writer = ChildProcess::start(
      {"/usr/bin/python3", "-c",
       "import os,sys\nprint('ready',flush=True)\nsys.stdin.readline()\nf=os.open(sys.argv[1],os.O_WRONLY|os.O_CREAT,0o600)\n"
       "os.write(f,bytes(16<<20))\nos.fsync(f)\nprint('done',flush=True)\nsys.stdin.readline()\n",
       written.string()});
  ASSERT_TRUE(sleeper && busy && writer);
  // Started through a launcher that may exec on the way; measure the program itself.
  ASSERT_EQ(writer->read_line(), "ready");

  // The table reads the busy loop's counter somewhere inside each refresh:
  // times and CPU taken on both sides of each bound what it can see, however
  // long a loaded machine keeps a refresh.
  using Clock = std::chrono::steady_clock;
  auto table = proc_process_table();
  auto before_first = Clock::now();
  double busy_before_first = cpu_seconds(busy->pid());
  table->refresh();
  auto start = Clock::now();
  double busy_after_first = cpu_seconds(busy->pid());
  ASSERT_TRUE(writer->write_line("go"));
  ASSERT_EQ(writer->read_line(), "done");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto before_second = Clock::now();
  double busy_before_second = cpu_seconds(busy->pid());
  table->refresh();
  auto after_second = Clock::now();
  double busy_after_second = cpu_seconds(busy->pid());
  double elapsed = std::chrono::duration<double>(after_second - start).count();
  auto ps = ps_rows();
  fs::remove(written);

  auto rows = collectors::process_rows(table->processes(), {}, logical_cpus(), elapsed, ::getuid());
  auto row_of = [&](pid_t pid) -> const collectors::ProcessRow* {
    for (const auto& r : rows) {
      if (r.pid == static_cast<std::uint32_t>(pid)) return &r;
    }
    return nullptr;
  };
  for (const auto* child : {&*sleeper, &*busy, &*writer}) {
    const auto* entry = find(*table, child->pid());
    ASSERT_TRUE(entry) << child->pid();
    ASSERT_TRUE(ps.contains(entry->pid));
    const auto& theirs = ps[entry->pid];
    EXPECT_EQ(entry->parent_pid, theirs.ppid);
    EXPECT_EQ(entry->parent_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(entry->uid, theirs.uid);
    double rss = static_cast<double>(theirs.rss_kib) * 1024;
    EXPECT_NEAR(static_cast<double>(entry->memory_bytes), rss, rss * 0.1) << theirs.comm;
  }

  // ps shows the kernel's 15 bytes; the row has the whole name.
  const auto* sleeping = row_of(sleeper->pid());
  EXPECT_EQ(ps[sleeping->pid].comm, std::string(kLongName).substr(0, 15));
  EXPECT_EQ(sleeping->name, kLongName);
  EXPECT_EQ(sleeping->exe, sleeper_path.string());
  EXPECT_EQ(find(*table, sleeper->pid())->args, (std::vector<std::string>{sleeper_path.string(), "60"}));

  // The busy loop's share of the machine's N CPUs, as far as the shared
  // machine lets it run; the kernel counts in ticks of 10 ms.
  auto seconds = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  constexpr double kTick = 0.01;
  const double per_cpu = 100.0 / logical_cpus();
  const double lowest =
      std::max(0.0, busy_before_second - busy_after_first - 2 * kTick) / seconds(before_first, after_second) * per_cpu;
  const double highest =
      (busy_after_second - busy_before_first + 2 * kTick) / seconds(start, before_second) * per_cpu;
  const auto* spinning = row_of(busy->pid());
  EXPECT_GT(spinning->cpu_percent, 0.0f);
  EXPECT_GE(spinning->cpu_percent, lowest * 0.98);
  EXPECT_LE(spinning->cpu_percent, highest * 1.02);

  const double wrote = static_cast<double>(16 << 20) / elapsed;
  const auto* writing = row_of(writer->pid());
  EXPECT_GE(static_cast<double>(writing->disk_write_bps), wrote * 0.9);
  EXPECT_LE(static_cast<double>(writing->disk_write_bps), wrote * 1.25);
  EXPECT_EQ(row_of(sleeper->pid())->disk_write_bps, 0u);
}

// A launcher script that execs the program it is named after keeps the
// process's name and start: the table still sees the new program.
TEST(ProcTable, AnExecThatKeepsTheNameIsSeen) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "lib");
  const auto program = dir.path() / "lib" / "vt-launcher";
  fs::copy_file("/bin/sleep", program);
  const auto launcher = dir.path() / "vt-launcher";
  std::ofstream(launcher) << "#!/bin/sh\nread go\nexec \"$(dirname \"$0\")/lib/vt-launcher\" 60\n";
  fs::permissions(launcher, fs::perms::owner_all);
  auto child = ChildProcess::start({launcher.string()});
  ASSERT_TRUE(child);
  auto table = proc_process_table();
  auto exe_now = [&] {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(child->pid()) + "/exe", error).string();
  };
  const std::string shell = fs::canonical("/bin/sh").string();
  wait_until([&] { return exe_now() == shell; });
  table->refresh();
  const auto* before = find(*table, child->pid());
  ASSERT_TRUE(before);
  ASSERT_EQ(before->exe, shell);

  ASSERT_TRUE(child->write_line("go"));
  // The kernel points exe at the new program before it lays out the new
  // command line: until then the command line reads empty.
  auto args_now = [&] {
    std::ifstream in("/proc/" + std::to_string(child->pid()) + "/cmdline");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  wait_until([&] { return exe_now() == program.string() && !args_now().empty(); });
  ASSERT_EQ(exe_now(), program.string());
  table->refresh();
  const auto* after = find(*table, child->pid());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->exe, program.string());
  EXPECT_EQ(after->args, (std::vector<std::string>{program.string(), "60"}));
}

// Run from a sealed memory file, as some sandboxes and self-extracting
// programs start: the list names it as its command line does, not "memfd:…".
TEST(ProcTable, AProgramRunFromAMemoryFileIsNamedByItsCommandLine) {
  auto child = ChildProcess::start(
      {"python3", "-c",
       "import os, sys\n"
       "fd = os.memfd_create('vt-sealed', os.MFD_ALLOW_SEALING)\n"
       "os.write(fd, open('/bin/sleep', 'rb').read())\n"
       "sys.stdin.readline()\n"
       "os.execve(fd, ['/opt/tools/vt-memfd-app', '60'], dict(os.environ))\n"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->write_line("go"));
  auto exe_now = [&] {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(child->pid()) + "/exe", error).string();
  };
  wait_until([&] { return exe_now().starts_with("/memfd:"); });
  ASSERT_TRUE(exe_now().starts_with("/memfd:vt-sealed")) << exe_now();
  auto table = proc_process_table();
  table->refresh();
  const auto* row = find(*table, child->pid());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "vt-memfd-app");
  EXPECT_EQ(collectors::app_name_for(row->name, row->exe), "vt-memfd-app");
}

TEST(ProcTable, ProcessesThatComeAndGoDuringAScanAreSkipped) {
  auto table = proc_process_table();
  auto sleeper = ChildProcess::start({"sleep", "60"});
  ASSERT_TRUE(sleeper);
  table->refresh();
  ASSERT_TRUE(find(*table, sleeper->pid()));
  pid_t gone = sleeper->pid();
  sleeper->kill_and_wait();

  // Short-lived processes start and end while the table is read.
  auto churn = ChildProcess::start({"sh", "-c", "while :; do /bin/true; done"});
  ASSERT_TRUE(churn);
  for (int i = 0; i < 20; ++i) {
    table->refresh();
    std::uint32_t last = 0;
    for (const auto& e : table->processes()) {
      EXPECT_GT(e.pid, last);
      last = e.pid;
    }
    EXPECT_FALSE(find(*table, gone));
  }
  EXPECT_TRUE(find(*table, churn->pid()));
  EXPECT_TRUE(find(*table, ::getpid()));
}

// Our descriptors open on a file of /proc/<pid>/, by pid, leaving out the
// listing of our own descriptors that reads them.
std::map<std::uint32_t, int> proc_descriptors() {
  std::map<std::uint32_t, int> held;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    auto target = fs::read_symlink(entry.path(), error).string();
    std::uint32_t pid = 0;
    if (!error && !target.ends_with("/fd") && std::sscanf(target.c_str(), "/proc/%u/", &pid) == 1) ++held[pid];
  }
  return held;
}

// The descriptors the table keeps open come back when a process ends and
// when the table goes.
TEST(ProcTable, KeptDescriptorsComeBackWhenProcessesEnd) {
  constexpr int kSleepers = 16;
  std::vector<ChildProcess> sleepers;
  std::vector<std::uint32_t> pids;
  for (int i = 0; i < kSleepers; ++i) {
    auto child = ChildProcess::start({"sleep", "60"});
    ASSERT_TRUE(child);
    pids.push_back(static_cast<std::uint32_t>(child->pid()));
    sleepers.push_back(std::move(*child));
  }
  auto table = proc_process_table();
  table->refresh();
  auto held = proc_descriptors();
  for (auto pid : pids) {
    ASSERT_TRUE(find(*table, static_cast<pid_t>(pid)));
    // schedstat, stat, statm and io: they are ours.
    EXPECT_EQ(held[pid], 4) << pid;
  }

  for (auto& child : sleepers) child.kill_and_wait();
  table->refresh();
  held = proc_descriptors();
  for (auto pid : pids) {
    EXPECT_FALSE(find(*table, static_cast<pid_t>(pid)));
    EXPECT_EQ(held.count(pid), 0u) << pid;
  }
  EXPECT_FALSE(held.empty());

  table.reset();
  EXPECT_EQ(proc_descriptors(), (std::map<std::uint32_t, int>{}));
}

std::string proc_text(pid_t pid, const char* leaf) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + leaf);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The state letter of /proc/<pid>/stat; none once it is gone.
char proc_state(pid_t pid) {
  auto stat = proc_text(pid, "stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

// Processes started between refreshes are listed, a new thread isn't, and
// ended ones are gone, refresh after refresh.
TEST(ProcTable, NewProcessesAreListedAndNewThreadsAreNot) {
  auto table = proc_process_table();
  table->refresh();
  for (int round = 0; round < 12; ++round) {
    auto child = ChildProcess::start({"sleep", "60"});
    ASSERT_TRUE(child);
    std::atomic<pid_t> tid = 0;
    std::atomic<bool> stop = false;
    std::thread thread([&] {
      tid = ::gettid();
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    table->refresh();
    EXPECT_TRUE(find(*table, child->pid())) << round;
    EXPECT_FALSE(find(*table, tid)) << round;
    EXPECT_TRUE(std::is_sorted(table->processes().begin(), table->processes().end(),
                               [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; }));
    const pid_t ended = child->pid();
    child->kill_and_wait();
    stop = true;
    thread.join();
    table->refresh();
    EXPECT_FALSE(find(*table, ended)) << round;
  }
}

// A process that sleeps through refreshes is still seen as it changes
// without running: when its parent ends it belongs to the reaper, whether
// that parent was already waited for or not.
TEST(ProcTable, ASleepingProcessWhoseParentEndsGoesToTheReaper) {
  for (bool reaped : {false, true}) {
    SCOPED_TRACE(reaped ? "parent waited for" : "parent not yet waited for");
    // Orphans come to this test rather than to the machine's init.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto shell = ChildProcess::start({"sh", "-c", "sleep 60 & echo $!; read x"});
    ASSERT_TRUE(shell);
    auto line = shell->read_line();
    ASSERT_TRUE(line);
    const pid_t sleeper = std::stoi(*line);
    ASSERT_TRUE(wait_until([&] { return proc_text(sleeper, "cmdline") == std::string("sleep\0" "60\0", 9); }));

    auto table = proc_process_table();
    for (int i = 0; i < 3; ++i) {
      table->refresh();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(find(*table, sleeper));
    EXPECT_EQ(find(*table, sleeper)->parent_pid, static_cast<std::uint32_t>(shell->pid()));

    ASSERT_TRUE(shell->write_line("x"));
    if (reaped) {
      EXPECT_TRUE(shell->wait(testing::time_left()));
    } else {
      EXPECT_TRUE(wait_until([&] { return proc_state(shell->pid()) == 'Z'; }));
    }
    table->refresh();
    const auto* entry = find(*table, sleeper);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->parent_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(entry->cpu_percent, 0.0f);

    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    shell->kill_and_wait();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
}

// A pid given out again: the table reads the new process, not what it kept
// of the one that ended.
TEST(ProcTable, APidGivenToANewProcessIsReadAfresh) {
  auto first = ChildProcess::start({"sleep", "60"});
  ASSERT_TRUE(first);
  const pid_t pid = first->pid();
  ASSERT_TRUE(wait_until([&] { return proc_text(pid, "cmdline") == std::string("sleep\0" "60\0", 9); }));
  auto table = proc_process_table();
  for (int i = 0; i < 3; ++i) {
    table->refresh();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(find(*table, pid));
  ASSERT_EQ(find(*table, pid)->args, (std::vector<std::string>{"sleep", "60"}));
  first->kill_and_wait();

  // The same pid again, for a process that sleeps through the next refresh
  // as the first one did.
  pid_t wanted = pid;
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
  args.set_tid_size = 1;
  const long second = ::syscall(SYS_clone3, &args, sizeof args);
  if (second == 0) {
    ::execlp("sleep", "sleep", "61", nullptr);
    ::_exit(127);
  }
  if (second < 0) GTEST_SKIP() << "no pid of our choosing here: " << std::strerror(errno);
  ASSERT_EQ(second, pid);
  EXPECT_TRUE(wait_until([&] { return proc_text(pid, "cmdline") == std::string("sleep\0" "61\0", 9); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  table->refresh();
  const auto* entry = find(*table, pid);
  EXPECT_TRUE(entry);
  if (entry) {
    EXPECT_EQ(entry->args, (std::vector<std::string>{"sleep", "61"}));
    EXPECT_EQ(entry->parent_pid, static_cast<std::uint32_t>(::getpid()));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The figures the scheduler keeps for a process are its main thread's: a
// process whose other thread works while the main one sleeps is measured.
TEST(ProcTable, AWorkingThreadBesideASleepingMainThreadIsMeasured) {
  auto child = ChildProcess::start(
      {"/usr/bin/python3", "-c",
       "import threading, time\n"
       "def spin():\n"
       "    while True: pass\n"
       "threading.Thread(target=spin, daemon=True).start()\n"
       "print('ready', flush=True)\n"
       "time.sleep(60)\n"});
  ASSERT_TRUE(child);
  ASSERT_EQ(child->read_line(), "ready");
  auto table = proc_process_table();
  table->refresh();
  // On a loaded machine one interval may give the spinning thread little of a
  // core; a table that read only the sleeping main thread shows none in any.
  float most = 0;
  EXPECT_TRUE(wait_until([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    table->refresh();
    const auto* entry = find(*table, child->pid());
    most = std::max(most, entry ? entry->cpu_percent : 0.0f);
    return most > 10.0f;
  })) << "the most CPU seen: " << most << " %";
}

// With few descriptors to spare, the table keeps at most half of them open
// and reads every process all the same; the rest stay the program's. Run in
// a child of its own, whose limit can be lowered for good.
TEST(ProcTable, KeptDescriptorsStayWithinHalfTheLimit) {
  constexpr rlim_t kLimit = 64;
  std::vector<ChildProcess> sleepers;
  for (int i = 0; i < 20; ++i) {
    auto child = ChildProcess::start({"sleep", "60"});
    ASSERT_TRUE(child);
    sleepers.push_back(std::move(*child));
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The pipes to the sleepers are the parent's business.
    ::close_range(3, ~0u, 0);
    rlimit limit{kLimit, kLimit};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
    auto table = proc_process_table();
    for (int i = 0; i < 3; ++i) table->refresh();
    int failures = 0;
    for (const auto& sleeper : sleepers) {
      if (!find(*table, sleeper.pid())) failures |= 1;
    }
    int kept = 0;
    for (const auto& [pid, count] : proc_descriptors()) kept += count;
    if (kept > static_cast<int>(kLimit / 2)) failures |= 2;
    std::vector<int> opened;
    for (rlim_t i = 0; i < kLimit / 2 - 8; ++i) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) failures |= 4;
      opened.push_back(fd);
    }
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 1: a process left out, 2: more kept than half, 4: none left to the program.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcTable, AnExecRenamesTheProcess) {
  auto table = proc_process_table();
  // The shell reads a line, then becomes sleep under the same pid.
  auto child = ChildProcess::start({"sh", "-c", "read x; exec sleep 60"});
  ASSERT_TRUE(child);
  table->refresh();
  ASSERT_TRUE(find(*table, child->pid()));
  EXPECT_EQ(find(*table, child->pid())->name, "sh");
  ASSERT_TRUE(child->write_line("go"));
  // A refresh may meet it halfway through the exec, renamed but without its
  // new arguments yet; a later one has them.
  wait_until([&] {
    table->refresh();
    const auto* e = find(*table, child->pid());
    return e->name == "sleep" && !e->args.empty();
  });
  EXPECT_EQ(find(*table, child->pid())->name, "sleep");
  EXPECT_EQ(find(*table, child->pid())->args, (std::vector<std::string>{"sleep", "60"}));
}

TEST(ProcTable, ALongCommandLineComesBackWhole) {
  // Past the first read's 4 KiB, with a cut inside an argument. The shell
  // waits itself (a child of its own would outlive the kill and hold the
  // test's output open).
  std::vector<std::string> argv = {"sh", "-c", "read x", std::string(5000, 'a'), std::string(6000, 'b')};
  auto child = ChildProcess::start(argv);
  ASSERT_TRUE(child);
  auto table = proc_process_table();
  table->refresh();
  // The first refresh may meet the child before or during its exec.
  wait_until([&] {
    table->refresh();
    return !find(*table, child->pid()) || find(*table, child->pid())->args == argv;
  });
  const auto* entry = find(*table, child->pid());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->args, argv);
}

// Each refresh reads the machine's files anew through the descriptors it keeps.
TEST(ProcSystemStats, EveryRefreshReadsTheFilesAgain) {
  testing::TempDir proc;
  fs::create_directories(proc.path() / "net");
  // Written in place, as the kernel's files change: same file, new text.
  const auto write = [&](const fs::path& leaf, const std::string& text) {
    std::ofstream(proc.path() / leaf, std::ios::in | std::ios::out | std::ios::trunc) << text;
  };
  write("stat", "cpu  100 0 100 800 0 0 0 0\ncpu0 1 2 3 4\n");
  write("meminfo", "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 250 kB\nSwapTotal: 400 kB\nSwapFree: 300 kB\n");
  write("net/dev", "Inter-|   Receive\n face |bytes\n  eth0: 10 1 0 0 0 0 0 0 20 2 0 0 0 0 0 0\n");
  auto system = proc_system_stats(proc.path());
  auto interfaces = proc_interface_counters(proc.path());
  auto first = system->refresh();
  EXPECT_EQ(first.memory_total, 1000u * 1024);
  EXPECT_EQ(first.memory_used, 750u * 1024);
  EXPECT_EQ(first.swap_used, 100u * 1024);
  auto counted = interfaces->read();
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].rx_bytes, 10u);

  write("stat", "cpu  300 0 300 1400 0 0 0 0\n" + std::string(100'000, '#') + "\n");
  write("meminfo", "MemTotal: 1000 kB\nMemAvailable: 500 kB\nSwapTotal: 400 kB\nSwapFree: 400 kB\n");
  write("net/dev", "Inter-|   Receive\n face |bytes\n  eth0: 15 1 0 0 0 0 0 0 40 2 0 0 0 0 0 0\n");
  auto second = system->refresh();
  EXPECT_FLOAT_EQ(second.cpu_percent, 40.0f);
  EXPECT_EQ(second.memory_used, 500u * 1024);
  EXPECT_EQ(second.swap_used, 0u);
  counted = interfaces->read();
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].rx_bytes, 15u);
  EXPECT_EQ(counted[0].tx_bytes, 40u);
}

TEST(LoginDefs, FirstPersonUidComesFromTheSystem) { EXPECT_GE(uid_min(), 1u); }

}  // namespace
}  // namespace vantrel::platform
