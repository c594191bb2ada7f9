/*
 * Reads CPU, memory and network counters from proc files on demand. Each file is held by a
 * KeptStatsFile that reuses its descriptor and buffer between reads, and small parsers walk its
 * text through string views without copying it. CPU use is a difference between two refreshes, so
 * ProcSystemStats remembers the last totals and its first result reports 0 percent. Input that
 * can't be read ends up as zeros or left-out rows, not as an error. Nothing here locks, so one
 * object must not be used from two threads at once.
 */
#include "platform/system_stats.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/files.hpp"

namespace vantrel::platform {
namespace {

// Takes one number off the front of `text`, leaving the view just behind its last digit so that
// calls can be chained. None when no digit follows the blanks or the number doesn't fit 64 bits.
std::optional<std::uint64_t> read_u64(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// Both files are a few kilobytes; /proc/net/dev grows with the interfaces.
constexpr std::size_t kMostStatsBytes = 1 << 20;

// A /proc file read every tick through one descriptor kept open: the kernel
// writes the text anew on each read from the start, and a tick saves an open
// and a close per file. Empty when it can't be read.
class KeptStatsFile {
 public:
  explicit KeptStatsFile(std::filesystem::path path) : path_(std::move(path)) {}

  // The returned string is this object's own buffer: the next read overwrites it, and views into
  // it end then.
  const std::string& read() {
    text_.clear();
    // Opened on the first read, and tried again on later ones after a failed open or read.
    if (!fd_.valid()) fd_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_.valid()) return text_;
    // One read for the whole text: the kernel writes it out at once.
    std::size_t used = 0;
    text_.resize(64 * 1024);
    for (;;) {
      // pread takes its offset from `used`, so each call of this method starts at the beginning of
      // the file without a seek.
      const ssize_t n = ::pread(fd_.get(), text_.data() + used, text_.size() - used, static_cast<off_t>(used));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        fd_.reset();
        // A text that broke off half way is dropped whole, so the parsers don't see part of a file
        // as if it were complete.
        used = 0;
        break;
      }
      used += static_cast<std::size_t>(n);
      // A read that leaves room in the buffer is taken as the end. A full buffer doubles, from 64
      // KiB up to 1 MiB; one that fills even that gives an empty text.
      if (used < text_.size()) break;
      if (text_.size() >= kMostStatsBytes) {
        used = 0;
        break;
      }
      text_.resize(text_.size() * 2);
    }
    text_.resize(used);
    return text_;
  }

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
  std::string text_;
};

// The value in kB of one /proc/meminfo key, in bytes.
std::optional<std::uint64_t> meminfo_bytes(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    auto line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // The colon must follow the key directly, so a longer key with the same beginning doesn't
    // match. "MemTotal: 16384 kB" gives 16384 * 1024 = 16777216.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      line.remove_prefix(key.size() + 1);
      auto kib = read_u64(line);
      if (!kib) return std::nullopt;
      return *kib * 1024;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

class ProcSystemStats final : public SystemStats {
 public:
  explicit ProcSystemStats(const std::filesystem::path& proc) : stat_file_(proc / "stat"), meminfo_file_(proc / "meminfo") {}

  CpuMemory refresh() override {
    CpuMemory out;
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    out.logical_cores = cpus < 1 ? 1u : static_cast<unsigned>(cpus);
    // "cpu  user nice system idle iowait irq softirq steal ..."
    std::string_view line(stat_file_.read());
    // The space matters: it picks the line of all processors together and not "cpu0" and its like.
    if (line.starts_with("cpu ")) {
      line.remove_prefix(4);
      std::uint64_t total = 0;
      std::uint64_t idle = 0;
      // Stops after steal, since Linux already counts the guest times that follow within user and
      // nice. A shorter line just adds up the fields it has.
      for (int field = 0; field < 8; ++field) {
        auto v = read_u64(line);
        if (!v) break;
        total += *v;
        // Fields 3 and 4 are idle and iowait; both count as time not worked.
        if (field == 3 || field == 4) idle += *v;
      }
      // From total 1000 and idle 800 to total 1100 and idle 860, 100 ticks passed and 60 were
      // idle: 40 percent. Without growth in the total the result stays 0, which also avoids
      // dividing by zero.
      if (seen_ && total > total_) {
        // iowait can go down between two reads; an idle sum that shrank counts as no idle time
        // instead of wrapping around.
        const double busy = static_cast<double>((total - total_) - (idle >= idle_ ? idle - idle_ : 0));
        out.cpu_percent = static_cast<float>(std::max(0.0, busy) * 100.0 / static_cast<double>(total - total_));
      }
      seen_ = true;
      total_ = total;
      idle_ = idle;
    }
    const std::string& meminfo = meminfo_file_.read();
    out.memory_total = meminfo_bytes(meminfo, "MemTotal").value_or(0);
    auto available = meminfo_bytes(meminfo, "MemAvailable");
    // Kernels without MemAvailable give at least MemFree, which leaves out the caches that could
    // be reclaimed.
    if (!available) available = meminfo_bytes(meminfo, "MemFree");
    // The min keeps the unsigned subtraction from wrapping when the free amount exceeds the total.
    out.memory_used = out.memory_total - std::min(out.memory_total, available.value_or(0));
    out.swap_total = meminfo_bytes(meminfo, "SwapTotal").value_or(0);
    out.swap_used = out.swap_total - std::min(out.swap_total, meminfo_bytes(meminfo, "SwapFree").value_or(0));
    return out;
  }

 private:
  KeptStatsFile stat_file_;
  KeptStatsFile meminfo_file_;
  bool seen_ = false;
  std::uint64_t total_ = 0;
  std::uint64_t idle_ = 0;
};

class ProcInterfaceCounters final : public InterfaceCounters {
 public:
  explicit ProcInterfaceCounters(const std::filesystem::path& proc) : file_(proc / "net" / "dev") {}
  std::vector<InterfaceCounter> read() override { return parse_net_dev(file_.read()); }

 private:
  KeptStatsFile file_;
};

}  // namespace

std::unique_ptr<SystemStats> proc_system_stats(std::filesystem::path proc) {
  return std::make_unique<ProcSystemStats>(std::move(proc));
}

std::unique_ptr<InterfaceCounters> proc_interface_counters(std::filesystem::path proc) {
  return std::make_unique<ProcInterfaceCounters>(std::move(proc));
}

std::vector<InterfaceCounter> parse_net_dev(std::string_view text) {
  // "  eth0: rx_bytes rx_packets ... (8 receive fields) tx_bytes ..."
  std::vector<InterfaceCounter> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    auto line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    auto colon = line.find(':');
    // The two heading lines hold no colon and drop out here.
    if (colon == std::string_view::npos) continue;
    auto name = line.substr(0, colon);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    if (name.empty()) continue;
    // Splitting at the colon also handles a first number that follows it without a space.
    auto rest = line.substr(colon + 1);
    std::uint64_t fields[9] = {};
    bool ok = true;
    for (auto& f : fields) {
      auto v = read_u64(rest);
      if (!v) {
        ok = false;
        break;
      }
      f = *v;
    }
    if (!ok) continue;
    // The eight receive fields come first, so index 0 is bytes received and index 8 bytes sent.
    out.push_back({std::string(name), fields[0], fields[8]});
  }
  return out;
}

}  // namespace vantrel::platform
