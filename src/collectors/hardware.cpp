/*
 * Describes the computer by reading proc and sys files and by asking nvidia-smi, then writes the
 * result as JSON. The probe first lists GPUs from sysfs, naming them from pci.ids, and then lets
 * nvidia-smi's lines overwrite or extend the NVIDIA ones in order. Small parsers answer none for
 * text they can't read, and the probe turns that into defaults, skipped cards or a note. The
 * external program runs as a child whose output a detached thread collects, sharing a locked
 * record with the caller so that the caller can leave at the time limit. The profile is probed
 * once and kept for the life of the process.
 */
#include "collectors/hardware.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/unicode.hpp"
#include "version.hpp"

// Handed to posix_spawn, so the child gets this process's environment.
extern char** environ;

namespace vantrel::collectors {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kGiB = 1ull << 30;
// A program's output is read up to this much; the rest is drained unread.
constexpr std::size_t kMaxProgramOutput = 1 << 20;
constexpr std::size_t kMaxPciIds = 16 << 20;
constexpr std::size_t kMaxSmallFile = 1 << 20;
// More GPUs than any computer holds: the rest are ignored.
constexpr std::size_t kMaxCards = 64;

const char* const kNvidiaSmiArgs[] = {"--query-gpu=name,memory.total", "--format=csv,noheader"};

// A file that can't be read becomes empty text, which the number parsers below turn into none.
// Callers therefore need no separate error path.
std::string small_file(const fs::path& path) {
  auto text = read_file(path, kMaxSmallFile);
  return text ? std::move(*text) : std::string();
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_space(text)); }

// The whole trimmed text must be a number: "42\n" gives 42, "42 kB" gives none, and so does a
// value beyond 64 bits. std::from_chars accepts no leading plus, so one is removed first.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0x10de" as a number.
std::optional<std::uint32_t> parse_hex_id(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first "model name" line decides, even when its value is empty; the lines for further
// processors aren't looked at.
std::string cpu_brand(const fs::path& root) {
  const std::string info = small_file(root / "proc" / "cpuinfo");
  for (auto line : lines_of(info)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (trim_unicode_space(line.substr(0, colon)) != "model name") continue;
    auto brand = trimmed(line.substr(colon + 1));
    return brand.empty() ? std::string(kUnknownCpu) : brand;
  }
  return kUnknownCpu;
}

// Takes the number from the MemTotal line and counts it in units of 1024 bytes: "MemTotal: 16384
// kB" gives 16384 * 1024 = 16777216. A missing line or unreadable number gives 0.
std::uint64_t total_memory(const fs::path& root) {
  const std::string info = small_file(root / "proc" / "meminfo");
  for (auto line : lines_of(info)) {
    if (!line.starts_with("MemTotal:")) continue;
    auto rest = trim_unicode_space(line.substr(9));
    if (rest.ends_with("kB")) rest = trim_unicode_space(rest.substr(0, rest.size() - 2));
    return parse_u64(rest).value_or(0) * 1024;
  }
  return 0;
}

// Distinct (package, core) pairs of the processors' topology.
std::optional<std::uint64_t> physical_cores(const fs::path& root) {
  // Hardware threads of one core report the same pair, so the set counts them once: four
  // processors with the pairs (0,0), (0,1), (0,0), (0,1) are two cores. The package is part of the
  // key because core numbers can repeat between packages.
  std::set<std::pair<std::uint64_t, std::uint64_t>> cores;
  std::error_code ec;
  // With the error code, a folder that can't be opened gives an empty loop instead of an
  // exception, and the count ends as none.
  for (const auto& entry : fs::directory_iterator(root / "sys" / "devices" / "system" / "cpu", ec)) {
    const std::string name = entry.path().filename().string();
    // Keeps cpu0 or cpu12 and drops neighbours such as cpufreq. The length test is needed because
    // a bare "cpu" would pass the digit test, which holds for an empty range.
    if (name.size() < 4 || !name.starts_with("cpu") ||
        !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    auto package = parse_u64(small_file(entry.path() / "topology" / "physical_package_id"));
    auto core = parse_u64(small_file(entry.path() / "topology" / "core_id"));
    if (package && core) cores.emplace(*package, *core);
  }
  // None means the topology couldn't be read, which is different from a count of zero.
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

// The vendor and device names of pci.ids: "vvvv  Vendor" lines, each
// followed by "\tdddd  Device" lines.
struct PciNames {
  std::optional<std::string> vendor;
  std::optional<std::string> device;
};

// Scans for the vendor's line, then only through the indented lines below it. The vendor name is
// kept even when the device isn't found.
PciNames pci_names(const std::string& list, std::uint32_t vendor, std::uint32_t device) {
  PciNames out;
  bool in_vendor = false;
  for (auto line : lines_of(list)) {
    if (line.empty() || line.front() == '#') continue;
    if (line.front() != '\t') {
      // The next unindented line ends the vendor's block. Reading on could match the same device
      // number under another vendor.
      if (in_vendor) break;
      // Four hex digits, two spaces and at least one character of name make seven characters,
      // which the length test guarantees before the line is cut up.
      if (line.size() > 6 && parse_hex_id(line.substr(0, 4)) == vendor && line.substr(4, 2) == "  ") {
        in_vendor = true;
        out.vendor = trimmed(line.substr(6));
      }
      continue;
    }
    // The length test comes first so that line[1] exists. Lines with two tabs describe subsystems
    // of a device and would otherwise be taken for devices.
    if (!in_vendor || line.size() < 7 || line[1] == '\t') continue;
    if (parse_hex_id(line.substr(1, 4)) == device && line.substr(5, 2) == "  ") {
      out.device = trimmed(line.substr(7));
      break;
    }
  }
  return out;
}

// "Vendor [Short]" gives "Short", else the first word.
std::string short_vendor(std::string_view vendor) {
  // Looks for the last bracket pair, and empty brackets don't count. "Advanced Micro Devices, Inc.
  // [AMD/ATI]" gives "AMD/ATI", and "NVIDIA Corporation" gives "NVIDIA".
  auto open = vendor.rfind('[');
  auto close = vendor.rfind(']');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open + 1) {
    return std::string(vendor.substr(open + 1, close - open - 1));
  }
  return std::string(vendor.substr(0, vendor.find(' ')));
}

// "GA102 [GeForce RTX 3080]" gives "GeForce RTX 3080".
std::string marketing_name(std::string_view device) {
  auto open = device.find('[');
  auto close = device.rfind(']');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open + 1) {
    return std::string(device.substr(open + 1, close - open - 1));
  }
  return std::string(device);
}

// An id not listed here comes back as other, and sysfs_gpus then tries the card's name.
GpuVendor vendor_of_pci(std::uint32_t id) {
  switch (id) {
    case 0x8086: return GpuVendor::intel;
    case 0x10de: return GpuVendor::nvidia;
    case 0x1002: return GpuVendor::amd;
    case 0x106b: return GpuVendor::apple;
    default: return GpuVendor::other;
  }
}

// Makes one entry for each card folder whose vendor and device ids both read. NVIDIA cards leave
// here as not usable for AI; only an nvidia-smi line changes that in probe_hardware.
std::vector<Gpu> sysfs_gpus(const HardwareSources& sources) {
  std::vector<fs::path> devices;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sources.root / "sys" / "class" / "drm", ec)) {
    const std::string name = entry.path().filename().string();
    // card0 is a GPU; card0-HDMI-A-1 is one of its outputs.
    if (!name.starts_with("card") || name.size() == 4 ||
        !std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    devices.push_back(entry.path() / "device");
    if (devices.size() == kMaxCards) break;
  }
  std::sort(devices.begin(), devices.end(), [](const fs::path& a, const fs::path& b) {
    const auto na = a.parent_path().filename().string();
    const auto nb = b.parent_path().filename().string();
    // Shorter names go first so that card2 comes before card10, which plain text order would
    // reverse. The order matters because probe_hardware pairs nvidia-smi's lines with these
    // entries by position.
    return na.size() != nb.size() ? na.size() < nb.size() : na < nb;
  });
  std::vector<Gpu> gpus;
  std::optional<std::string> list;
  const bool kfd = fs::exists(sources.root / "dev" / "kfd", ec);
  for (const auto& device : devices) {
    auto vendor_id = parse_hex_id(small_file(device / "vendor"));
    auto device_id = parse_hex_id(small_file(device / "device"));
    if (!vendor_id || !device_id) continue;
    // The names file is large, so it is read only when the first card with readable ids needs it.
    // A failed read is stored as empty text and isn't tried again for the next card.
    if (!list) {
      auto read = read_file(sources.pci_ids, kMaxPciIds);
      list = read ? std::move(*read) : std::string();
    }
    const PciNames names = pci_names(*list, *vendor_id, *device_id);
    Gpu gpu;
    if (names.device) {
      gpu.name = marketing_name(*names.device);
      // "NVIDIA Corporation" and "GA102 [GeForce RTX 3080]" together become "NVIDIA GeForce RTX
      // 3080".
      if (names.vendor) gpu.name = short_vendor(*names.vendor) + " " + gpu.name;
    } else {
      char ids[32];
      // Without a device name the ids stand in, padded to four hex digits, as in "GPU 10de:2206".
      std::snprintf(ids, sizeof ids, "%04x:%04x", *vendor_id, *device_id);
      gpu.name = std::string("GPU ") + ids;
    }
    gpu.vendor = vendor_of_pci(*vendor_id);
    if (gpu.vendor == GpuVendor::other) gpu.vendor = gpu_vendor_of(gpu.name);
    auto vram = parse_u64(small_file(device / "mem_info_vram_total"));
    switch (gpu.vendor) {
      case GpuVendor::nvidia: gpu.kind = GpuKind::discrete; break;
      // AMD's kind is judged by its video memory: 8 GiB is discrete, while 512 MiB or no readable
      // total is integrated.
      case GpuVendor::amd: gpu.kind = vram && *vram >= kGiB ? GpuKind::discrete : GpuKind::integrated; break;
      default: gpu.kind = GpuKind::integrated; break;
    }
    // An integrated GPU's figure is left out, since the field is for a GPU's own memory. A total
    // of 0 counts as unknown.
    if (gpu.kind == GpuKind::discrete && vram && *vram > 0) gpu.memory_bytes = vram;
    // An AMD card needs the kfd device node as well as being discrete.
    gpu.usable_for_ai = gpu.vendor == GpuVendor::amd && gpu.kind == GpuKind::discrete && kfd;
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

// nvidia-smi's "name, memory" lines; none when a line doesn't read.
std::optional<std::vector<std::pair<std::string, std::uint64_t>>> read_nvidia_smi(std::string_view text) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (auto line : lines_of(text)) {
    // Blank lines are skipped, so output with nothing else gives an empty list, not none, and the
    // probe then leaves no note.
    if (trim_unicode_space(line).empty()) continue;
    // Splitting at the last comma lets the name contain commas. "NVIDIA GeForce RTX 3080, 10240
    // MiB" gives that name and 10240 * 1048576 = 10737418240 bytes.
    auto comma = line.rfind(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto name = trimmed(line.substr(0, comma));
    auto memory = parse_size_text(line.substr(comma + 1));
    if (name.empty() || !memory) return std::nullopt;
    out.emplace_back(std::move(name), *memory);
  }
  return out;
}

// What the reaper thread and the caller share for one child.
struct ChildRun {
  // Guards done and output. The pidfd is set before the reaper thread starts and isn't changed
  // afterwards, so it is read without the lock.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<std::string> output;
  int pidfd = -1;
  // Runs when the last of the caller and the reaper lets go, so the descriptor stays open for as
  // long as either could use it.
  ~ChildRun() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

}  // namespace

// Matches words anywhere in the text, ignoring ASCII case. The groups are tried in order, so a
// text that names two vendors gets the earlier one.
GpuVendor gpu_vendor_of(std::string_view text) {
  const std::string lower = ascii_lower(text);
  auto has = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  };
  if (has({"apple"})) return GpuVendor::apple;
  if (has({"nvidia", "geforce", "quadro", "tesla", "rtx"})) return GpuVendor::nvidia;
  // The space in "ati " matters: "corporation" contains "ati", so without it "Intel Corporation"
  // would be taken for AMD before the Intel test is reached.
  if (has({"amd", "radeon", "ati "})) return GpuVendor::amd;
  if (has({"intel"})) return GpuVendor::intel;
  return GpuVendor::other;
}

// Splits the text at the first character that is neither digit nor dot, then scales by the unit.
// "1.5 GB" becomes 1.5 * 1073741824 = 1610612736. A leading minus leaves the number part empty and
// gives none.
std::optional<std::uint64_t> parse_size_text(std::string_view text) {
  text = trim_unicode_space(text);
  auto unit_at = std::find_if(text.begin(), text.end(), [](char c) { return !(c >= '0' && c <= '9') && c != '.'; });
  if (unit_at == text.end()) return std::nullopt;
  const auto cut = static_cast<std::size_t>(unit_at - text.begin());
  const std::string_view number_text = text.substr(0, cut);
  double number = 0;
  auto [end, ec] = std::from_chars(number_text.data(), number_text.data() + number_text.size(), number);
  if (number_text.empty() || ec != std::errc() || end != number_text.data() + number_text.size()) return std::nullopt;
  std::string unit(trim_unicode_space(text.substr(cut)));
  for (char& c : unit) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  double multiplier = 0;
  if (unit == "GIB" || unit == "GB") multiplier = 1073741824.0;
  if (unit == "MIB" || unit == "MB") multiplier = 1048576.0;
  if (unit == "KIB" || unit == "KB") multiplier = 1024.0;
  if (multiplier == 0) return std::nullopt;
  const double bytes = std::floor(number * multiplier);
  // Zero, or a fraction below one byte such as "0.0001 KB", is a valid answer of 0, not a failure
  // to read.
  if (!(bytes > 0)) return 0;
  // As a double this limit is 2^64. Converting a value that large to a 64-bit integer is
  // undefined, so it is capped before the cast.
  if (bytes >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

std::optional<std::string> run_with_time_limit(const fs::path& program, const std::vector<std::string>& args,
                                               std::chrono::milliseconds limit) {
  // Taken before the child is started, so the time spent starting it counts towards the limit.
  const auto started = std::chrono::steady_clock::now();
  int out[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile. One holding the write
  // end would keep the reader from seeing the end of the output.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy made as descriptor 1 doesn't carry the close-on-exec flag, so it survives into the
  // program while the original end closes.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // argv points into these strings, so they are all in place before any pointer is taken; growing
  // the vector later could move them.
  std::vector<std::string> owned;
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, owned[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  auto run = std::make_shared<ChildRun>();
  // Taken before anybody can reap the child, so it names this very process
  // even after its number is freed for another.
  run->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const int read_end = out[0];
  // From here the thread owns the read end and the duty to reap the child. It captures run by
  // value, which keeps the shared record alive after a caller that gave up has returned.
  auto reaper = spawn_named("program-reaper", [run, pid, read_end] {
    std::string text;
    char buffer[8192];
    for (;;) {
      ssize_t n = ::read(read_end, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Reading goes on past the cap, because a child facing a full pipe would block and not exit.
      // The size is tested before appending, so the kept text can pass the cap by less than one
      // buffer.
      if (text.size() < kMaxProgramOutput) text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(read_end);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(run->mutex);
    // A non-zero exit or death by a signal leaves the output as none, whatever the program had
    // printed.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) run->output = to_valid_utf8(text);
    run->done = true;
    run->done_cv.notify_all();
  });
  if (!reaper) {
    // Nobody would reap it: end and reap it here.
    if (run->pidfd >= 0) ::syscall(SYS_pidfd_send_signal, run->pidfd, SIGKILL, nullptr, 0);
    ::close(read_end);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  // Detached so that the caller can return at the limit without waiting for the thread to finish.
  reaper->detach();
  std::unique_lock lock(run->mutex);
  // The condition is tested before waiting too, so a child that finished before this point isn't
  // missed, and a spurious wake-up doesn't end the wait.
  if (!run->done_cv.wait_until(lock, started + limit, [&] { return run->done; })) {
    if (run->pidfd >= 0) ::syscall(SYS_pidfd_send_signal, run->pidfd, SIGKILL, nullptr, 0);
    return std::nullopt;
  }
  return run->output;
}

HardwareSources system_hardware_sources() {
  HardwareSources sources;
  // Searches PATH's folders in order and takes the first nvidia-smi that may be executed. Empty
  // entries are skipped, and without PATH the field stays none.
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      auto cut = rest.find(':');
      auto folder = rest.substr(0, cut);
      if (!folder.empty()) {
        fs::path candidate = fs::path(folder) / "nvidia-smi";
        if (::access(candidate.c_str(), X_OK) == 0) {
          sources.nvidia_smi = candidate;
          break;
        }
      }
      // No colon left means this was the last folder.
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  return sources;
}

Hardware probe_hardware(const HardwareSources& sources) {
  Hardware hw;
  hw.os = "linux";
  hw.arch = std::string(kMachineArch);
  hw.cpu_name = cpu_brand(sources.root);
  if (sources.logical_cores > 0) {
    hw.logical_cores = sources.logical_cores;
  } else {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf answers -1 on failure, which becomes one core.
    hw.logical_cores = n < 1 ? 1 : static_cast<std::uint64_t>(n);
  }
  hw.memory_bytes = total_memory(sources.root);
  hw.physical_cores = physical_cores(sources.root);
  hw.gpus = sysfs_gpus(sources);
  if (sources.nvidia_smi) {
    std::vector<std::string> args(std::begin(kNvidiaSmiArgs), std::end(kNvidiaSmiArgs));
    auto text = run_with_time_limit(*sources.nvidia_smi, args);
    if (!text) {
      hw.gpu_note = kNvidiaSmiNoAnswer;
    } else if (auto listed = read_nvidia_smi(*text); !listed) {
      hw.gpu_note = kNvidiaSmiUnreadable;
    } else {
      // Walks the NVIDIA entries in step with nvidia-smi's lines. With sysfs entries AMD, NVIDIA
      // and two lines, the first line updates the second entry and the second line appends a
      // third.
      auto next = hw.gpus.begin();
      for (auto& [name, memory] : *listed) {
        next = std::find_if(next, hw.gpus.end(), [](const Gpu& g) { return g.vendor == GpuVendor::nvidia; });
        Gpu* gpu = nullptr;
        if (next != hw.gpus.end()) {
          gpu = &*next;
          ++next;
        } else {
          hw.gpus.push_back(Gpu{});
          gpu = &hw.gpus.back();
          // push_back may move the vector's storage and invalidate iterators, so next is set
          // afresh. At the end, further lines find nothing to update and are appended as well.
          next = hw.gpus.end();
          gpu->vendor = GpuVendor::nvidia;
          gpu->kind = GpuKind::discrete;
        }
        gpu->name = name;
        gpu->memory_bytes = memory;
        gpu->usable_for_ai = true;
      }
    }
  }
  // No GPU of a Linux computer shares memory the way Apple's do.
  hw.unified_memory = false;
  hw.gpu_limit_custom = false;
  return hw;
}

const Hardware& hardware_profile() {
  static const Hardware hardware = probe_hardware(system_hardware_sources());
  return hardware;
}

void start_hardware_probe() {
  // If the thread can't be started, nothing is lost: the first caller of hardware_profile runs the
  // probe itself.
  auto thread = spawn_named(kHardwareThread, [] { (void)hardware_profile(); });
  if (thread) thread->detach();
}

OrderedJson write_hardware_info(const Hardware& hw) {
  // Both tables are indexed by the enum's value, so their order must follow GpuVendor and GpuKind.
  // A value added to either enum needs its text at the same place.
  static constexpr const char* kVendors[] = {"apple", "nvidia", "amd", "intel", "other"};
  static constexpr const char* kKinds[] = {"unified", "discrete", "integrated"};
  OrderedJson out = OrderedJson::object();
  out["os"] = hw.os;
  out["arch"] = hw.arch;
  out["cpuName"] = hw.cpu_name;
  out["logicalCores"] = hw.logical_cores;
  out["physicalCores"] = or_null(hw.physical_cores);
  out["memoryBytes"] = hw.memory_bytes;
  OrderedJson gpus = OrderedJson::array();
  for (const auto& gpu : hw.gpus) {
    OrderedJson g = OrderedJson::object();
    g["cores"] = or_null(gpu.cores);
    g["name"] = gpu.name;
    g["vendor"] = kVendors[static_cast<int>(gpu.vendor)];
    g["kind"] = kKinds[static_cast<int>(gpu.kind)];
    g["memoryBytes"] = or_null(gpu.memory_bytes);
    g["usableForAi"] = gpu.usable_for_ai;
    gpus.push_back(std::move(g));
  }
  out["gpus"] = std::move(gpus);
  out["unifiedMemory"] = hw.unified_memory;
  out["gpuMemoryLimitBytes"] = or_null(hw.gpu_memory_limit_bytes);
  out["gpuLimitCustom"] = hw.gpu_limit_custom;
  out["gpuNote"] = or_null(hw.gpu_note);
  return out;
}

}  // namespace vantrel::collectors
