// What stands in a pipeline's way before it runs or is switched on, in
// sentences that name the step and what to do next, and the accounts that
// must grant more access. Reads only: the graph, the catalogue, the accounts
// handed in, the stored MCP tools and the local AI's Offline setting.
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/step_accounts.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel {

struct Pipelines;
class PipelinesStore;
namespace nodes {
struct NodeCatalogue;
}

inline constexpr char kAddTrigger[] = "Add a trigger (such as Schedule) to start the pipeline.";
inline constexpr char kUnknownNodeTypeProblem[] = "Unknown node type {}.";
inline constexpr char kConnectTrigger[] = "Connect {} to something to do.";
inline constexpr char kPipelineLoops[] = "{} leads back to itself. Pipelines can't loop.";
inline constexpr char kOllamaOffline[] =
    "It needs Ollama, which is set to Offline: set Ollama back to Online on its node in This computer.";
inline constexpr char kAccountSignedOut[] = "{}: its account was signed out. Choose an account.";
inline constexpr char kAccessMissing[] = "{}: {} hasn't allowed this yet. Click \"Allow in {}\".";
inline constexpr char kChooseOnAccountNode[] = "{}: choose the account on its “{}” node.";
inline constexpr char kConnectToAccount[] = "{}: connect it to {} {} account.";
inline constexpr char kConnectToAccountPort[] = "{}: connect it to {} {} account's {}.";
inline constexpr char kChooseSender[] =
    "{}: choose who it sends as in its settings, or put it after a Gmail trigger.";
inline constexpr char kChooseAccount[] = "{}: choose its account in its settings, or put it after a trigger that has one.";
inline constexpr char kTaskLink[] =
    "paste the link of the {} to {} in {}, or turn on “Route by task links” for {} on New push (GitHub)";
inline constexpr char kMcpToolGone[] = "{}: the tool {} isn't there any more (list its tools again in Accounts).";
inline constexpr char kMcpToolChanged[] = "{}: the tool {} changed. Open the step and check its settings.";
inline constexpr char kPrivateDataLine[] = "{} can't get {} from {}: {}.";

struct MissingAccess {
  std::string account_id;
  std::string provider;
  std::string email;
  std::vector<std::string> scopes;
  friend bool operator==(const MissingAccess&, const MissingAccess&) = default;
};
OrderedJson serialize_missing_access(const MissingAccess& missing);

struct PipelineProblems {
  std::vector<std::string> problems;
  std::vector<MissingAccess> missing_access;
};

// The process-wide copy of the local AI's Offline setting; false until the AI
// settings are loaded.
std::atomic<bool>& ollama_offline_copy();

PipelineProblems find_pipeline_problems(const nodes::NodeCatalogue& catalogue, const Workflow& workflow,
                                        const std::vector<AccountBrief>& briefs);
// With the current accounts; unreadable accounts count as none.
std::vector<std::string> switch_on_problems(Pipelines& pipelines, const Workflow& workflow);
// Problems as one text, a single space between them.
std::string join_problems(const std::vector<std::string>& problems);
// Starts the pipeline now unless something stands in its way; then answers
// every problem in one text.
std::expected<void, std::string> pipeline_problems_by_id(Pipelines& pipelines, std::string_view id);

// A step of kind `ai` that keeps its data on this computer (kinds the
// catalogue doesn't know count as none).
bool uses_local_ai(const nodes::NodeCatalogue& catalogue, const std::vector<Node>& nodes);
std::optional<std::string> ollama_offline_problem(const nodes::NodeCatalogue& catalogue,
                                                  const std::vector<Node>& nodes, bool offline);
bool is_comment_action(std::string_view type_id);
// The task service of a comment or status-move kind and its task-link setting.
struct TaskLinkSetting {
  std::string_view service;
  std::string_view setting;
};
std::optional<TaskLinkSetting> comment_action_for_service(std::string_view type_id);
// What the user must do so that the step finds its task after a push routed
// to `routing`; none when the push already routes to the step's service or
// the step names its task.
std::optional<std::string> task_link_actions(std::string_view type_id, const Json& settings,
                                             std::string_view routing);

// Label, item noun and capitalised item noun of a task service.
struct TaskServiceWords {
  std::string_view label;
  std::string_view item;
  std::string_view item_capital;
};
TaskServiceWords task_service_words(std::string_view service);

// The problem of an "mcp.tool" step whose stored tool is gone or changed.
std::optional<std::string> check_mcp_tool_step(const Json& settings, const std::optional<std::string>& stored_hash);
// The stored tool's description hash; none when it or the servers can't be read.
std::optional<std::string> find_mcp_tool(PipelinesStore& store, std::string_view server, std::string_view tool);

// A step that sends data out, and an upstream step whose output holds data of
// kind `mark`.
struct PrivateFlow {
  std::string sender;
  std::string source;
  nodes::PrivateKind mark = nodes::PrivateKind::othersMessages;
  bool operator==(const PrivateFlow&) const = default;
};
// In node order, each sender's sources sorted; server logs are never listed.
std::vector<PrivateFlow> private_flows(const nodes::NodeCatalogue& catalogue, std::span<const Node> nodes,
                                       std::span<const Edge> edges);
// One problem line per flow, e.g. "Ask a cloud AI can't get what you copy from
// Clipboard changed: copied text can hold passwords and private text."
std::vector<std::string> private_data_lines(const nodes::NodeCatalogue& catalogue, std::span<const Node> nodes,
                                            std::span<const Edge> edges);

// The restriction is waived by the step's setting holding its text value.
bool unless_setting_holds(const nodes::Restriction& entry, const Json& config);

// "an" before A, E, I, O, U and the label X; "a" otherwise.
std::string indefinite_article(std::string_view label);
// The label of the provider catalogue's record, or "the service".
std::string provider_label(std::string_view provider);

}  // namespace vantrel
