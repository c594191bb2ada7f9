/*
 * Checks hardware detection against recorded system trees instead of the machine running the
 * tests. HardwareSources redirects probe_hardware to a fixture root, a fixed PCI id list and,
 * where wanted, a shell script that plays nvidia-smi. The tests cover the resulting record and its
 * JSON, what remains when the program fails or hangs, and the helpers that run programs and parse
 * sizes and vendor names. Scripts are written to a temporary directory before the probe is called.
 * The hanging case takes at least five seconds.
 */
#include "collectors/hardware.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "version.hpp"

namespace vantrel::collectors {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kHardwareFixtures = fs::path(VANTREL_TESTS_DIR) / "collectors" / "hardware";

// The logical core count is supplied here and is not read from the tree, so it is 8 for each
// fixture. That is why a tree with 3 physical cores still reports 8 logical ones.
HardwareSources fixture_sources(const char* tree, std::optional<fs::path> nvidia_smi = std::nullopt) {
  HardwareSources s;
  s.root = kHardwareFixtures / tree;
  s.pci_ids = kHardwareFixtures / "pci.ids";
  s.nvidia_smi = std::move(nvidia_smi);
  s.logical_cores = 8;
  return s;
}

fs::path write_script(const fs::path& dir, const char* name, const std::string& body) {
  const fs::path path = dir / name;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before it is made executable and run.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

Gpu gpu(std::string name, GpuVendor vendor, GpuKind kind, std::optional<std::uint64_t> memory, bool ai) {
  return Gpu{std::move(name), vendor, kind, memory, std::nullopt, ai};
}

// Memory is given in KiB, hence the factor 1024. The GeForce's name and its 10240 MiB, or
// 10737418240 bytes, match the line the script prints. The workstation covers missing data:
// without a CPU name the probe answers "Unknown CPU", and without a core count it leaves the
// optional empty.
TEST(HardwareProbe, FixtureComputers) {
  testing::TempDir dir;
  auto smi = write_script(dir.path(), "nvidia-smi", "echo 'NVIDIA GeForce RTX 3080, 10240 MiB'");
  struct Case {
    const char* tree;
    std::optional<fs::path> smi;
    std::string cpu;
    std::uint64_t memory;
    std::optional<std::uint64_t> physical;
    std::vector<Gpu> gpus;
  };
  const Case cases[] = {
      {"intel_laptop", std::nullopt, "11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz", 16213708ull * 1024, 4,
       {gpu("Intel Iris Xe Graphics", GpuVendor::intel, GpuKind::integrated, std::nullopt, false)}},
      // 512 MiB of VRAM is an APU's carve-out: integrated, so not for the local AI.
      {"amd_apu", std::nullopt, "AMD Ryzen 7 5800U with Radeon Graphics", 15731056ull * 1024, 4,
       {gpu("AMD/ATI Radeon Vega Series / Radeon Vega Mobile Series", GpuVendor::amd, GpuKind::integrated,
            std::nullopt, false)}},
      {"nvidia_desktop", smi, "Intel(R) Core(TM) i9-12900K", 65757316ull * 1024, 3,
       {gpu("Intel AlderLake-S GT1", GpuVendor::intel, GpuKind::integrated, std::nullopt, false),
        gpu("NVIDIA GeForce RTX 3080", GpuVendor::nvidia, GpuKind::discrete, 10737418240ull, true)}},
      {"amd_workstation", std::nullopt, "Unknown CPU", 32000000ull * 1024, std::nullopt,
       {gpu("AMD/ATI Radeon RX 6800/6800 XT / 6900 XT", GpuVendor::amd, GpuKind::discrete, 17163091968ull, true)}},
  };
  for (const auto& c : cases) {
    const Hardware hw = probe_hardware(fixture_sources(c.tree, c.smi));
    EXPECT_EQ(hw.os, "linux") << c.tree;
    EXPECT_EQ(hw.arch, kMachineArch) << c.tree;
    EXPECT_EQ(hw.cpu_name, c.cpu) << c.tree;
    EXPECT_EQ(hw.logical_cores, 8u) << c.tree;
    EXPECT_EQ(hw.memory_bytes, c.memory) << c.tree;
    EXPECT_EQ(hw.physical_cores, c.physical) << c.tree;
    EXPECT_EQ(hw.gpus, c.gpus) << c.tree;
    EXPECT_FALSE(hw.unified_memory);
    EXPECT_EQ(hw.gpu_memory_limit_bytes, std::nullopt);
    EXPECT_EQ(hw.gpu_note, std::nullopt) << c.tree;
  }
}

TEST(HardwareProbe, WritesTheRecordInItsOrder) {
  testing::TempDir dir;
  auto smi = write_script(dir.path(), "nvidia-smi", "echo 'NVIDIA GeForce RTX 3080, 10240 MiB'");
  auto hw = probe_hardware(fixture_sources("nvidia_desktop", smi));
  // The architecture is overwritten so that the expected text holds on any build machine.
  hw.arch = "x86_64";
  EXPECT_EQ(write_json(write_hardware_info(hw)),
            R"({"os":"linux","arch":"x86_64","cpuName":"Intel(R) Core(TM) i9-12900K","logicalCores":8,)"
            R"("physicalCores":3,"memoryBytes":67335491584,"gpus":[{"cores":null,"name":"Intel AlderLake-S GT1",)"
            R"("vendor":"intel","kind":"integrated","memoryBytes":null,"usableForAi":false},{"cores":null,)"
            R"("name":"NVIDIA GeForce RTX 3080","vendor":"nvidia","kind":"discrete","memoryBytes":10737418240,)"
            R"("usableForAi":true}],"unifiedMemory":false,"gpuMemoryLimitBytes":null,"gpuLimitCustom":false,)"
            R"("gpuNote":null})");
}

// A failing nvidia-smi must not hide the card. It stays in the list as the second GPU, but without
// a confirmed memory size it is not offered for AI. The "failing" script prints a perfectly good
// line and then exits with 9, so the exit status outranks the output.
TEST(HardwareProbe, NvidiaSmiThatFailsOrPrintsGarbageLeavesANote) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string body;
    const char* note;
  };
  const Case cases[] = {
      {"garbage", "echo 'this is not a table'", kNvidiaSmiUnreadable},
      {"no-memory", "echo 'NVIDIA GeForce RTX 3080, lots'", kNvidiaSmiUnreadable},
      {"failing", "echo 'NVIDIA GeForce RTX 3080, 10240 MiB'; exit 9", kNvidiaSmiNoAnswer},
  };
  for (const auto& c : cases) {
    auto hw = probe_hardware(fixture_sources("nvidia_desktop", write_script(dir.path(), c.name, c.body)));
    EXPECT_EQ(hw.gpu_note, c.note) << c.name;
    // Asserting the count protects the access to index 1 on the next line.
    ASSERT_EQ(hw.gpus.size(), 2u) << c.name;
    EXPECT_FALSE(hw.gpus[1].usable_for_ai) << c.name;
  }
  // A path to a program that does not exist gives the same note as one that exits with an error. A
  // missing tree, tried below, yields an empty record instead of an exception.
  auto missing = probe_hardware(fixture_sources("nvidia_desktop", dir.path() / "not-there"));
  EXPECT_EQ(missing.gpu_note, kNvidiaSmiNoAnswer);
  auto nothing = probe_hardware(fixture_sources("no-such-tree"));
  EXPECT_EQ(nothing.cpu_name, "Unknown CPU");
  EXPECT_TRUE(nothing.gpus.empty());
}

TEST(HardwareProbe, ASleepingProgramIsKilledAfterFiveSecondsAndLeavesNoProcess) {
  testing::TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  // The shell writes its own pid and then exec replaces it with sleep under that same pid. Without
  // exec, sleep would be a separate child and the recorded pid would name only the shell.
  auto sleeper = write_script(dir.path(), "nvidia-smi", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60");
  const auto started = std::chrono::steady_clock::now();
  auto hw = probe_hardware(fixture_sources("nvidia_desktop", sleeper));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(hw.gpu_note, kNvidiaSmiNoAnswer);
  // The lower bound shows that the program got its full time, and the upper one leaves three
  // seconds of slack for a busy machine.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 8s);
  std::string pid;
  std::ifstream(pid_file) >> pid;
  // An empty pid would make the path below /proc/ itself, which exists, so the loop would wait in
  // vain and fail for a misleading reason.
  ASSERT_FALSE(pid.empty());
  // Killed and reaped: not even a zombie is left.
  bool gone = false;
  // A zombie keeps its /proc entry until its parent waits for it, so only a reaped process
  // disappears. The loop allows up to 200 x 10 ms = 2 seconds for that.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !fs::exists(fs::path("/proc") / pid);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// Output comes back with its trailing newline. A nonzero exit and a program that cannot be started
// both give no value, so callers cannot tell them apart.
TEST(HardwareProbe, RunWithTimeLimitAnswersOutput) {
  auto echoed = run_with_time_limit("/bin/echo", {"a b", "c"});
  EXPECT_EQ(echoed, "a b c\n");
  EXPECT_EQ(run_with_time_limit("/bin/false", {}), std::nullopt);
  EXPECT_EQ(run_with_time_limit("/no/such/program", {}), std::nullopt);
  // The doubled backslash hands printf the text \377, which it prints as the single byte 0xFF.
  // That byte is not valid UTF-8 and comes back as U+FFFD.
  auto invalid = run_with_time_limit("/usr/bin/printf", {"x\\377y"});
  EXPECT_EQ(invalid, "x\xEF\xBF\xBDy");
}

// Units are powers of 1024 whether spelled MB or MiB, so "1536 MB" and "1.5 GB" are equal. Case
// and surrounding spaces are ignored, and ".5 KiB" gives 512. A missing unit, TB, a unit before
// the number or a second decimal point gives no value.
TEST(HardwareProbe, SizeTexts) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"1536 MB", 1610612736ull}, {"1.5 GB", 1610612736ull}, {"8 GiB", 8589934592ull}, {"8192 MiB", 8589934592ull},
      {" 4 gb ", 4294967296ull},  {"2 KB", 2048ull},         {"512", std::nullopt},    {"2 TB", std::nullopt},
      {"MB 512", std::nullopt},   {"", std::nullopt},        {"1.2.3 MB", std::nullopt}, {".5 KiB", 512ull},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(parse_size_text(text), bytes) << text;
}

// Product words are enough when the maker is not named: GeForce, Quadro and RTX each lead to
// NVIDIA.
TEST(HardwareProbe, VendorsFromText) {
  const std::pair<const char*, GpuVendor> cases[] = {
      {"Apple M2", GpuVendor::apple},          {"GeForce GTX 1080", GpuVendor::nvidia},
      {"Quadro P2000", GpuVendor::nvidia},     {"AMD Radeon Pro", GpuVendor::amd},
      {"ATI Rage", GpuVendor::amd},            {"Intel UHD 620", GpuVendor::intel},
      {"Matrox G200", GpuVendor::other},       {"RTX A4000", GpuVendor::nvidia},
  };
  for (const auto& [text, vendor] : cases) EXPECT_EQ(gpu_vendor_of(text), vendor) << text;
}

}  // namespace
}  // namespace vantrel::collectors
