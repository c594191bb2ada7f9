// list_step_types over the program's own catalogue with the queries an AI
// app may send: a few words, and 4 MiB of distinct words, which must answer
// as fast as a short one. Prints the slowest of each last.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp_server/catalogue_tools.hpp"

namespace {

using namespace vantrel;

double slowest_ms(const nodes::NodeCatalogue& catalogue, const std::string& query, int rounds) {
  double slowest = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const Json answer = mcp_server::list_step_types(catalogue, std::nullopt, query);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (answer.is_null()) return -1;
    slowest = std::max(slowest, took.count());
  }
  return slowest;
}

}  // namespace

int main() {
  const auto& catalogue = *nodes::node_catalogue();
  std::string hostile;
  for (int i = 0; hostile.size() < 4 * 1024 * 1024; ++i) hostile += "w" + std::to_string(i) + " ";
  const double words = slowest_ms(catalogue, "gmail send", 20);
  const double flood = slowest_ms(catalogue, hostile, 20);
  std::printf("step search, two words: %.2f ms\n", words);
  std::printf("step search, 4 MiB of distinct words: %.2f ms\n", flood);
  return 0;
}
