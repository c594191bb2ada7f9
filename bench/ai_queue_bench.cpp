// Local-AI requests of several runs at once through call_local_ai and the
// work queue, with the model's answer made instantly in process: what the
// queue itself costs a step (turns, rows, snapshots, the change event's JSON).
// Last line: "local-AI queue overhead: <x> ms per request".
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "ai/local_ai_requests.hpp"
#include "ai/ollama_client.hpp"
#include "base/clock.hpp"
#include "pipelines/engine/waiting_steps.hpp"

int main() {
  using namespace vantrel;
  constexpr int kThreads = 4;
  constexpr int kRunsPerThread = 2500;
  std::size_t events = 0;
  auto ai = ai::load_ai_state(std::unexpected(std::string("no settings in a benchmark")),
                              [&events](const ai::AiQueueSnapshot& snapshot) {
                                // What the change event costs before the window gets it: the
                                // payload emit_ai_queue_changed hands to emit_to, and the text
                                // emit_to writes of it.
                                events += !write_json(ai::ai_queue_payload(snapshot)).empty();
                              });
  ai->ask = [](ai::Ai&, const ai::LocalAiRequest&, const std::atomic<bool>*) -> std::expected<Json, std::string> {
    return Json{{"summary", "ok"}};
  };
  const Json request{{"system", "s"}, {"prompt", "p"}, {"format", nullptr}, {"maxTokens", 1500}};
  std::atomic<int> failures{0};
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRunsPerThread; ++i) {
        std::string run = fmt::format("run-{}-{}", t, i);
        const std::uint64_t now = wall_ms();
        set_ai_step_context(AiStepContext{run, fmt::format("p{}", t), "Digest", "Schedule", "Summarize", {}, now, now});
        if (!ai::call_local_ai(*ai, system_clock(), request)) ++failures;
        set_ai_step_context(std::nullopt);
        ai::end_ai_queue_row(*ai->queue, run, true);  // the run ends, as the executor ends it
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  const int total = kThreads * kRunsPerThread;
  std::printf("%d requests from %d run threads, %zu queue events, %d failures\n", total, kThreads, events,
              failures.load());
  std::printf("local-AI queue overhead: %.4f ms per request\n", ms / total);
  return failures.load() == 0 ? 0 : 1;
}
