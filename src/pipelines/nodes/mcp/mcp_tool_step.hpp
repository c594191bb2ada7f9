// The step that runs one tool of an outside MCP server: the tool checked
// against what the user reviewed, its settings made typed arguments, the
// user asked first, and its answer handed on as fields.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

inline constexpr char kChooseServerAndTool[] = "Choose an MCP server and one of its tools.";
inline constexpr char kChooseServerAndToolShort[] = "Choose a server and one of its tools";
inline constexpr char kOthersDiscordMessage[] =
    "This is someone else's Discord message. Vantrel doesn't send other people's Discord messages to MCP servers "
    "(Discord's terms allow it only when the person asks).";
inline constexpr char kSettingsDontFit[] = "The settings don't fit {}: {}.";
inline constexpr char kEditedSettingsDontFit[] = "The edited settings don't fit {}: {}.";
inline constexpr char kToolSaidError[] = "{}: {}";
inline constexpr char kToolReportedError[] = "{} reported an error.";
inline constexpr char kRunThisTool[] = "Run this tool?";
inline constexpr char kReadsOnlyNote[] = "the server says it only reads";
inline constexpr char kDestructiveNote[] = "the server says it can delete or change things";
inline constexpr char kToolTestNote[] =
    "A test doesn't call {}, so its answer can't be known: the steps after it get example values.";
inline constexpr std::size_t kToolTextChars = 50'000;

std::expected<StepOutput, StepError> run_mcp_tool_step(RunContext& context, const Json& settings, const Json& input);
std::vector<std::string> validate_mcp_tool_step(const Json& settings);
std::optional<std::string> mcp_tool_test_note(const Json& settings, const Json& test_input);

// The answer's text items and resource texts, one per line, cut at 50,000 characters.
std::string tool_result_text(const Json& answer);
Json tool_result_fields(const Json& answer, const std::string& server_name, const std::string& tool);

}  // namespace vantrel::nodes
