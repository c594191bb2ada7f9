// A later "Tag moved to a new image" check watching every tag ("*") of an
// ECR repository with 3,000 tags, 100 of which have moved 20 times before;
// ten tags moved since. The three DescribeImages pages come from the fake
// host, and the saved state is read and written as in every check. Last
// line: "image watch check: <x> ms for 3000 tags".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "check_timing.hpp"
#include "pipelines/nodes/containers/containers.hpp"
#include "support/fake_pipeline_host.hpp"

namespace vantrel {
namespace {

constexpr int kTags = 3000;
constexpr int kMovedTags = 100;
constexpr char kKey[] = "containers/p/n/aws";

std::string digest(int n, int round) { return fmt::format("sha256:{:056x}{:08x}", n, round); }

std::vector<Json> make_pages(int moved_round) {
  std::vector<Json> pages;
  for (int p = 0; p < 3; ++p) {
    Json details = Json::array();
    for (int i = 0; i < 1000; ++i) {
      const int n = p * 1000 + i;
      // Ten of the often-moved tags point somewhere new.
      const int round = n < 10 ? moved_round : 0;
      details.push_back({{"imageDigest", digest(n, round)},
                         {"imageTags", {fmt::format("v{}", n)}},
                         {"registryId", "123456789012"},
                         {"repositoryName", "api"},
                         {"imagePushedAt", 1'700'000'000.0 + n},
                         {"imageSizeInBytes", 48'211'000 + n}});
    }
    Json page{{"imageDetails", std::move(details)}};
    if (p < 2) page["nextToken"] = std::to_string(p + 1);
    pages.push_back(std::move(page));
  }
  return pages;
}

std::string saved_state(const std::string& watch) {
  nodes::ImagePos pos;
  pos.watch = watch;
  pos.started = true;
  for (int n = 0; n < kTags; ++n) pos.tags[fmt::format("v{}", n)] = digest(n, 0);
  for (int n = 0; n < kMovedTags; ++n) {
    auto& past = pos.past[fmt::format("v{}", n)];
    for (int r = 1; r <= 20; ++r) past.push_back(digest(n, 1000 + r));
  }
  return nodes::image_pos_to_json(pos);
}

}  // namespace
}  // namespace vantrel

int main() {
  using namespace vantrel;
  auto host = std::make_shared<testing::FakePipelineHost>();
  const Json settings{{"region", "eu-west-1"}, {"repository", "api"}, {"tag", "*"}};
  auto trigger = nodes::make_image_watcher(nodes::kEcrSource, true, settings, TriggerContext{"p/n", "aws", host});
  const std::string saved = saved_state("ecr|api (eu-west-1)|*");
  std::vector<double> times;
  for (int round = 1; round <= 30; ++round) {
    host->memory.clear();
    host->memory[kKey] = saved;
    host->replies.clear();
    for (auto& page : make_pages(round)) {
      nodes::HttpResponse answer;
      answer.json = std::move(page);
      host->replies.push_back(std::move(answer));
    }
    host->sent.clear();
    host->memory_writes.clear();
    if (!bench::time_check(times, round, 10, [&] { return trigger->check(host->fake_clock().now_ms()); })) return 1;
  }
  bench::print_check_times(std::move(times), "image watch check", fmt::format("{} tags", kTags));
  return 0;
}
