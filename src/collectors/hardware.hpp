// What the computer is made of, described once per run: processor, cores,
// memory and graphics processors, with whether the local AI can use them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vantrel::collectors {

inline constexpr char kUnknownCpu[] = "Unknown CPU";
inline constexpr char kNvidiaSmiNoAnswer[] = "nvidia-smi didn't answer";
inline constexpr char kNvidiaSmiUnreadable[] = "nvidia-smi's output wasn't readable";
inline constexpr char kHardwareThread[] = "hardware-probe";
inline constexpr std::chrono::milliseconds kProgramTimeLimit{5000};

enum class GpuVendor { apple, nvidia, amd, intel, other };
enum class GpuKind { unified, discrete, integrated };

struct Gpu {
  std::string name;
  GpuVendor vendor = GpuVendor::other;
  GpuKind kind = GpuKind::integrated;
  // The GPU's own memory; only for discrete ones.
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::uint32_t> cores;
  bool usable_for_ai = false;
  friend bool operator==(const Gpu&, const Gpu&) = default;
};

struct Hardware {
  std::string os;
  std::string arch;
  std::string cpu_name;
  std::uint64_t logical_cores = 0;
  std::optional<std::uint64_t> physical_cores;
  std::uint64_t memory_bytes = 0;
  std::vector<Gpu> gpus;
  bool unified_memory = false;
  std::optional<std::uint64_t> gpu_memory_limit_bytes;
  bool gpu_limit_custom = false;
  // Why `gpus` may be incomplete.
  std::optional<std::string> gpu_note;
  friend bool operator==(const Hardware&, const Hardware&) = default;
};

// Where the probe looks.
struct HardwareSources {
  // proc/, sys/ and dev/ are read under it.
  std::filesystem::path root = "/";
  std::filesystem::path pci_ids = "/usr/share/misc/pci.ids";
  // None when nvidia-smi isn't on PATH.
  std::optional<std::filesystem::path> nvidia_smi;
  // 0: the system's count of online processors.
  std::uint64_t logical_cores = 0;
};
HardwareSources system_hardware_sources();

// Never fails: each missing answer leaves a default (and for the GPUs, a note).
Hardware probe_hardware(const HardwareSources& sources);

// The description of this computer, probed on first use; callers that come
// while the probe runs wait for that one run.
const Hardware& hardware_profile();
// Starts the "hardware-probe" thread, which only asks for the description.
void start_hardware_probe();

// Members os, arch, cpuName, logicalCores, physicalCores, memoryBytes, gpus
// (cores, name, vendor, kind, memoryBytes, usableForAi), unifiedMemory,
// gpuMemoryLimitBytes, gpuLimitCustom, gpuNote; absent values as null.
OrderedJson write_hardware_info(const Hardware& hardware);

// Runs `program` with `args`, standard input and error on /dev/null, and
// answers its standard output, or none when it can't start, fails, or is
// still running after `limit` (it is then killed).
std::optional<std::string> run_with_time_limit(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               std::chrono::milliseconds limit = kProgramTimeLimit);

GpuVendor gpu_vendor_of(std::string_view text);
// "8192 MiB", "1.5 GB": a number and a unit of 1024s; none for a bare number
// or another unit.
std::optional<std::uint64_t> parse_size_text(std::string_view text);

}  // namespace vantrel::collectors
