#include "platform/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string_view>

#include "base/files.hpp"
#include "base/text.hpp"

namespace vantrel::platform {
namespace {

// The kernel keeps 15 bytes of a process name.
constexpr std::size_t kCommMax = 15;
constexpr std::string_view kDeletedSuffix = " (deleted)";
// What the kernel names a program run from a sealed memory file (fexecve of a memfd).
constexpr std::string_view kMemoryFile = "memfd:";
// Four kept files per process for two thousand processes, in half of these.
constexpr rlim_t kWantedFds = 16384;
// The kernel's thread starter: every kernel thread is its child (kthreadd
// itself carries the kernel-thread flag).
constexpr std::uint32_t kKernelThreadsPid = 2;
// PF_KTHREAD among the flags of /proc/<pid>/stat.
constexpr std::uint64_t kKernelThreadFlag = 0x00200000;
// At most this many pids given out since the last refresh are looked up one
// by one; more, and /proc is listed, which costs as much as several dozen
// lookups.
constexpr std::uint32_t kLookUpAtMost = 32;
// /proc is listed whole at least once in this many refreshes.
constexpr std::uint64_t kListEvery = 10;
// An idle process's memory and storage counters are read once in this many refreshes.
constexpr std::uint64_t kIdleRereadEvery = 10;

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads from the start of `fd` into `buffer`; false when the process is gone.
// The buffer keeps its room between reads and isn't cleared first: a tick
// reads over a thousand small files through it.
bool read_whole(int fd, std::string& buffer) {
  std::size_t used = 0;
  std::size_t room = std::max<std::size_t>(buffer.capacity(), 4096);
  bool failed = false;
  bool full = false;
  do {
    buffer.resize_and_overwrite(room, [&](char* data, std::size_t size) {
      for (;;) {
        ssize_t n = ::pread(fd, data + used, size - used, static_cast<off_t>(used));
        if (n < 0) {
          if (errno == EINTR) continue;
          failed = true;
          return used;
        }
        used += static_cast<std::size_t>(n);
        // The kernel hands over the whole text when it fits: a short read is the end.
        full = used == size;
        return used;
      }
    });
    room *= 2;
  } while (full && !failed);
  return !failed;
}

// The pids listed in the /proc directory `dir`, read from its start, ascending.
void read_pids(int dir, std::vector<std::uint32_t>& pids) {
  pids.clear();
  if (::lseek(dir, 0, SEEK_SET) != 0) return;
  alignas(dirent64) char buffer[32768];
  for (;;) {
    ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      if (auto pid = parse_number<std::uint32_t>(entry->d_name)) pids.push_back(*pid);
    }
  }
  // The kernel lists them in order already; this only guards the merge below.
  if (!std::is_sorted(pids.begin(), pids.end())) std::sort(pids.begin(), pids.end());
}

// The last field of /proc/loadavg: the pid the kernel gave out last.
std::optional<std::uint32_t> last_given_pid(std::string_view loadavg) {
  while (!loadavg.empty() && (loadavg.back() == '\n' || loadavg.back() == ' ')) loadavg.remove_suffix(1);
  const auto space = loadavg.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return parse_number<std::uint32_t>(loadavg.substr(space + 1));
}

std::optional<std::string> read_proc_file(int proc_dir, std::uint32_t pid, const char* leaf) {
  char path[32];
  std::snprintf(path, sizeof path, "%u/%s", pid, leaf);
  UniqueFd fd(::openat(proc_dir, path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  if (!read_whole(fd.get(), text)) return std::nullopt;
  return text;
}

// The fields of /proc/<pid>/stat the monitor uses.
struct StatFields {
  // At most 15 bytes: no allocation.
  std::string comm;
  std::uint32_t parent = 0;
  std::uint64_t cpu_ticks = 0;
  std::uint64_t start_ticks = 0;
  std::uint64_t rss_pages = 0;
  // Where its program's code and its arguments lie: both move with each exec,
  // also one that keeps the name (a launcher script exec'ing the program it is
  // named after). Zero where the kernel doesn't show them to us.
  std::uint64_t start_code = 0;
  std::uint64_t arg_start = 0;
  std::uint64_t threads = 0;
  bool kernel_thread = false;
  bool running = false;
  bool zombie = false;
};

std::optional<StatFields> parse_stat(std::string_view text) {
  // The name may itself hold ")" and spaces: it ends at the last ")".
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  StatFields out;
  out.comm = text.substr(open + 1, close - open - 1);
  // Fields after the name, counted from the state (field 3 of the manual).
  std::string_view rest = text.substr(close + 1);
  std::uint64_t utime = 0;
  int index = -1;
  std::size_t pos = 0;
  while (pos < rest.size() && index < 45) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    std::size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view field = rest.substr(pos, end - pos);
    pos = end;
    ++index;
    std::optional<std::uint64_t> number;
    if (index == 0) {
      out.zombie = field == "Z";
      out.running = field == "R";
    }
    switch (index) {
      case 1:  // ppid
      case 6:  // flags
      case 11:  // utime
      case 12:  // stime
      case 17:  // num_threads
      case 19:  // starttime
      case 21:  // rss
        number = parse_number<std::uint64_t>(field);
        if (!number) return std::nullopt;
        break;
      case 23:  // startcode
      case 45:  // arg_start
        number = parse_number<std::uint64_t>(field);
        if (!number) continue;
        break;
      default:
        continue;
    }
    if (index == 1) out.parent = static_cast<std::uint32_t>(*number);
    if (index == 6) out.kernel_thread = (*number & kKernelThreadFlag) != 0;
    if (index == 11) utime = *number;
    if (index == 12) out.cpu_ticks = utime + *number;
    if (index == 17) out.threads = *number;
    if (index == 19) out.start_ticks = *number;
    if (index == 21) out.rss_pages = *number;
    if (index == 23) out.start_code = *number;
    if (index == 45) out.arg_start = *number;
  }
  if (index < 21) return std::nullopt;
  return out;
}

// The second field of statm.
std::optional<std::uint64_t> resident_pages(std::string_view statm) {
  auto start = statm.find(' ');
  if (start == std::string_view::npos) return std::nullopt;
  auto end = statm.find(' ', start + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return parse_number<std::uint64_t>(statm.substr(start + 1, end - start - 1));
}

// The first number after `key` ("\nUid:") in /proc/<pid>/status.
std::optional<std::uint32_t> status_number(std::string_view status, std::string_view key) {
  auto at = status.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = status.substr(at + key.size());
  auto start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  auto end = rest.find_first_of(" \t\n", start);
  return parse_number<std::uint32_t>(rest.substr(start, end - start));
}

std::optional<std::uint32_t> parse_real_uid(std::string_view status) { return status_number(status, "\nUid:"); }

std::uint64_t io_counter(std::string_view io, std::string_view key) {
  auto at = io.find(key);
  if (at == std::string_view::npos || (at != 0 && io[at - 1] != '\n')) return 0;
  auto rest = io.substr(at + key.size());
  auto end = rest.find('\n');
  return parse_number<std::uint64_t>(rest.substr(0, end)).value_or(0);
}

std::vector<std::string> split_arguments(std::string_view cmdline) {
  std::vector<std::string> args;
  while (!cmdline.empty()) {
    auto end = cmdline.find('\0');
    args.emplace_back(cmdline.substr(0, end));
    if (end == std::string_view::npos) break;
    cmdline.remove_prefix(end + 1);
  }
  return args;
}

std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The kernel cuts a process name to 15 bytes; the program's own file name
// gives it back whole when it is what was cut. A program run from a sealed
// memory file has no file of its own: both name the memory file
// ("memfd:<name>"), and its command line names the program.
std::string whole_name(std::string_view comm, const std::optional<std::string>& exe,
                       const std::vector<std::string>& args) {
  if (exe && base_name(*exe).starts_with(kMemoryFile) && !args.empty() && !base_name(args.front()).empty()) {
    return std::string(base_name(args.front()));
  }
  if (comm.size() == kCommMax) {
    for (std::string_view candidate : {exe ? base_name(*exe) : std::string_view(),
                                       args.empty() ? std::string_view() : base_name(args.front())}) {
      if (candidate.size() > kCommMax && candidate.starts_with(comm)) return std::string(candidate);
    }
  }
  return std::string(comm);
}

std::optional<std::string> read_exe(int proc_dir, std::uint32_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "%u/exe", pid);
  // Read on the stack: the entry keeps the path for the process's life, and a
  // string sized for the longest path would keep 4 KiB for every process.
  char link[4096];
  ssize_t n = ::readlinkat(proc_dir, path, link, sizeof link);
  if (n <= 0) return std::nullopt;
  std::string target(link, static_cast<std::size_t>(n));
  // A program replaced on disk (an upgrade) still names the path it ran from.
  if (target.ends_with(kDeletedSuffix)) target.resize(target.size() - kDeletedSuffix.size());
  return target;
}

// What is read once per process; false when it has gone.
bool read_identity(int proc_dir, std::uint32_t pid, std::string_view comm, ProcessEntry& e) {
  auto status = read_proc_file(proc_dir, pid, "status");
  if (!status) return false;
  e.pid = pid;
  e.uid = parse_real_uid(*status);
  e.exe = read_exe(proc_dir, pid);
  if (auto cmdline = read_proc_file(proc_dir, pid, "cmdline")) e.args = split_arguments(*cmdline);
  e.name = whole_name(comm, e.exe, e.args);
  return true;
}

// What is kept of one process between refreshes, beside its entry.
struct Tracked {
  std::string comm;
  std::uint64_t start_ticks = 0;
  std::uint64_t start_code = 0;
  std::uint64_t arg_start = 0;
  std::uint64_t cpu_ticks = 0;
  std::uint64_t rss_pages = 0;
  // The scheduler's run time and run count of its main thread, read just
  // before its stat.
  std::uint64_t run_ns = 0;
  std::uint64_t runs = 0;
  bool single_thread = false;
  // On a CPU when last read: its run time may be counted late, with no
  // switch to count.
  bool running = false;
  bool zombie = false;
  // It has its arguments, or is a kernel thread and never will.
  bool settled = false;
  // Kept open while the budget allows, so a tick costs one read per file.
  UniqueFd schedstat_fd;
  UniqueFd stat_fd;
  UniqueFd statm_fd;
  UniqueFd io_fd;
};

// The run time and run count of /proc/<pid>/schedstat; none where the kernel
// keeps no such figures (it then shows zeros).
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_schedstat(std::string_view text) {
  const auto first = text.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto end = text.find('\n', second + 1);
  if (end == std::string_view::npos) end = text.size();
  auto run_ns = parse_number<std::uint64_t>(text.substr(0, first));
  auto runs = parse_number<std::uint64_t>(text.substr(second + 1, end - second - 1));
  if (!run_ns || !runs || *runs == 0) return std::nullopt;
  return std::pair{*run_ns, *runs};
}

class ProcTable final : public ProcessTable {
 public:
  ProcTable()
      : proc_dir_(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        own_uid_(::getuid()),
        ticks_per_second_(static_cast<double>(std::max(1L, ::sysconf(_SC_CLK_TCK)))),
        page_size_(static_cast<std::uint64_t>(std::max(1L, ::sysconf(_SC_PAGESIZE)))) {
    rlimit limit{};
    // Desktop sessions start programs at 1,024 descriptors with a far higher hard
    // limit; at 1,024 only a third of a busy desktop's processes keep theirs open.
    // Nothing here waits with select(), so raising the soft limit is safe.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kWantedFds && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kWantedFds);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Half the descriptors the process may open, so the rest of the program keeps its share.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      fd_budget_ = static_cast<std::size_t>(limit.rlim_cur / 2);
    }
  }

  void refresh() override {
    ++refreshes_;
    auto now = std::chrono::steady_clock::now();
    double elapsed = last_refresh_ ? std::chrono::duration<double>(now - *last_refresh_).count() : 0.0;
    last_refresh_ = now;

    // Every new process takes a new pid, and the kernel names the last one it
    // gave out. While that stays, listing /proc again would only leave out
    // processes that ended, whose reads fail and drop them all the same.
    // Until it wraps around, it gives them out in order: a few new ones are
    // looked up one by one. A pid can also be asked for (a restored
    // process's), so the list is taken whole now and then all the same.
    std::optional<std::uint32_t> last_pid;
    if (loadavg_fd_.valid() && read_whole(loadavg_fd_.get(), loadavg_)) last_pid = last_given_pid(loadavg_);
    const bool due = refreshes_ % kListEvery == 0;
    if (!last_pid || !last_pid_ || !listed_ || due) {
      read_pids(proc_dir_.get(), pids_);
      listed_ = true;
    } else if (*last_pid > *last_pid_ && *last_pid - *last_pid_ <= kLookUpAtMost) {
      for (std::uint32_t pid = *last_pid_ + 1; pid <= *last_pid; ++pid) add_if_process(pid);
    } else if (*last_pid != *last_pid_) {
      read_pids(proc_dir_.get(), pids_);
    }
    last_pid_ = last_pid;
    // Entries move from the old lists to the new ones; only what changed is read.
    auto old_entries = std::move(entries_);
    auto old_tracked = std::move(tracked_);
    known_.assign(pids_.size(), kNew);
    for (std::size_t i = 0, old = 0; i < pids_.size(); ++i) {
      while (old < old_entries.size() && old_entries[old].pid < pids_[i]) ++old;
      if (old < old_entries.size() && old_entries[old].pid == pids_[i]) known_[i] = old++;
    }
    std::vector<ProcessEntry> entries(pids_.size());
    std::vector<Tracked> tracked(pids_.size());
    read_.assign(pids_.size(), kGone);
    // First every process that ran since the last refresh, or is new, is read
    // whole; one that didn't run keeps what was read of it, once its parent
    // is known to be the same (a parent that ends hands its children on
    // without them running).
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      Tracked* known = known_[i] == kNew ? nullptr : &old_tracked[known_[i]];
      if (known && stayed_still(*known, tracked[i])) {
        read_[i] = kStill;
        tracked[i].zombie = known->zombie;
        continue;
      }
      read_[i] = read_process(pids_[i], known ? &old_entries[known_[i]] : nullptr, known, elapsed, entries[i],
                              tracked[i], buffer_);
    }
    // A parent that is the same process as at the last refresh, and hasn't
    // ended, has handed on none of its children.
    auto parent_steady = [&](std::optional<std::uint32_t> parent) {
      if (!parent) return false;
      auto at = std::lower_bound(pids_.begin(), pids_.end(), *parent);
      if (at == pids_.end() || *at != *parent) return false;
      const auto j = static_cast<std::size_t>(at - pids_.begin());
      return read_[j] == kSteady || (read_[j] == kStill && !tracked[j].zombie);
    };
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      if (read_[i] != kStill) continue;
      ProcessEntry& known_entry = old_entries[known_[i]];
      Tracked& known = old_tracked[known_[i]];
      if (parent_steady(known_entry.parent_pid)) {
        read_[i] = keep_still(pids_[i], known_entry, known, entries[i], tracked[i], buffer_);
      } else {
        read_[i] = read_process(pids_[i], &known_entry, &known, elapsed, entries[i], tracked[i], buffer_);
      }
    }
    // Processes that ended give back their descriptors.
    for (auto& t : old_tracked) release(t);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      if (read_[i] == kGone) {
        release(tracked[i]);
        continue;
      }
      if (kept != i) {
        entries[kept] = std::move(entries[i]);
        tracked[kept] = std::move(tracked[i]);
        pids_[kept] = pids_[i];
      }
      ++kept;
    }
    // An ended process's pid is given out again only as a new one.
    pids_.resize(kept);
    entries.resize(kept);
    tracked.resize(kept);
    entries_ = std::move(entries);
    tracked_ = std::move(tracked);
  }

  const std::vector<ProcessEntry>& processes() const override { return entries_; }

 private:
  static constexpr std::size_t kNew = SIZE_MAX;
  // What the first pass of a refresh found of each listed process.
  enum Read : unsigned char {
    kGone,
    // Read whole, the same process as at the last refresh, running on.
    kSteady,
    // Read whole: new, changed, or ended but not yet waited for.
    kChanged,
    // Its one thread didn't run since the last refresh.
    kStill,
  };

  // Puts `pid` into the list when it names a running process, not a thread.
  void add_if_process(std::uint32_t pid) {
    auto status = read_proc_file(proc_dir_.get(), pid, "status");
    // A thread's own id opens there too.
    if (!status || status_number(*status, "\nTgid:") != pid) return;
    auto at = std::lower_bound(pids_.begin(), pids_.end(), pid);
    if (at == pids_.end() || *at != pid) pids_.insert(at, pid);
  }

  void release(Tracked& t) {
    for (auto* fd : {&t.schedstat_fd, &t.stat_fd, &t.statm_fd, &t.io_fd}) {
      if (fd->valid()) kept_fds_ -= 1;
      fd->reset();
    }
  }

  // Reads through the kept descriptor, or opens the file for this read alone.
  bool read_counter_file(UniqueFd& kept, std::uint32_t pid, const char* leaf, std::string& out) {
    if (kept.valid()) {
      // A descriptor stays with the process it was opened on: once that one
      // ended, reads fail, even when its pid belongs to a new process by now.
      if (read_whole(kept.get(), out)) return true;
      kept.reset();
      kept_fds_ -= 1;
    }
    char path[32];
    std::snprintf(path, sizeof path, "%u/%s", pid, leaf);
    UniqueFd fd(::openat(proc_dir_.get(), path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || !read_whole(fd.get(), out)) return false;
    if (kept_fds_ < fd_budget_) {
      kept = std::move(fd);
      kept_fds_ += 1;
    }
    return true;
  }

  // Whether the process known at this pid, alone in it, didn't run since it
  // was last read whole: then none of what stat shows of it moved but its
  // parent. Its kept descriptors move to `t` either way.
  bool stayed_still(Tracked& known, Tracked& t) {
    t.schedstat_fd = std::move(known.schedstat_fd);
    t.stat_fd = std::move(known.stat_fd);
    t.statm_fd = std::move(known.statm_fd);
    t.io_fd = std::move(known.io_fd);
    // The scheduler's figures are the main thread's alone; another thread
    // may run while it waits.
    if (!known.single_thread || known.running || !t.schedstat_fd.valid()) return false;
    if (!read_whole(t.schedstat_fd.get(), buffer_)) return false;
    auto now = parse_schedstat(buffer_);
    return now && now->first == known.run_ns && now->second == known.runs;
  }

  // A process that didn't run keeps its entry; only its memory and storage
  // counters are read again, every few refreshes as for any idle process.
  Read keep_still(std::uint32_t pid, ProcessEntry& known_entry, Tracked& known, ProcessEntry& e, Tracked& t,
                  std::string& buffer) {
    e = std::move(known_entry);
    e.cpu_percent = 0.0f;
    t.comm = std::move(known.comm);
    t.start_ticks = known.start_ticks;
    t.start_code = known.start_code;
    t.arg_start = known.arg_start;
    t.cpu_ticks = known.cpu_ticks;
    t.rss_pages = known.rss_pages;
    t.run_ns = known.run_ns;
    t.runs = known.runs;
    t.single_thread = true;
    t.zombie = known.zombie;
    t.settled = known.settled;
    if (!read_usage(pid, e, t, true, true, buffer)) {
      release(t);
      return kGone;
    }
    return t.zombie ? kChanged : kSteady;
  }

  // Memory and storage counters; an idle process's only every few refreshes,
  // staggered by pid. False when the process ended.
  bool read_usage(std::uint32_t pid, ProcessEntry& e, Tracked& t, bool same, bool idle, std::string& buffer) {
    // A process that didn't run since the last refresh issued no reads or
    // writes and rarely changed size. Bytes it moved in between are counted
    // at the next read, not lost.
    if (same && idle && (refreshes_ + pid) % kIdleRereadEvery != 0) {
      e.previous_read_bytes = e.read_bytes;
      e.previous_written_bytes = e.written_bytes;
      return true;
    }
    // stat's resident size is the kernel's quick estimate, off by hundreds of
    // KiB on small processes; statm sums it exactly, as ps shows it.
    if (!read_counter_file(t.statm_fd, pid, "statm", buffer)) return false;
    e.memory_bytes = resident_pages(buffer).value_or(t.rss_pages) * page_size_;

    // Other users' counters are closed to us; theirs stay at zero.
    std::uint64_t read = 0;
    std::uint64_t written = 0;
    if (e.uid == own_uid_ && read_counter_file(t.io_fd, pid, "io", buffer)) {
      read = io_counter(buffer, "read_bytes: ");
      written = io_counter(buffer, "write_bytes: ");
    }
    e.previous_read_bytes = same ? e.read_bytes : read;
    e.previous_written_bytes = same ? e.written_bytes : written;
    e.read_bytes = read;
    e.written_bytes = written;
    return true;
  }

  // Reads the process whole: kGone when it ended while it was read.
  Read read_process(std::uint32_t pid, ProcessEntry* known_entry, Tracked* known, double elapsed, ProcessEntry& e,
                    Tracked& t, std::string& buffer) {
    // The descriptors moved with the process; release() must not count them twice.
    auto drop = [&] {
      release(t);
      return kGone;
    };
    // The scheduler's figures first: whatever runs after them shows at the next refresh.
    // Past the descriptor budget they would only be opened again next time.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> ran;
    if ((t.schedstat_fd.valid() || kept_fds_ < fd_budget_) &&
        read_counter_file(t.schedstat_fd, pid, "schedstat", buffer)) {
      ran = parse_schedstat(buffer);
    }
    if (!read_counter_file(t.stat_fd, pid, "stat", buffer)) return drop();
    auto stat = parse_stat(buffer);
    if (!stat) return drop();

    // The same process running the same program as before: same start, the
    // same name (an exec renames it) and the same places of code and arguments.
    bool same = known && known->start_ticks == stat->start_ticks && known->comm == stat->comm &&
                known->start_code == stat->start_code && known->arg_start == stat->arg_start;
    if (same) {
      e = std::move(*known_entry);
      t.comm = std::move(known->comm);
      e.cpu_percent =
          elapsed > 0 ? static_cast<float>(static_cast<double>(stat->cpu_ticks - std::min(stat->cpu_ticks,
                                                                                           known->cpu_ticks)) /
                                           ticks_per_second_ / elapsed * 100.0)
                      : 0.0f;
      // An exec renames a process before its new arguments are in place: read
      // again until they are.
      if (!known->settled && !read_identity(proc_dir_.get(), pid, t.comm, e)) return drop();
    } else {
      if (t.io_fd.valid()) {
        t.io_fd.reset();
        kept_fds_ -= 1;
      }
      if (!read_identity(proc_dir_.get(), pid, stat->comm, e)) return drop();
      t.comm = stat->comm;
      e.cpu_percent = 0.0f;
    }
    t.settled = !e.args.empty() || stat->kernel_thread;
    t.start_ticks = stat->start_ticks;
    t.start_code = stat->start_code;
    t.arg_start = stat->arg_start;
    t.cpu_ticks = stat->cpu_ticks;
    t.rss_pages = stat->rss_pages;
    t.single_thread = ran && stat->threads == 1;
    if (ran) {
      t.run_ns = ran->first;
      t.runs = ran->second;
    }
    t.running = stat->running;
    t.zombie = stat->zombie;
    e.parent_pid = stat->parent == 0 ? std::nullopt : std::optional<std::uint32_t>(stat->parent);
    const bool idle = same && stat->cpu_ticks == known->cpu_ticks;
    if (!read_usage(pid, e, t, same, idle, buffer)) return drop();
    return same && !stat->zombie ? kSteady : kChanged;
  }

  UniqueFd proc_dir_;
  UniqueFd loadavg_fd_{::openat(proc_dir_.get(), "loadavg", O_RDONLY | O_CLOEXEC)};
  std::string loadavg_;
  std::optional<std::uint32_t> last_pid_;
  bool listed_ = false;
  std::uint32_t own_uid_;
  double ticks_per_second_;
  std::uint64_t page_size_;
  std::size_t fd_budget_ = 0;
  std::size_t kept_fds_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_refresh_;
  std::uint64_t refreshes_ = 0;
  // By pid ascending; tracked_[i] belongs to entries_[i].
  std::vector<Tracked> tracked_;
  std::vector<ProcessEntry> entries_;
  // Scratch of refresh(), kept for their room: the listed pids, each one's
  // place in the previous lists, and what its first read found.
  std::vector<std::uint32_t> pids_;
  std::vector<std::size_t> known_;
  std::vector<Read> read_;
  // A tick reads hundreds of small files through it.
  std::string buffer_;
};

}  // namespace

std::vector<std::uint32_t> list_pids() {
  std::vector<std::uint32_t> pids;
  UniqueFd proc_dir(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc_dir.valid()) read_pids(proc_dir.get(), pids);
  return pids;
}

namespace {

// One process's socket descriptors, until `visit` answers false; false then.
bool visit_sockets_of(std::uint32_t pid, const std::function<bool(std::uint32_t inode)>& visit) {
  constexpr std::string_view kPrefix = "socket:[";
  char path[32];
  char link[64];
  std::snprintf(path, sizeof path, "/proc/%u/fd", pid);
  UniqueFd dir_fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return true;
  DIR* dir = ::fdopendir(dir_fd.get());
  if (!dir) return true;
  dir_fd.release();
  bool go_on = true;
  while (go_on) {
    const dirent* e = ::readdir(dir);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, link, sizeof link);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) continue;
    std::string_view target(link, static_cast<std::size_t>(n));
    if (!target.starts_with(kPrefix) || !target.ends_with(']')) continue;
    auto inode = parse_number<std::uint32_t>(target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1));
    if (inode) go_on = visit(*inode);
  }
  ::closedir(dir);
  return go_on;
}

}  // namespace

void visit_socket_descriptors(const std::function<bool(std::uint32_t pid, std::uint32_t inode)>& visit) {
  for (std::uint32_t pid : list_pids()) {
    if (!visit_sockets_of(pid, [&](std::uint32_t inode) { return visit(pid, inode); })) return;
  }
}

std::unordered_set<std::uint32_t> socket_inodes_of(std::uint32_t pid) {
  std::unordered_set<std::uint32_t> out;
  visit_sockets_of(pid, [&](std::uint32_t inode) {
    out.insert(inode);
    return true;
  });
  return out;
}

std::optional<ProcessEntry> read_process_entry(std::uint32_t pid) {
  UniqueFd proc_dir(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_dir.valid()) return std::nullopt;
  auto stat_text = read_proc_file(proc_dir.get(), pid, "stat");
  if (!stat_text) return std::nullopt;
  auto stat = parse_stat(*stat_text);
  ProcessEntry e;
  if (!stat || !read_identity(proc_dir.get(), pid, stat->comm, e)) return std::nullopt;
  if (stat->parent != 0) e.parent_pid = stat->parent;
  return e;
}

std::optional<ProcessFacts> read_process_facts(std::uint32_t pid) {
  UniqueFd proc_dir(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_dir.valid()) return std::nullopt;
  auto stat_text = read_proc_file(proc_dir.get(), pid, "stat");
  if (!stat_text) return std::nullopt;
  auto stat = parse_stat(*stat_text);
  ProcessEntry e;
  if (!stat || !read_identity(proc_dir.get(), pid, stat->comm, e)) return std::nullopt;
  ProcessFacts facts;
  facts.pid = pid;
  facts.name = std::move(e.name);
  facts.exe = std::move(e.exe);
  facts.uid = e.uid;
  if (stat->parent != 0) facts.parent_pid = stat->parent;
  facts.start_ticks = stat->start_ticks;
  facts.kernel_thread = stat->kernel_thread || stat->parent == kKernelThreadsPid;
  facts.zombie = stat->zombie;
  if (auto cgroups = read_proc_file(proc_dir.get(), pid, "cgroup")) {
    // The unified hierarchy's line reads "0::<path>"; on a hybrid layout it is
    // "/" and systemd's own hierarchy holds the unit.
    std::optional<std::string> named;
    for (auto line : lines_of(*cgroups)) {
      if (line.starts_with("0::")) facts.cgroup = std::string(line.substr(3));
      auto colon = line.find(':');
      if (colon != std::string_view::npos && line.substr(colon + 1).starts_with("name=systemd:")) {
        named = std::string(line.substr(colon + 1 + 13));
      }
    }
    if (named && (!facts.cgroup || *facts.cgroup == "/")) facts.cgroup = std::move(named);
  }
  char exe_link[32];
  std::snprintf(exe_link, sizeof exe_link, "%u/exe", pid);
  // The link leads to the file itself, whatever became of its name.
  struct stat program{};
  if (::fstatat(proc_dir.get(), exe_link, &program, 0) == 0) {
    facts.exe_file = FileId{static_cast<std::uint64_t>(program.st_dev), static_cast<std::uint64_t>(program.st_ino)};
  }
  return facts;
}

std::optional<std::string> process_exe(std::uint32_t pid) {
  UniqueFd proc_dir(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_dir.valid()) return std::nullopt;
  return read_exe(proc_dir.get(), pid);
}

std::unique_ptr<ProcessTable> proc_process_table() { return std::make_unique<ProcTable>(); }

std::uint64_t boot_time_secs() {
  UniqueFd fd(::open("/proc/stat", O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd.valid() || !read_whole(fd.get(), text)) return 0;
  for (auto line : lines_of(text)) {
    if (!line.starts_with("btime ")) continue;
    return parse_number<std::uint64_t>(line.substr(6)).value_or(0);
  }
  return 0;
}

std::uint64_t clock_ticks_per_second() { return static_cast<std::uint64_t>(std::max(1L, ::sysconf(_SC_CLK_TCK))); }

unsigned logical_cpus() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1u : static_cast<unsigned>(n);
}

std::uint32_t uid_min() {
  static const std::uint32_t value = [] {
    std::ifstream in("/etc/login.defs");
    std::string line;
    while (std::getline(in, line)) {
      std::string_view text(line);
      if (!text.starts_with("UID_MIN")) continue;
      text.remove_prefix(7);
      if (text.empty() || (text.front() != ' ' && text.front() != '\t')) continue;
      auto start = text.find_first_not_of(" \t");
      if (start == std::string_view::npos) continue;
      auto end = text.find_first_of(" \t#", start);
      if (auto n = parse_number<std::uint32_t>(text.substr(start, end - start))) return *n;
    }
    return std::uint32_t{1000};
  }();
  return value;
}

}  // namespace vantrel::platform
