#include "platform/system_stats.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/files.hpp"

namespace vantrel::platform {
namespace {

std::optional<std::uint64_t> read_u64(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

std::string read_small_file(const std::filesystem::path& path) {
  // Both files are a few kilobytes; /proc/net/dev grows with the interfaces.
  auto text = read_file(path, 1 << 20);
  return text ? std::move(*text) : std::string();
}

// The value in kB of one /proc/meminfo key, in bytes.
std::optional<std::uint64_t> meminfo_bytes(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    auto line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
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
  explicit ProcSystemStats(std::filesystem::path proc) : proc_(std::move(proc)) {}

  CpuMemory refresh() override {
    CpuMemory out;
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    out.logical_cores = cpus < 1 ? 1u : static_cast<unsigned>(cpus);
    // "cpu  user nice system idle iowait irq softirq steal ..."
    std::string stat = read_small_file(proc_ / "stat");
    std::string_view line(stat);
    if (line.starts_with("cpu ")) {
      line.remove_prefix(4);
      std::uint64_t total = 0;
      std::uint64_t idle = 0;
      for (int field = 0; field < 8; ++field) {
        auto v = read_u64(line);
        if (!v) break;
        total += *v;
        if (field == 3 || field == 4) idle += *v;
      }
      if (seen_ && total > total_) {
        const double busy = static_cast<double>((total - total_) - (idle >= idle_ ? idle - idle_ : 0));
        out.cpu_percent = static_cast<float>(std::max(0.0, busy) * 100.0 / static_cast<double>(total - total_));
      }
      seen_ = true;
      total_ = total;
      idle_ = idle;
    }
    std::string meminfo = read_small_file(proc_ / "meminfo");
    out.memory_total = meminfo_bytes(meminfo, "MemTotal").value_or(0);
    auto available = meminfo_bytes(meminfo, "MemAvailable");
    if (!available) available = meminfo_bytes(meminfo, "MemFree");
    out.memory_used = out.memory_total - std::min(out.memory_total, available.value_or(0));
    out.swap_total = meminfo_bytes(meminfo, "SwapTotal").value_or(0);
    out.swap_used = out.swap_total - std::min(out.swap_total, meminfo_bytes(meminfo, "SwapFree").value_or(0));
    return out;
  }

 private:
  std::filesystem::path proc_;
  bool seen_ = false;
  std::uint64_t total_ = 0;
  std::uint64_t idle_ = 0;
};

class ProcInterfaceCounters final : public InterfaceCounters {
 public:
  explicit ProcInterfaceCounters(std::filesystem::path proc) : path_(std::move(proc) / "net" / "dev") {}
  std::vector<InterfaceCounter> read() override { return parse_net_dev(read_small_file(path_)); }

 private:
  std::filesystem::path path_;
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
    if (colon == std::string_view::npos) continue;
    auto name = line.substr(0, colon);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    if (name.empty()) continue;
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
    out.push_back({std::string(name), fields[0], fields[8]});
  }
  return out;
}

}  // namespace vantrel::platform
