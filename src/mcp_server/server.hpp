// The program's side of each AI-app session: who it is, its two prompts, its
// nineteen tools, and polite refusals of everything else MCP may ask.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "mcp/server.hpp"
#include "mcp_server/tools.hpp"

namespace vantrel::mcp_server {

inline constexpr char kServerName[] = "Vantrel";
inline constexpr char kInstructions[] =
    "Vantrel shows what this computer is doing. Numbers and app names are available directly; who apps talk to, "
    "browser sites and running pipelines are previewed and allowed by the user in Vantrel each time. Actions are only "
    "suggested: propose_action shows a card in Vantrel and the user decides. When the user wants an automation, "
    "workflow or pipeline in Vantrel, use list_step_types, then step_type_detail for the steps you pick, then "
    "check_pipeline on your draft until it has no errors, then propose_pipeline. The user adds it in Vantrel; "
    "pipeline_status says what happened. You can't see the user's accounts or files: leave account boxes and picked "
    "settings out, and tell the user what they'll choose in Vantrel. To change one of the user's pipelines, "
    "get_pipeline (the user allows it in Vantrel), then propose_change with the whole edited pipeline.";
inline constexpr char kNoSuchPrompt[] = "No such prompt.";
inline constexpr char kUnnamedApp[] = "An unnamed AI app";
inline constexpr std::size_t kAppNameMaxChars = 60;
inline constexpr std::size_t kPromptArgumentMaxChars = 500;

// The AI app's name from what it said of itself: its title, else its name,
// made one line of at most 60 characters; never empty.
std::string app_name(const Json& client_info);

// prompts/get's answer, or the error.
std::expected<Json, mcp::RpcError> get_prompt(const Json& params);

class AiAppHandler final : public mcp::ServerHandler {
 public:
  explicit AiAppHandler(AppSession session) : session_(std::move(session)) {}

  mcp::ServerInfo server_info() override;
  std::expected<Json, mcp::RpcError> handle(const mcp::ServerRequest& request) override;
  // Everything but a tool call is a fixed listing or a prompt's text; a tool
  // call is refused here when it is over the rate limit, so a flood of them
  // queues no work.
  std::optional<std::expected<Json, mcp::RpcError>> answer_at_once(const mcp::ServerRequest& request) override;

 private:
  AppSession session_;
};

}  // namespace vantrel::mcp_server
