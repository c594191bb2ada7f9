// What the planner may offer for one request: the kinds of the services the
// request names or the user has an account for, the trusted MCP servers'
// tools, the user's e-mail lists, and the flags that hold back cloud sends,
// task follow-ups and kinds that need the user's own Google client.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel {
struct Pipelines;
namespace ai {
struct Ai;
}
namespace mcp_client {
struct McpServerSummary;
}
}  // namespace vantrel

namespace vantrel::planner {

inline constexpr std::size_t kMaxOfferedTools = 40;

struct PlannerTool {
  std::string offer_id;  // "mcp:1", "mcp:2" ...
  std::string server_id;
  std::string server_name;
  std::string name;
  std::string description;
  std::string hash;
  std::optional<std::string> title;
  Json input_schema;
  Json output_schema;
  std::optional<bool> read_only;
  std::optional<bool> destructive;
};

struct PlannerEmailList {
  std::string id;
  std::string name;
};

struct PlannerContext {
  std::vector<PlannerTool> tools;
  std::vector<PlannerEmailList> email_lists;
  std::set<std::string, std::less<>> services;
  std::set<std::string, std::less<>> cloud_providers;
  bool cloud_wanted = false;
  bool follow_up_wanted = false;
  bool own_google_client = false;
};

// What the context is made of, read from the user's accounts and settings.
struct PlannerSources {
  std::vector<std::string> account_providers;
  std::vector<PlannerTool> tools;
  bool cloud_ai_usable = false;
  bool own_google_client = false;
  std::vector<PlannerEmailList> email_lists;
};

// The first 40 tools of the trusted servers, in server and tool order.
std::vector<PlannerTool> planner_mcp_tools(const std::vector<mcp_client::McpServerSummary>& servers);
PlannerContext planner_context_from(std::string_view request, PlannerSources sources);
// Reads every source; one that can't be read gives nothing.
PlannerContext build_planner_context(std::string_view request, ai::Ai* ai, Pipelines* pipelines);

// The words of a row of the service hint table; none for a service without one.
const std::vector<std::string_view>& service_hint_words(std::string_view service);

bool planner_offers_kind(const PlannerContext& context, const nodes::NodeSpec& kind);
// Also kept to what a plan may use at all: not hidden, no custom or MCP step,
// and a trigger, action, AI, logic or approval kind.
bool is_plannable_kind(const nodes::NodeSpec& kind);

}  // namespace vantrel::planner
