// pipelines_plan: the user's words become a draft pipeline for review. The
// local AI chooses and fills the steps; the catalogue, the settings schemas
// and the build's checks judge every answer. Nothing is stored.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/planner/custom_writer.hpp"
#include "pipelines/planner/plan_build.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel {
struct Pipelines;
namespace ai {
struct Ai;
struct OllamaClient;
}  // namespace ai
namespace commands {
class CommandRegistry;
}
}  // namespace vantrel

namespace vantrel {

inline constexpr char kDescribePipeline[] = "Describe what the pipeline should do.";
inline constexpr char kShuttingDown[] = "Vantrel is shutting down.";
inline constexpr char kPlanLabel[] = "Create with AI";
// Answers longer than this are no answer: a real one is a few kilobytes.
inline constexpr std::size_t kMaxPlannerAnswerBytes = 64 * 1024;

struct PlannerAccess {
  const ai::OllamaClient& client;
  std::string_view model;
  double temperature = 0;
};

// One question from the job's thread: the answer as JSON, or the sentence.
std::expected<Json, std::string> ask_planner_ai(const PlannerAccess& access, const planner::PlannerQuestion& question,
                                                std::uint32_t max_tokens);

std::expected<planner::PlanResult, std::string> plan_prompt(std::string_view request, const std::vector<Node>& existing,
                                                            const planner::PlannerContext& context,
                                                            const PlannerAccess& access);

std::expected<OrderedJson, std::string> pipelines_plan(ai::Ai& ai, Pipelines* pipelines, std::string_view request,
                                                       const std::vector<Node>& existing, bool again);

inline constexpr char kWriteLabel[] = "Write with AI";

// pipelines_custom_write: the local AI writes a custom step's module and the
// sandbox of `host` test-loads it.
std::expected<OrderedJson, std::string> pipelines_custom_write(ai::Ai& ai, PipelineHost* host,
                                                               const planner::WriterRequest& request);

void bind_plan_command(commands::CommandRegistry& registry);

}  // namespace vantrel
