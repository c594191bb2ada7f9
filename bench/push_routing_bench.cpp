// Routing one push of 100 commits by task: messages of 1,000 characters,
// each naming three of 20 Linear issues by key among 1,000 known team keys,
// the commits' files answered at once by the host. Its last line is
// "push routing: <x> ms for 100 commits".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "pipelines/nodes/github_push/task_links.hpp"
#include "support/fake_pipeline_host.hpp"

namespace {

using vantrel::Json;

// Commit i names issues 1 + i % 20, 1 + (i + 7) % 20 and 1 + (i + 13) % 20. The offsets differ
// within 20, so the three are distinct: commit 0 names ENG-1, ENG-8 and ENG-14, commit 19 names
// ENG-20, ENG-7 and ENG-13. Over 100 commits each of the 20 issues comes up 15 times.
Json push_record() {
  Json commits = Json::array();
  for (int i = 0; i < 100; ++i) {
    std::string message = fmt::format("Fix the login form for ENG-{}, ENG-{} and ENG-{}. ", 1 + i % 20,
                                      1 + (i + 7) % 20, 1 + (i + 13) % 20);
    while (message.size() < 1'000) message += "Longer notes about what changed and why it matters here. ";
    // The loop adds whole sentences and overshoots, so this cuts to the exact length. The keys sit
    // in the first sentence and survive the cut.
    message.resize(1'000);
    const std::string sha = fmt::format("{:040x}", i + 1);
    commits.push_back({{"sha", sha}, {"short", sha.substr(0, 7)}, {"message", message}, {"author", "ana"},
                       {"at", "2026-10-27T11:30:00Z"}, {"url", "https://github.com/acme/web/commit/" + sha}});
  }
  return Json{{"service", "github"}, {"repo", "acme/web"}, {"branch", "main"}, {"pushes", Json::array()},
              {"pushCount", 1}, {"commits", commits}, {"commitCount", 100}, {"more", nullptr},
              {"compareUrl", "https://github.com/acme/web/compare/a...b"}, {"link", "https://github.com/acme/web/compare/a...b"}};
}

}  // namespace

int main() {
  auto host = std::make_shared<vantrel::testing::FakePipelineHost>();
  host->send_through([](std::string_view, const vantrel::nodes::HttpRequest& request) -> vantrel::HttpAnswer {
    // The file name comes from the last six characters of the URL, so a request URL must have at
    // least six.
    Json files = Json::array({{{"filename", "src/" + request.url.substr(request.url.size() - 6) + ".ts"},
                               {"status", "modified"}, {"patch", "+a\n-b"}}});
    return vantrel::nodes::HttpResponse{{}, std::nullopt, Json{{"files", files}}, 200};
  });
  vantrel::nodes::TaskKeys keys;
  keys.web = "https://linear.app/acme";
  for (int i = 0; i < 999; ++i) keys.keys.push_back(fmt::format("T{}", i));
  // ENG goes in last, behind T0 to T998, so a front-to-back search of the list meets it after all
  // the others.
  keys.keys.push_back("ENG");
  const Json settings = {{"taskLinks", "linear"}, {"_stepHasTask", true}};
  const Json record = push_record();

  constexpr int kRounds = 50;
  std::vector<double> ms;
  for (int round = 0; round < kRounds; ++round) {
    // Emptied before the clock starts, so the clearing isn't part of the time.
    host->sent.clear();
    const auto start = std::chrono::steady_clock::now();
    auto payloads = vantrel::nodes::split_push_by_task(*host, "acct-1", settings, keys, record);
    const auto end = std::chrono::steady_clock::now();
    // The messages name ENG-1 to ENG-20 and nothing else, hence 20 payloads. Any other count ends
    // the benchmark, as its time would be for different work.
    if (!payloads || payloads->size() != 20) {
      std::fprintf(stderr, "unexpected split\n");
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("rounds: %d, fastest %.3f ms, slowest %.3f ms\n", kRounds, ms.front(), ms.back());
  // With 50 sorted rounds this is index 25, the upper of the two middle values.
  std::printf("push routing: %.3f ms for 100 commits\n", ms[ms.size() / 2]);
  return 0;
}
