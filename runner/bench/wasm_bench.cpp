// CPU-bound modules in our interpreter (with fuel and epoch checks on, as the
// sandbox runs them) and in wabt's wasm-interp. Fuel counts the executed
// instructions, which gives instructions per second for both. Ends with the
// line "<r>x faster than wasm-interp" (geometric mean over the kernels).
#include "wasm/wasm.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

using namespace vantrel::wasm;

namespace {

struct Kernel {
  std::string name;
  std::string wasm_path;
};

// Both the registered benchmarks and the final comparison walk this list, so a kernel added here
// joins both. Its module must export `run` with no parameters and an i32 result, as run_once asks
// for that signature.
const std::vector<Kernel>& kernels() {
  static const std::vector<Kernel> list = {
      {"loop", std::string(VANTREL_BENCH_MODULES) + "/loop_kernel.wasm"},
      {"fib", std::string(VANTREL_BENCH_MODULES) + "/fib_kernel.wasm"},
  };
  return list;
}

struct Prepared {
  Engine engine;
  Module module;
};

// Reads the module, compiles it and loads it, exiting on failure so that callers always get a
// usable pair. The same config goes to the engine and to precompile, which keeps the fuel and
// epoch settings equal on both sides.
Prepared prepare(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> wasm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EngineConfig config;
  config.consume_fuel = true;
  config.epoch_interruption = true;
  auto engine = Engine::create(config);
  auto artifact = precompile(config, wasm);
  if (!engine || !artifact) {
    std::cerr << "wasm_bench: cannot precompile " << path << ": "
              << (artifact ? engine.error().message : artifact.error().message) << "\n";
    std::exit(1);
  }
  auto module = Module::load(*engine, *artifact);
  if (!module) {
    std::cerr << "wasm_bench: " << module.error().message << "\n";
    std::exit(1);
  }
  return Prepared{*engine, *module};
}

struct RunStats {
  double seconds = 0;
  uint64_t instructions = 0;
  int64_t result = 0;
};

// Each call builds its own store and instance, so fuel and guest state start afresh. Only the call
// to `run` lies between the two clock readings; instantiation and lookup stay out of `seconds`.
RunStats run_once(const Prepared& p) {
  constexpr uint64_t budget = INT64_MAX;
  Store store(p.engine);
  (void)store.set_fuel(budget);
  store.set_epoch_deadline(1'000'000);
  Linker linker;
  auto instance = linker.instantiate(store, p.module);
  // A failed instantiation hands its error on to `run`, so the one check below covers both steps.
  auto run = instance ? typed_func<int32_t()>(*instance, "run") : std::unexpected(instance.error());
  if (!run) {
    std::cerr << "wasm_bench: " << run.error().message << "\n";
    std::exit(1);
  }
  auto start = std::chrono::steady_clock::now();
  auto r = run->call(store);
  auto end = std::chrono::steady_clock::now();
  if (!r) {
    std::cerr << "wasm_bench: the kernel trapped: " << r.error().message << "\n";
    std::exit(1);
  }
  RunStats s;
  s.seconds = std::chrono::duration<double>(end - start).count();
  // Fuel left over is taken from the budget: a budget of 1000 with 400 left would mean 600
  // instructions.
  s.instructions = budget - *store.fuel();
  // Going through uint32_t keeps the value unsigned in the wider field: -1 becomes 4294967295, the
  // form wasm-interp prints for an i32.
  s.result = static_cast<uint32_t>(*r);
  return s;
}

// Loading happens once, outside the timed loop, but each iteration includes run_once's store and
// instance setup, unlike `seconds`.
void bm_kernel(benchmark::State& state, const Kernel& kernel) {
  Prepared p = prepare(kernel.wasm_path);
  uint64_t instructions = 0;
  for (auto _ : state) instructions += run_once(p).instructions;
  state.counters["instr/s"] = benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
}

// wasm-interp's wall time for --run-all-exports, and what it printed.
double time_wasm_interp(const std::string& path, std::string& output) {
  std::string command = std::string(VANTREL_WASM_INTERP) + " --run-all-exports '" + path + "'";
  auto start = std::chrono::steady_clock::now();
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    std::cerr << "wasm_bench: cannot run wasm-interp\n";
    std::exit(1);
  }
  // Callers reuse one string across runs and kernels, so old text must go or an earlier result
  // could satisfy the comparison.
  output.clear();
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe)) output += buf;
  // pclose waits for the process to end, so the second clock reading comes after it. A program the
  // shell can't start also shows up here, as a nonzero status.
  int status = pclose(pipe);
  auto end = std::chrono::steady_clock::now();
  if (status != 0) {
    std::cerr << "wasm_bench: wasm-interp failed on " << path << "\n";
    std::exit(1);
  }
  return std::chrono::duration<double>(end - start).count();
}

double best_wasm_interp(const std::string& path, std::string& output, int runs) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, time_wasm_interp(path, output));
  return best;
}

double compare_with_wasm_interp() {
  std::string output;
  // An empty module's time stands for process startup and is subtracted from each kernel's time:
  // 250 ms with 10 ms of startup counts as 240 ms.
  const double startup = best_wasm_interp(std::string(VANTREL_BENCH_MODULES) + "/empty_module.wasm", output, 5);
  std::printf("\n%-6s %12s %16s %8s %16s\n", "kernel", "ours ms", "wasm-interp ms", "ratio", "instr/s (ours)");
  double log_sum = 0;
  for (const auto& k : kernels()) {
    Prepared p = prepare(k.wasm_path);
    RunStats ours = run_once(p);
    for (int i = 0; i < 2; ++i) {
      RunStats again = run_once(p);
      if (again.seconds < ours.seconds) ours = again;
    }
    // The lower bound keeps the time positive when startup noise exceeds the kernel's own time, so
    // the logarithm below stays finite.
    double theirs = std::max(best_wasm_interp(k.wasm_path, output, 3) - startup, 1e-6);
    std::string expected = "run() => i32:" + std::to_string(ours.result);
    if (output.find(expected) == std::string::npos) {
      std::cerr << "wasm_bench: results differ on " << k.name << ": ours " << expected << ", wasm-interp "
                << output;
      std::exit(1);
    }
    double ratio = theirs / ours.seconds;
    log_sum += std::log(ratio);
    std::printf("%-6s %12.1f %16.1f %7.2fx %16.3g\n", k.name.c_str(), ours.seconds * 1e3, theirs * 1e3, ratio,
                static_cast<double>(ours.instructions) / ours.seconds);
    // The wasm-interp rate divides our instruction count by its time, as both run the same module.
    std::printf("       %llu instructions; wasm-interp %.3g instr/s\n",
                static_cast<unsigned long long>(ours.instructions), static_cast<double>(ours.instructions) / theirs);
  }
  // Averaging logarithms gives the geometric mean: ratios 2 and 8 yield 4, not 5.
  return std::exp(log_sum / static_cast<double>(kernels().size()));
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& k : kernels())
    benchmark::RegisterBenchmark(("wasm/" + k.name).c_str(), bm_kernel, k)->Unit(benchmark::kMillisecond);
  // Benchmark flags such as a filter affect only the registered runs; the comparison afterwards
  // still covers every kernel.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double ratio = compare_with_wasm_interp();
  std::printf("%.2fx faster than wasm-interp\n", ratio);
  return 0;
}
