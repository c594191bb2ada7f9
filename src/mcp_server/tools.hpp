// The nineteen tools AI apps are offered, and the one road every tools/call
// takes: find the tool, pass the gate, run its body by its group, log the
// call once and answer one tool result.
#pragma once

#include <atomic>
#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "mcp_server/settings.hpp"

namespace vantrel::mcp_server {

struct AiAppsState;

// {} is the name exactly as sent.
inline constexpr char kNoSuchTool[] = "Vantrel has no tool called “{}”.";
inline constexpr char kAnotherRequestWaiting[] = "Another request from this app is already waiting for the user in Vantrel.";
inline constexpr char kUserDidNotAnswer[] = "The user didn't answer in Vantrel in time.";
inline constexpr char kUserDeclined[] = "The user declined this in Vantrel.";

enum class ToolGroup {
  direct,      // answered at once once the app is paired
  per_call,    // the user previews and allows each call
  suggestion,  // shows cards in Vantrel and reports what became of them
};

struct McpToolSpec {
  std::string_view name;
  std::string_view description;
  Json (*input_schema)();
  ToolGroup group;
  // Direct answers written on one line rather than indented.
  bool compact_answer = false;
};

inline constexpr std::size_t kToolCount = 19;
std::span<const McpToolSpec> tool_table();

// One session of one AI app: its launcher as its bridge named it (checked
// against the connecting process) and the shared state.
struct AppSession {
  std::shared_ptr<AiAppsState> state;
  std::string launcher;
};

struct ToolCall {
  std::string_view tool;
  const Json& arguments;  // an object
  std::string_view app;   // the AI app's name
  const AppSession& session;
  const std::atomic<bool>& cancelled;  // the app or the session went away
};

// What a per-call tool shows the user before it answers.
struct PreparedCall {
  std::string title;
  std::string preview;
  // Runs once the user allowed it: the answer, or a sentence for the app.
  std::function<std::expected<std::string, std::string>()> finish;
};

struct SuggestionAnswer {
  Json value;
  ActivityOutcome outcome = ActivityOutcome::answered;
};

using DirectBody = std::function<std::expected<Json, std::string>(const ToolCall&)>;
using PerCallBody = std::function<std::expected<PreparedCall, std::string>(const ToolCall&)>;
using SuggestionBody = std::function<std::expected<SuggestionAnswer, std::string>(const ToolCall&)>;
// The body of a row, of its group's kind; empty until its part is built.
using ToolBody = std::variant<std::monostate, DirectBody, PerCallBody, SuggestionBody>;

// Every tool's body as the program has it, in table order.
std::array<ToolBody, kToolCount> built_in_tool_bodies();

// The MCP tool results: one text item, marked as an error or not.
Json tool_result_text(std::string text);
Json tool_error_result(std::string sentence);

// The checks of a call that never wait: a tool of that name, the switch and
// the rate limit (a refusal is logged). A tool result here is the call's
// answer; none admits it, and run_admitted_call() goes on with it.
std::optional<Json> screen_tool_call(std::string_view name, const Json& arguments, std::string_view app,
                                    const AppSession& session);
// Pairing, the tool's body and the log entry of an admitted call.
Json run_admitted_call(std::string_view name, const Json& arguments, std::string_view app, const AppSession& session,
                       const std::atomic<bool>& cancelled);

// The tool result of one call, both steps; never a protocol error.
Json dispatch_tool_call(std::string_view name, const Json& arguments, std::string_view app, const AppSession& session,
                        const std::atomic<bool>& cancelled);

// tools/list's entries.
const Json& tool_listing();

}  // namespace vantrel::mcp_server
