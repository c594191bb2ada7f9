// The pre-run check and the field picker over a 500-node pipeline shaped as
// a chain of diamonds (each step fans out to two that join again), with
// account steps: the shape on which walks that follow every path blow up.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipelines/engine/checks.hpp"
#include "pipelines/engine/field_flow.hpp"
#include "support/check_kinds.hpp"
#include "support/fake_kinds.hpp"

namespace {

using vantrel::AccountBrief;
using vantrel::Json;
using vantrel::NodeKind;

constexpr int kNodes = 500;
constexpr int kRounds = 50;

vantrel::Workflow diamonds() {
  vantrel::testing::GraphBuilder b("bench", "Diamonds");
  b.node("n0", "c.mail_trigger", Json::object(), NodeKind::trigger);
  std::string join = "n0";
  int made = 1;
  while (made + 3 <= kNodes) {
    const std::string left = "n" + std::to_string(made), right = "n" + std::to_string(made + 1),
                      next = "n" + std::to_string(made + 2);
    b.node(left, "c.local_ai", Json::object(), NodeKind::ai)
        .node(right, "slack.action.post", Json{{"text", "{{trigger.subject}} {{reply}}"}})
        .node(next, "c.think", Json::object(), NodeKind::logic)
        .edge(join, left)
        .edge(join, right)
        .edge(left, next)
        .edge(right, next)
        .account(right, made % 2 ? "acc-1" : "acc-2");
    join = next;
    made += 3;
  }
  for (; made < kNodes; ++made) {
    const std::string id = "n" + std::to_string(made);
    b.node(id, "c.pass").edge(join, id);
  }
  return b.build();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const auto catalogue = vantrel::testing::check_kinds();
  const vantrel::Workflow workflow = diamonds();
  std::vector<AccountBrief> briefs(2);
  briefs[0].id = "acc-1";
  briefs[0].email = "one@example.com";
  briefs[0].scopes = {"chat:write"};
  briefs[1].id = "acc-2";
  briefs[1].email = "two@example.com";
  briefs[1].provider = "slack";
  const std::string last = workflow.nodes.back().id;

  std::vector<double> times;
  std::size_t seen = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const auto found = vantrel::find_pipeline_problems(*catalogue, workflow, briefs);
    auto view = vantrel::build_flow_view(*catalogue, workflow.nodes, workflow.edges);
    const auto groups = vantrel::fields_in(view, last);
    const auto end = std::chrono::steady_clock::now();
    seen += found.problems.size() + (groups.before ? groups.before->fields.size() : 0);
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::printf("problems and fields seen: %zu over %d rounds\n", seen, kRounds);
  std::printf("pre-run check: %.3f ms for %zu nodes\n", median(times), workflow.nodes.size());
  return 0;
}
