// A clean proposal of 500 steps and about 1 MB judged and imported against
// the program's own catalogue, the way check_pipeline hands it in: read as
// text through the strict reader, then the whole intake. Its last line is
// "proposal intake: <x> ms for 500 nodes" (the median of 21 runs); the line
// before it times a proposal of the largest size whose edges all name missing
// steps, the shape that once took quadratic time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "pipelines/exchange/proposal_intake.hpp"
#include "pipelines/exchange/proposal_utils.hpp"
#include "pipelines/kinds/catalogue.hpp"

namespace {

using namespace vantrel;

constexpr int kNodes = 500;
constexpr int kRuns = 21;

// Custom steps, which need no account, each with a script of about 1.7 KB.
std::string bench_proposal(const nodes::NodeCatalogue& catalogue) {
  const nodes::NodeSpec* trigger = catalogue.find("local.schedule.every");
  const nodes::NodeSpec* step = catalogue.find("custom.script");
  Json nodes = Json::array();
  Json edges = Json::array();
  for (int i = 0; i < kNodes; ++i) {
    const nodes::NodeSpec& kind = i == 0 ? *trigger : *step;
    Json config = kind.default_config.is_object() ? kind.default_config : Json::object();
    if (i > 0) {
      config["source"] = fmt::format("// step {}\n", i) + std::string(1620, ' ') +
                         "export function run(input) {\n  return { result: 1 };\n}\n";
    }
    nodes.push_back({{"id", fmt::format("step-{}", i)},
                     {"typeId", kind.type_id},
                     {"position", {{"x", i * 40}, {"y", i % 7 * 120}}},
                     {"config", std::move(config)}});
    if (i > 0) {
      edges.push_back({{"fromNode", fmt::format("step-{}", i - 1)},
                       {"fromPort", "out"},
                       {"toNode", fmt::format("step-{}", i)},
                       {"toPort", "in"}});
    }
  }
  return write_json(Json{{"name", "Bench"}, {"nodes", std::move(nodes)}, {"edges", std::move(edges)}});
}

// One trigger and as many edges between missing steps as the size limit allows.
std::string missing_ids_proposal() {
  Json proposal = {{"name", "P"},
                   {"nodes", Json::array({{{"id", "every"}, {"typeId", "local.schedule.every"}, {"position", {{"x", 0}, {"y", 0}}}}})},
                   {"edges", Json::array()}};
  std::size_t size = write_json(proposal).size();
  for (int i = 0;; ++i) {
    const std::string id = "missing-" + std::to_string(i);
    Json next = {{"fromNode", id}, {"fromPort", "out"}, {"toNode", id + "-b"}, {"toPort", "in"}};
    const std::size_t grows = write_json(next).size() + 1;
    if (size + grows > kMaxProposalBytes) break;
    size += grows;
    proposal["edges"].push_back(std::move(next));
  }
  return write_json(proposal);
}

double median_ms(const std::string& text, const PermissionContext& context, const nodes::NodeCatalogue& catalogue,
                 int runs) {
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const auto started = std::chrono::steady_clock::now();
    auto proposal = parse_json(text);
    if (proposal) (void)intake_proposed_pipeline(*proposal, context, catalogue);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  const auto& catalogue = *nodes::node_catalogue();
  const std::string text = bench_proposal(catalogue);
  PermissionContext context;
  context.cloud_provider = "anthropic";
  std::vector<double> times;
  for (int run = 0; run < kRuns; ++run) {
    const auto started = std::chrono::steady_clock::now();
    auto proposal = parse_json(text);
    if (!proposal) {
      std::fprintf(stderr, "intake_bench: %s\n", proposal.error().c_str());
      return 1;
    }
    const ProposalCheck check = intake_proposed_pipeline(*proposal, context, catalogue);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    if (!check.problems.empty() || !check.draft) {
      std::fprintf(stderr, "intake_bench: the proposal was refused: %s\n",
                   check.problems.empty() ? "no draft" : check.problems.front().c_str());
      return 1;
    }
    if (!check.still_to_fill.empty()) {
      std::fprintf(stderr, "intake_bench: %zu steps still have something to fill\n", check.still_to_fill.size());
      return 1;
    }
  }
  std::sort(times.begin(), times.end());
  const std::string missing = missing_ids_proposal();
  std::printf("missing ids across a megabyte: %.1f ms (%zu bytes)\n", median_ms(missing, context, catalogue, 7),
              missing.size());
  std::printf("proposal: %zu bytes\n", text.size());
  std::printf("proposal intake: %.1f ms for %d nodes\n", times[times.size() / 2], kNodes);
  return 0;
}
