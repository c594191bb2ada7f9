// A custom step's script through the host's sandbox operation to a warm
// vantrel-sandbox and back, after the cold start that the first run pays.
// Its last line: "custom step round trip: <x> ms" (the median of warm runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/clock.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/sandbox_client.hpp"
#include "pipelines/store/store.hpp"

using namespace vantrel;

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  PipelineHost host(PipelinesStore::pending(), system_clock());
  host.slots().sandbox.set([client = SandboxClient::make(VANTREL_SANDBOX_PROGRAM, shared_system_clock())](
                               const SandboxRequest& request) { return client->run(request); });
  const SandboxRequest request{"export function run(input){return {n:1}}", Json::object(), {}, 2000, 100'000'000, 64,
                               false};

  auto start = std::chrono::steady_clock::now();
  auto first = host.sandbox_run(request);
  if (!first || first->failure) {
    std::fprintf(stderr, "the first run failed: %s\n",
                 first ? first->message.value_or("").c_str() : first.error().c_str());
    return 1;
  }
  std::printf("cold start (spawn, ready and a first run): %.1f ms\n", ms_since(start));

  constexpr int runs = 300;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    start = std::chrono::steady_clock::now();
    auto result = host.sandbox_run(request);
    times.push_back(ms_since(start));
    if (!result || result->failure) {
      std::fprintf(stderr, "run %d failed\n", i);
      return 1;
    }
  }
  std::sort(times.begin(), times.end());
  std::printf("warm runs: %d, fastest %.3f ms, slowest %.3f ms\n", runs, times.front(), times.back());
  std::printf("custom step round trip: %.3f ms\n", times[times.size() / 2]);
  return 0;
}
