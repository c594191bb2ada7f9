// A model download's progress stream: 200,000 lines (about 20 MB) from the
// loopback Ollama in random chunks, first read by npm's ollama client (its
// pull iterator, in node) and by curl to nowhere (what the loopback server and
// HTTP alone allow), then through ai_pull with an emitter that records each
// event as the page would get it, with the CPU time of the thread that reads.
// The last line is "pull progress: <x> MB/s" (target: 50 or more).
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "ai/model_pull.hpp"
#include "support/ollama_double.hpp"
#include "support/temp_dir.hpp"

using namespace vantrel;

int main() {
  constexpr int kLines = 200'000;
  std::string stream = "{\"status\":\"pulling manifest\"}\n";
  const std::uint64_t total = 2019393189;
  for (int i = 1; i <= kLines; ++i) {
    stream += fmt::format(
        R"({{"status":"pulling dde5aa3fc5ff","digest":"sha256:dde5aa3fc5ff","total":{},"completed":{}}})", total,
        total / kLines * i);
    stream += '\n';
  }
  stream += "{\"status\":\"verifying sha256 digest\"}\n{\"status\":\"writing manifest\"}\n{\"status\":\"success\"}\n";
  std::vector<std::string> pieces;
  std::mt19937 random(93);
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t size = std::uniform_int_distribution<std::size_t>(1, 16384)(random);
    pieces.push_back(stream.substr(at, size));
    at += size;
  }
  testing::OllamaDouble server;
  server.set_pull({.pieces = pieces});
  const double megabytes = static_cast<double>(stream.size()) / 1e6;

  const auto script = std::filesystem::path(VANTREL_SOURCE_DIR) / "tests" / "ollama_js" / "check_pull.mjs";
  const std::string command = fmt::format("node '{}' '{}' llama3.2 --quiet", script.string(), server.url());
  if (FILE* node = ::popen(command.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, node)) {
      auto read = parse_json(line);
      if (read && read->contains("ms")) {
        std::cout << fmt::format("ollama pull iterator (node): {:.0f} MB/s ({} parts)\n",
                                 megabytes / ((*read)["ms"].get<double>() / 1000.0), (*read)["parts"].get<int>());
      } else {
        std::cout << "ollama pull iterator (node): " << line;
      }
    }
    ::pclose(node);
  }

  const std::string curl = fmt::format(
      "curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d '{{\"model\":\"llama3.2\"}}' "
      "-w '%{{size_download}} %{{time_total}}' '{}/api/pull'",
      server.url());
  if (FILE* run = ::popen(curl.c_str(), "r")) {
    double bytes = 0, seconds = 0;
    if (std::fscanf(run, "%lf %lf", &bytes, &seconds) == 2 && seconds > 0) {
      std::cout << fmt::format("curl on the same stream: {:.0f} MB/s\n", bytes / 1e6 / seconds);
    }
    ::pclose(run);
  }

  testing::TempDir dir;
  auto ai = ai::load_ai_state(dir.path());
  ai->settings.lock()->ollama_url = server.url();
  std::vector<RawJson> sent;
  auto thread_cpu = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  };
  const double cpu_before = thread_cpu();
  const auto started = std::chrono::steady_clock::now();
  auto done = ai::ai_pull(*ai, "llama3.2", [&](const ai::PullEvent& event) { sent.push_back(ai::write_pull_event(event)); });
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  const double cpu = thread_cpu() - cpu_before;
  if (!done) {
    std::cerr << "the pull failed: " << done.error() << "\n";
    return 1;
  }
  std::cout << fmt::format("events sent: {}\n", sent.size());
  std::cout << fmt::format("reading thread: {:.0f} ms of CPU in {:.0f} ms\n", cpu * 1000, took.count() * 1000);
  std::cout << fmt::format("pull progress: {:.0f} MB/s\n", megabytes / took.count());
  return 0;
}
