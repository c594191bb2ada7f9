// A model download's progress stream: 200,000 lines (about 20 MB) from the
// loopback Ollama in random chunks, first read by npm's ollama client (its
// pull iterator, in node), then through ai_pull with an emitter that records
// each event as the page would get it. The last line is
// "pull progress: <x> MB/s" (target: 50 or more).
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

  testing::TempDir dir;
  auto ai = ai::load_ai_state(dir.path());
  ai->settings.lock()->ollama_url = server.url();
  std::vector<RawJson> sent;
  const auto started = std::chrono::steady_clock::now();
  auto done = ai::ai_pull(*ai, "llama3.2", [&](const ai::PullEvent& event) { sent.push_back(ai::write_pull_event(event)); });
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  if (!done) {
    std::cerr << "the pull failed: " << done.error() << "\n";
    return 1;
  }
  std::cout << fmt::format("events sent: {}\n", sent.size());
  std::cout << fmt::format("pull progress: {:.0f} MB/s\n", megabytes / took.count());
  return 0;
}
