// The computer's processes as the monitor reads them on every tick.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace vantrel::platform {

// One process after the latest refresh. Texts are the kernel's bytes, which
// need not be UTF-8.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent_pid;
  // The real user id; absent when the process could not be read.
  std::optional<std::uint32_t> uid;
  std::string name;
  std::optional<std::string> exe;
  std::vector<std::string> args;
  std::uint64_t memory_bytes = 0;
  // Share of one logical CPU since the previous refresh, in percent.
  float cpu_percent = 0;
  // Cumulative storage bytes now and at the previous refresh (equal when the
  // process is new or its counters can't be read).
  std::uint64_t read_bytes = 0;
  std::uint64_t written_bytes = 0;
  std::uint64_t previous_read_bytes = 0;
  std::uint64_t previous_written_bytes = 0;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Reads the processes again; a process that ends while it is read is left out.
  virtual void refresh() = 0;
  // The processes of the latest refresh, by pid ascending.
  virtual const std::vector<ProcessEntry>& processes() const = 0;
};

// The table read from /proc. Per tick it reads only what changes (stat, and
// io for the processes of the user running it), and of a process with one
// thread that didn't run since, only the scheduler's count; the name, path,
// arguments and user of a process are read once per process.
std::unique_ptr<ProcessTable> proc_process_table();

// One process as a refresh would list it, read now without its counters;
// none when it isn't running.
std::optional<ProcessEntry> read_process_entry(std::uint32_t pid);

// One file for good: a path can be given another file, its device and inode can't.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// What the kernel says of one process now, for decisions about ending it.
struct ProcessFacts {
  std::uint32_t pid = 0;
  // The whole name, as the table lists it.
  std::string name;
  std::optional<std::string> exe;
  // The real user id; absent when it could not be read.
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> parent_pid;
  // Clock ticks after boot: a pid used again by a later process differs here.
  std::uint64_t start_ticks = 0;
  // Flagged so by the kernel, or started by its thread starter (pid 2).
  bool kernel_thread = false;
  // Ended, not yet waited for by its parent.
  bool zombie = false;
  // The cgroup v2 path ("/system.slice/cups.service"); absent without one.
  std::optional<std::string> cgroup;
  // The program file it runs (also once replaced on disk); absent when that
  // can't be read (another user's).
  std::optional<FileId> exe_file = std::nullopt;
};
// None when it isn't running (or can't be seen).
std::optional<ProcessFacts> read_process_facts(std::uint32_t pid);

// The program a process runs, without the " (deleted)" the kernel adds once
// the file was replaced; none when that can't be read (another user's).
std::optional<std::string> process_exe(std::uint32_t pid);

// The pids under /proc, ascending.
std::vector<std::uint32_t> list_pids();

// Every socket descriptor of the processes whose descriptors we may look
// into (another user's are closed to us), pids ascending: `visit` gets the
// pid and the socket's inode, and the walk stops once it answers false.
void visit_socket_descriptors(const std::function<bool(std::uint32_t pid, std::uint32_t inode)>& visit);
// The inodes of `pid`'s socket descriptors; none when they are closed to us.
std::unordered_set<std::uint32_t> socket_inodes_of(std::uint32_t pid);

// When the computer started, in seconds since 1970 (/proc/stat's btime); 0
// when it can't be read.
std::uint64_t boot_time_secs();
// The kernel's clock ticks per second, which start times count in.
std::uint64_t clock_ticks_per_second();

// Online logical CPUs, at least 1.
unsigned logical_cpus();

// The first user id of people's accounts: UID_MIN of /etc/login.defs, else 1000.
std::uint32_t uid_min();

}  // namespace vantrel::platform
