// Three cloud answers that never end on their own, each from its loopback
// provider at once: endless text (Anthropic), endless keep-alive comments
// (OpenAI) and a trickle of one byte a second (Gemini, with a 5-second time
// limit in place of 30 minutes). Each must stop with its sentence while the
// process's peak memory stays within 40 MB, and OpenRouter sends made
// meanwhile must not take over 100 ms longer than alone.
// Last line: "cloud bounds: <x> MB peak, <y> ms slower". Run: build/bench/cloud_bounds_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "ai/cloud/cloud_models.hpp"
#include "ai/cloud/cloud_request.hpp"
#include "ai/cloud/cloud_send.hpp"
#include "peak_memory.hpp"
#include "support/cloud_doubles.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::ai;
using Steady = std::chrono::steady_clock;

constexpr int kAloneSends = 20;

double rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

CloudRequest bench_request(CloudProvider provider) {
  return build_cloud_request("bench", *find_cloud_model(provider, default_model_id(provider)), "Be brief.",
                             {{"user", "Hi"}}, {}, {});
}

CloudSendOutcome bench_send(const Ai& ai, CloudProvider provider, const CloudStreamLimits& limits = {}) {
  const CloudRequest request = bench_request(provider);
  const HttpHeaders key{{request.key_header,
                         request.key_header == "Authorization" ? std::string("Bearer sk-bench") : "sk-bench"}};
  std::size_t text_bytes = 0;
  return stream_cloud_answer(ai.http, request, key, nullptr, [&](std::string piece) { text_bytes += piece.size(); },
                             kCloudIdleLimit, limits);
}

double ms_since(Steady::time_point started) {
  return std::chrono::duration<double, std::milli>(Steady::now() - started).count();
}

// Chunks made as the double writes them, so it holds none of them.
std::function<std::optional<std::string>()> repeating(std::string chunk) {
  return [chunk = std::move(chunk)]() -> std::optional<std::string> { return chunk; };
}

}  // namespace

int main() {
  auto ai = load_ai_state(std::unexpected(std::string("no data folder")));
  testing::CloudDouble text_double(CloudProvider::anthropic);
  testing::CloudDouble pings_double(CloudProvider::openai);
  testing::CloudDouble trickle_double(CloudProvider::gemini);
  testing::CloudDouble other_double(CloudProvider::openrouter);

  std::string text_events;
  const std::string piece(1000, 'x');
  for (int i = 0; i < 16; ++i) {
    text_events += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
                   "{\"type\":\"text_delta\",\"text\":\"" + piece + "\"}}\n\n";
  }
  text_double.answer({.chunks = {testing::recorded_stream_without_end(CloudProvider::anthropic, {"Start"})},
                      .more = repeating(text_events)});
  std::string comments;
  for (int i = 0; i < 256; ++i) comments += ": keep-alive\n\n";
  pings_double.answer({.chunks = {testing::recorded_stream_without_end(CloudProvider::openai, {"Start"})},
                       .more = repeating(comments)});
  trickle_double.answer({.gap = std::chrono::seconds(1), .more = repeating("d")});
  other_double.answer({.chunks = testing::cut_every(
                           testing::recorded_stream(CloudProvider::openrouter, {"A ", "short ", "answer."}), 64)});

  std::vector<double> alone;
  for (int i = 0; i < kAloneSends; ++i) {
    const auto started = Steady::now();
    if (bench_send(*ai, CloudProvider::openrouter).error) {
      std::cerr << "the plain send failed\n";
      return 1;
    }
    alone.push_back(ms_since(started));
  }
  std::sort(alone.begin(), alone.end());
  const double alone_median = alone[alone.size() / 2];

  const double before_mb = rss_mb();
  bench::clear_peak();
  CloudStreamLimits trickle_limits;
  trickle_limits.time = std::chrono::seconds(5);
  const auto started = Steady::now();
  auto text = std::async(std::launch::async, [&] { return bench_send(*ai, CloudProvider::anthropic); });
  auto pings = std::async(std::launch::async, [&] { return bench_send(*ai, CloudProvider::openai); });
  auto trickle = std::async(std::launch::async, [&] { return bench_send(*ai, CloudProvider::gemini, trickle_limits); });

  double slowest = 0;
  int others = 0;
  while (trickle.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    const auto sent_at = Steady::now();
    if (bench_send(*ai, CloudProvider::openrouter).error) {
      std::cerr << "a send beside the endless ones failed\n";
      return 1;
    }
    slowest = std::max(slowest, ms_since(sent_at));
    ++others;
  }
  const double peak = bench::peak_mb();

  bool sentences = true;
  const auto report = [&](const char* what, const CloudSendOutcome& outcome, const char* sentence,
                          std::string_view company) {
    const std::string said = outcome.error ? fmt_cloud_error(*outcome.error) : std::string("finished");
    const std::string wanted = fmt::format(fmt::runtime(sentence), company);
    std::cout << fmt::format("{}: {}\n", what, said);
    if (said != wanted) sentences = false;
  };
  report("endless text", text.get(), kCloudAnswerTooLong, provider_company(CloudProvider::anthropic));
  report("endless keep-alives", pings.get(), kCloudStreamTooLong, provider_company(CloudProvider::openai));
  report("trickle", trickle.get(), kCloudAnswerTooSlow, provider_company(CloudProvider::gemini));
  std::cout << fmt::format("three endless answers ended in {:.0f} ms\n", ms_since(started));
  std::cout << fmt::format("memory: {:.1f} MB before, {:.1f} MB peak meanwhile (limit 40)\n", before_mb, peak);
  std::cout << fmt::format("OpenRouter sends: {:.1f} ms alone (median of {}), {:.1f} ms the slowest of {} meanwhile "
                           "(limit +100)\n",
                           alone_median, kAloneSends, slowest, others);
  if (!sentences) std::cout << "an endless answer did not end with its sentence\n";
  std::cout << fmt::format("cloud bounds: {:.1f} MB peak, {:.1f} ms slower\n", peak, slowest - alone_median);
  return sentences && peak <= 40 && slowest - alone_median <= 100 ? 0 : 1;
}
