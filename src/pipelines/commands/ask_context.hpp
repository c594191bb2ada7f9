// What the ask panel tells the local AI about the user's pipelines: a
// readable description of each pipeline, the context around one pipeline or
// all of them, and the system prompts made from them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/store/model.hpp"
#include "pipelines/store/run_history.hpp"

namespace vantrel {

struct Pipelines;

inline constexpr char kPipelineDeleted[] = "That pipeline was deleted.";
inline constexpr std::size_t kAskPipelinesShown = 20;
inline constexpr std::size_t kAskConsoleLines = 80;
inline constexpr std::size_t kAskRecentRuns = 5;

// Trimmed; more than 80 characters become the first 80 and "…".
std::string trim_and_clip(std::string_view text);

// The description of one pipeline, members sorted by name.
Json pipeline_ask_json(const nodes::NodeCatalogue& catalogue, const Workflow& workflow,
                       const std::optional<RunSummary>& last_run, const std::vector<std::string>& cant_run_because,
                       bool open, std::uint64_t now_ms);

std::expected<Json, std::string> pipeline_ask_context(Pipelines& pipelines, std::string_view id, std::uint64_t now_ms);
std::expected<Json, std::string> pipelines_ask_context(Pipelines& pipelines, std::optional<std::string_view> open_id,
                                                       std::uint64_t now_ms);
std::string pipeline_ask_prompt(const Json& context);
std::string pipelines_ask_prompt(const Json& context);

}  // namespace vantrel
