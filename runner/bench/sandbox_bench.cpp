// Scripts in the sandbox as the runner runs them (a fresh HostState, store
// and guest instance, the epoch ticker, the request written and the answer
// read back, each run) against the same glue and QuickJS built natively.
// Prints the engine's load time, the instantiate time, the warm `return 1`
// run, each workload, and last the line "sandbox slowdown: <x>x native",
// the geometric mean of the workloads' ratios.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/guest_run.hpp"
#include "engine/run.hpp"
#include "native_guest.hpp"

using namespace vantrel::runner;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The medians of `times` timed calls of each, after one untimed call of
// each. The calls alternate, so on a loaded machine both sides meet the
// same load rather than one a quiet spell and the other a busy one.
std::pair<double, double> paired_medians(int times, const std::function<void()>& sandbox,
                                         const std::function<void()>& native) {
  sandbox();
  native();
  std::vector<double> sandbox_ms, native_ms;
  for (int i = 0; i < times; ++i) {
    auto start = Clock::now();
    sandbox();
    sandbox_ms.push_back(ms_since(start));
    start = Clock::now();
    native();
    native_ms.push_back(ms_since(start));
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {median(sandbox_ms), median(native_ms)};
}

// The median of `times` timed calls, after one untimed call.
double median_ms(int times, const std::function<void()>& work) {
  work();
  std::vector<double> samples;
  for (int i = 0; i < times; ++i) {
    auto start = Clock::now();
    work();
    samples.push_back(ms_since(start));
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

struct Workload {
  const char* name;
  const char* source;
  int times;
};

const Workload workloads[] = {
    {"fib(25)",
     "function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2) }\n"
     "export function run() { return { n: fib(25) } }\n",
     11},
    {"strings and objects",
     "export function run() {\n"
     "  const rows = [];\n"
     "  for (let i = 0; i < 20000; i++)\n"
     "    rows.push({ id: i, name: 'item ' + i, tags: ['a' + (i % 7), 'b' + (i % 13)] });\n"
     "  const index = {};\n"
     "  for (const r of rows) (index[r.tags.join('-')] ?\?= []).push(r.name.toUpperCase());\n"
     "  let text = '';\n"
     "  for (const k of Object.keys(index).sort()) text += k + ':' + index[k].length + ';';\n"
     "  const parsed = JSON.parse(JSON.stringify(rows.slice(0, 2000)));\n"
     "  return { keys: Object.keys(index).length, size: text.length, ids: parsed.reduce((s, r) => s + r.id, 0) };\n"
     "}\n",
     11},
};

constexpr Limits limits{10'000, 64, 100'000'000'000};

RunResult sandbox_run(const GuestEngine& engine, const char* source) {
  return run_script(engine, RunRequest{source, nullptr, false, limits}, nullptr);
}

std::string native_run(const char* source) {
  HostState host(memory_limit_bytes(limits.memory_mb), nullptr);
  return run_native_guest(guest_request(source, nullptr), heap_limit_for(limits.memory_mb), host);
}

bool check(const RunResult& sandbox, const std::string& native, const char* name) {
  if (sandbox.failure || !native.starts_with("{\"ok\":")) {
    std::fprintf(stderr, "sandbox_bench: %s failed: %s / %s\n", name, sandbox.message.value_or("").c_str(),
                 native.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  auto load_start = Clock::now();
  auto engine = build_engine();
  double load_ms = ms_since(load_start);
  if (!engine) {
    std::fprintf(stderr, "sandbox_bench: %s\n", engine.error().c_str());
    return 1;
  }
  std::printf("engine with both guests loaded in %.1f ms\n", load_ms);

  double instantiate = median_ms(200, [&] {
    HostState host(memory_limit_bytes(limits.memory_mb), nullptr);
    auto store = make_run_store(*engine, host, limits);
    auto instance = add_host_functions(false).instantiate(*store, engine->plain);
    if (!instance) std::abort();
  });
  std::printf("instantiate: %.3f ms\n", instantiate);

  const char* return_1 = "export function run() { return { n: 1 } }";
  if (!check(sandbox_run(*engine, return_1), native_run(return_1), "return 1")) return 1;
  auto [warm, warm_native] =
      paired_medians(200, [&] { sandbox_run(*engine, return_1); }, [&] { native_run(return_1); });
  std::printf("warm return 1: %.3f ms in the sandbox, %.3f ms natively\n", warm, warm_native);

  double log_sum = 0;
  for (const Workload& w : workloads) {
    if (!check(sandbox_run(*engine, w.source), native_run(w.source), w.name)) return 1;
    auto [sandbox, native] =
        paired_medians(w.times, [&] { sandbox_run(*engine, w.source); }, [&] { native_run(w.source); });
    std::printf("%s: %.1f ms in the sandbox, %.1f ms natively, %.1fx\n", w.name, sandbox, native, sandbox / native);
    log_sum += std::log(sandbox / native);
  }
  std::printf("sandbox slowdown: %.1fx native\n", std::exp(log_sum / std::size(workloads)));
  return 0;
}
