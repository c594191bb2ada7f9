// The operations of the three Google Docs kinds.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

inline constexpr char kTextToAddEmpty[] = "The text to add is empty.";
inline constexpr char kTextLeftEmpty[] = "The text was left empty; nothing was added";
// What the read step hands on, in characters.
inline constexpr std::size_t kDocTextChars = 50'000;

std::expected<StepOutput, StepError> docs_from_template_run(RunContext& context, const Json& settings,
                                                            const Json& input);
std::expected<StepOutput, StepError> docs_append_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> docs_read_run(RunContext& context, const Json& settings, const Json& input);
std::vector<std::string> docs_from_template_validate(const Json& settings);

}  // namespace vantrel::nodes
