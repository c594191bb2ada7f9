// The planner's own work for one plan, without the model: the context, the
// first question, the corrections, the settings question and the build over
// the program's catalogue, for twenty scripted 8-step answers. Its last line
// is "planner: <x> ms per plan" (the median of 21 rounds of twenty plans).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/planner/plan_build.hpp"
#include "pipelines/planner/plan_context.hpp"
#include "pipelines/planner/plan_questions.hpp"
#include "pipelines/planner/planner_text.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::planner;

constexpr int kPlans = 20;
constexpr int kRounds = 21;

// One request with the two answers a model would have given: first is read as the plan, settings
// as the reply to the settings question.
struct Script {
  std::string request;
  Json first;
  Json settings;
};

std::vector<Script> scripts() {
  const std::vector<std::vector<std::string>> chains = {
      {"gmail.trigger.new_email", "ai.summarize", "logic.approval", "local.notify.desktop", "ai.draft_reply",
       "logic.approval", "gmail.action.reply", "local.notify.sound"},
      {"github.trigger.new_push", "logic.merge", "jira.action.comment", "local.notify.desktop", "ai.ask",
       "local.notify.feed", "ai.summarize", "local.notify.speak"},
      {"local.schedule.daily", "ai.ask", "ai.summarize", "local.notify.desktop", "none", "ai.extract_task",
       "todoist.action.create_task", "local.notify.sound"},
      {"local.clipboard.changed", "ai.cloud", "ai.summarize", "local.notify.desktop", "made.up", "logic.approval",
       "local.notify.feed", "local.notify.speak"},
  };
  std::vector<Script> out;
  for (int i = 0; i < kPlans; ++i) {
    // The four chains take turns, so each is used by five of the twenty plans.
    const auto& chain = chains[static_cast<std::size_t>(i) % chains.size()];
    Json steps = Json::array();
    for (const auto& type : chain) steps.push_back({{"type", type}, {"purpose", "do the part " + type}});
    Json settings = Json::object();
    // All eight steps get the same three values, whatever their type. The keys s1 to s8 follow the
    // position in the chain, counted from 1.
    for (int s = 1; s <= 8; ++s) {
      settings["s" + std::to_string(s)] = {{"text", "At {{start}} – {{end}}: {{summary}} for ann@example.org"},
                                           {"at", "07:30"},
                                           {"subject", "None"}};
    }
    // The name comes with spaces, curly quotes and a full stop around it, as a model might write
    // it, so the build gets untidy text to work on.
    settings["whole_pipeline_name"] = fmt::format("  \u201cPlan {}.\u201d ", i);
    // The number at the end makes each of the twenty requests a different text.
    out.push_back({fmt::format("every morning at 7:30 summarize my gmail and github pushes for ann@example.org, "
                               "fax it to the bank and tell me on example.com #{}",
                               i),
                   Json{{"summary", "A plan."}, {"steps", std::move(steps)}, {"missing", {"send a fax"}}},
                   std::move(settings)});
  }
  return out;
}

}  // namespace

int main() {
  const auto& catalogue = *nodes::node_catalogue();
  const auto plans = scripts();
  // Stays empty, so each build starts from a pipeline without nodes.
  const std::vector<Node> existing;
  PlannerSources sources;
  sources.account_providers = {"google", "github", "jira"};
  sources.email_lists = {{"l1", "Team"}};
  // The first plan pays for the catalogue and the patterns; it is not measured.
  (void)planner_context_from(plans[0].request, sources);
  std::vector<double> rounds;
  std::size_t nodes_built = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& script : plans) {
      // The steps depend on each other in this order: the context feeds the question and the
      // build, and the plan must be read and corrected before its kinds are looked up and its
      // nodes are built.
      const PlannerContext context = planner_context_from(script.request, sources);
      const PlannerQuestion first = plan_question(script.request, context, catalogue);
      // The scripted answer takes the place of the model's, so no waiting for a model enters the
      // time.
      PlanAnswer plan = read_plan_answer(script.first);
      correct_plan(plan, script.request, catalogue);
      // The same list name as in sources.email_lists, handed over separately because
      // settings_prompt takes the names alone.
      std::vector<std::string> names{"Team"};
      const auto second = settings_prompt(script.request, planned_kinds(plan, context.tools, catalogue), names);
      const PlanResult result = build_planned_pipeline(
          {script.request, plan, script.settings, existing, "bench", context.tools, context.email_lists}, catalogue);
      // Using every result keeps the work from being optimised away. The sum also counts one for a
      // settings question and one for a first question with text, so over 420 plans up to 840 of
      // the printed total are not nodes.
      nodes_built += result.nodes.size() + (second ? 1 : 0) + (first.user.empty() ? 0 : 1);
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    // A round's entry is its mean per plan: 10 ms for the twenty plans is stored as 0.5.
    rounds.push_back(took.count() / kPlans);
  }
  // What a hostile request or answer costs the planner's own work.
  {
    std::string request;
    // Makes one unbroken text of 100,000 characters without a single space, a hard case for
    // pattern matching.
    for (int i = 0; i < 50'000; ++i) request += "a-";
    Json many = Json::array();
    for (int i = 0; i < 100'000; ++i) many.push_back("missing");
    // There are no steps but 100,000 missing entries, so the cost lies in handling that list. With
    // no steps there is nothing to set either, and the build below gets a null settings value.
    const Json answer{{"summary", "s"}, {"steps", Json::array()}, {"missing", std::move(many)}};
    const auto start = std::chrono::steady_clock::now();
    const PlannerContext context = planner_context_from(request, sources);
    (void)plan_question(request, context, catalogue);
    PlanAnswer plan = read_plan_answer(answer);
    correct_plan(plan, request, catalogue);
    const PlanResult result =
        build_planned_pipeline({request, plan, Json(), existing, "bench", context.tools, context.email_lists}, catalogue);
    // This time is printed on its own and never joins rounds, so it can't shift the median.
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::printf("hostile request and answer: %.1f ms (%zu gaps)\n", took.count(), result.gaps.size());
  }
  std::sort(rounds.begin(), rounds.end());
  std::printf("built %zu nodes\n", nodes_built);
  // With 21 rounds the middle is index 10, with ten rounds on either side, so one slow round
  // hardly moves the figure.
  std::printf("planner: %.3f ms per plan\n", rounds[rounds.size() / 2]);
  return 0;
}
