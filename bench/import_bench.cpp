// A pipeline file of 500 steps and about 1 MB made into a draft against the
// program's own catalogue, the way the import command does it: read from the
// disk, checked against a real store's feeds and tags, kept and written out
// for the page. Its last line is
// "pipeline import: <x> ms for 500 nodes" (the median of 21 imports).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/exchange/import.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/pipelines.hpp"
#include "support/store_fixture.hpp"

namespace {

using namespace vantrel;

constexpr int kNodes = 500;
constexpr int kRuns = 21;

std::string bench_file(const nodes::NodeCatalogue& catalogue) {
  std::vector<const nodes::NodeSpec*> steps;
  for (const auto& kind : catalogue.types) {
    if (kind.kind == NodeKind::action || kind.kind == NodeKind::logic || kind.kind == NodeKind::ai) {
      steps.push_back(&kind);
    }
  }
  Json nodes = Json::array();
  Json edges = Json::array();
  for (int i = 0; i < kNodes; ++i) {
    const auto& kind = *steps[static_cast<std::size_t>(i) % steps.size()];
    Json config = kind.default_config.is_object() ? kind.default_config : Json::object();
    // Long texts, as a step with a written prompt or message has them.
    config["notes"] = std::string(1650, 'n');
    config["confirm"] = false;
    nodes.push_back({{"id", fmt::format("node-{}", i)},
                     {"kind", node_kind_name(kind.kind)},
                     {"typeId", kind.type_id},
                     {"position", {{"x", i * 40}, {"y", i % 7 * 120}}},
                     {"config", std::move(config)},
                     {"accountRef", "acc-of-sender"}});
    if (i > 0) {
      edges.push_back({{"id", fmt::format("edge-{}", i)},
                       {"fromNode", fmt::format("node-{}", i - 1)},
                       {"fromPort", "out"},
                       {"toNode", fmt::format("node-{}", i)},
                       {"toPort", "in"}});
    }
  }
  return write_json(Json{{"format", "vantrel.pipeline"},
                         {"version", 1},
                         {"vantrel", "0.1.1"},
                         {"name", "Bench"},
                         {"nodes", std::move(nodes)},
                         {"edges", std::move(edges)},
                         {"slots", Json::array()}});
}

}  // namespace

// With a path, that file is timed instead of the made one.
int main(int argc, char** argv) {
  testing::StoreFixture store;
  Pipelines pipelines;
  pipelines.store = store.shared();
  pipelines.engine.catalogue = nodes::node_catalogue();
  std::filesystem::path path = store.dir() / "bench.json";
  if (argc > 1) {
    path = argv[1];
  } else {
    std::ofstream(path, std::ios::binary) << bench_file(catalogue_of(pipelines));
  }
  std::printf("file: %ju bytes\n", static_cast<std::uintmax_t>(std::filesystem::file_size(path)));
  const AskOpenPath ask = [&] { return std::optional<std::filesystem::path>(path); };
  std::vector<double> ms;
  for (int run = 0; run < kRuns; ++run) {
    const auto started = std::chrono::steady_clock::now();
    auto draft = import_pipeline_from_file(pipelines, ask);
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (!draft) return std::fprintf(stderr, "%s\n", draft.error().c_str()), 1;
    if (argc == 1 && parse_json(**draft).value_or(Json())["nodeCount"] != kNodes) {
      return std::fprintf(stderr, "lost nodes\n"), 1;
    }
    ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("pipeline import: %.1f ms for %d nodes\n", ms[ms.size() / 2], kNodes);
  return 0;
}
